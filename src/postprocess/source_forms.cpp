// What the source writes in forms that the typesetting steps would otherwise
// take for machine leftovers: list markers and heading marks at line starts.
#include <cstddef>
#include <string>

#include "paragraph/paragraph.h"
#include "postprocess/internal.h"
#include "text/chars.h"
#include "text/regex.h"
#include "text/vocab.h"

namespace scriv::postprocess::detail {

namespace {

// The start of each line of s, calling fn(line) until it returns true.
template <typename Fn>
bool any_line(std::u32string_view s, Fn fn) {
  std::size_t start = 0;
  // The bound is <= so that empty text still yields one empty line, and "a\n" yields "a" and then
  // an empty line; substr at size() is valid and gives an empty view.
  while (start <= s.size()) {
    const std::size_t nl = s.find(U'\n', start);
    const std::size_t end = nl == std::u32string_view::npos ? s.size() : nl;
    if (fn(s.substr(start, end - start))) return true;
    if (nl == std::u32string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

// The result is a view into the caller's text; a line of white space alone gives an empty view.
std::u32string_view without_indent(std::u32string_view line) {
  std::size_t i = 0;
  while (i < line.size() && text::is_space(line[i])) ++i;
  return line.substr(i);
}

}  // namespace

// A marker counts when a space or tab follows it and nothing but white space stands before it on
// its line, so a marker that ends the text is refused.
bool is_list_marker_at(std::u32string_view s, std::size_t i) {
  if (i >= s.size() || std::u32string_view(LIST_MARKERS).find(s[i]) == std::u32string_view::npos)
    return false;
  if (i + 1 >= s.size() || (s[i + 1] != U' ' && s[i + 1] != U'\t')) return false;
  // Stopping at the newline keeps this backward walk on the marker's own line; k then rests on the
  // line start if only indentation was passed.
  std::size_t k = i;
  while (k > 0 && s[k - 1] != U'\n' && text::is_space(s[k - 1])) --k;
  return k == 0 || s[k - 1] == U'\n';
}

bool source_has_list_markers(std::u32string_view source) {
  return any_line(source, [](std::u32string_view line) {
    const std::u32string_view rest = without_indent(line);
    return rest.size() >= 2 && std::u32string_view(LIST_MARKERS).find(rest[0]) != std::u32string_view::npos &&
           (rest[1] == U' ' || rest[1] == U'\t');
  });
}

bool source_has_heading_marks(std::u32string_view source) {
  return any_line(source, [](std::u32string_view line) {
    const std::u32string_view rest = without_indent(line);
    std::size_t n = 0;
    while (n < rest.size() && rest[n] == text::HEADING_MARK) ++n;
    // The size test must come before rest[n]: a line of marks alone has no character there. "#tag"
    // fails for want of white space after the mark.
    return n >= 1 && n <= text::MAX_HEADING_MARKS && n < rest.size() && text::is_space(rest[n]);
  });
}

// Unlike the test on the source, no white space is required after the marks; what decides is
// whether the remaining words read as a heading.
bool is_marked_heading_line(std::u32string_view line) {
  const std::u32string_view rest = without_indent(line);
  std::size_t n = 0;
  while (n < rest.size() && rest[n] == U'#') ++n;
  if (n == 0 || n > 6) return false;
  const std::u32string words = text::strip(rest.substr(n));
  return !words.empty() && paragraph::_is_heading(words);
}

std::u32string drop_heading_marks(std::u32string_view s, const text::regex& heading_marks,
                                  bool keep_headings) {
  if (!keep_headings) return heading_marks.sub(U"", s);
  return heading_marks.sub(
      [](const text::regex_match& m) -> std::u32string {
        const std::u32string_view subj = m.subject();
        // The match may cover the marks alone, so the heading's words are read from the subject,
        // up to the end of the line.
        const std::size_t end = subj.find(U'\n', m.start());
        const std::u32string_view line =
            subj.substr(m.start(), (end == std::u32string_view::npos ? subj.size() : end) - m.start());
        return is_marked_heading_line(line) ? std::u32string(m.group(0)) : std::u32string();
      },
      s);
}

}  // namespace scriv::postprocess::detail
