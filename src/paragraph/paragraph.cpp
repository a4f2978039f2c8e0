// Paragraph model.
#include "paragraph/paragraph.h"

#include "text/blocks.h"
#include "text/chars.h"
#include "text/vocab.h"

namespace scriv::paragraph {
namespace {

constexpr std::u32string_view SENTENCE_END = text::SENTENCE_ENDS_ELLIPSIS;
constexpr std::u32string_view COMMAS = text::COMMA_MARKS;
constexpr std::u32string_view FUNCTION_WORDS =
    U"的了呢吗吧啊呀啦么哦唉在是就被把从和与及为而也又很更不都着过地得太那这";

bool has_any(std::u32string_view text, std::u32string_view set) {
  return text.find_first_of(set) != std::u32string_view::npos;
}

bool in_set(char32_t c, std::u32string_view set) {
  return set.find(c) != std::u32string_view::npos;
}

const text::regex& heading_prefix_re() {
  static const text::regex re(U"^(#+\\s*|" + std::u32string(text::CHAPTER_SHAPE) +
                              U"|标题[:：]|副标题[:：]|题记|序言|结语|后记|目录)");
  return re;
}

const text::regex& numbered_heading_re() {
  static const text::regex re(U"^" + std::u32string(text::NUMBERED_SHAPE) + U"\\S{0,6}$");
  return re;
}

const text::regex& summary_re() {
  static const text::regex re(U"^(摘要|内容摘要|文章摘要|导语|简介)([:：])");
  return re;
}

}  // namespace

std::vector<std::u32string> split_paragraphs(std::u32string_view text) {
  std::vector<std::u32string> out;
  std::u32string line;
  auto flush = [&] {
    std::u32string p = text::strip(line);
    if (!p.empty()) out.push_back(std::move(p));
    line.clear();
  };
  // "\r\n" and a lone "\r" both end a line, so one pass treats "\r" as a cut
  // and skips the "\n" that directly follows it.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c == U'\r') {
      flush();
      if (i + 1 < text.size() && text[i + 1] == U'\n') ++i;
    } else if (c == U'\n') {
      flush();
    } else {
      line.push_back(c);
    }
  }
  flush();
  return out;
}

std::u32string unify_line_breaks(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != U'\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(U'\n');
    if (i + 1 < text.size() && text[i + 1] == U'\n') ++i;
  }
  return out;
}

bool _is_heading(std::u32string_view text) {
  const std::u32string t = text::strip(text);
  if (t.empty() || t.size() > 40) return false;
  if (in_set(t.back(), SENTENCE_END)) return false;
  if (t.find(U'。') != std::u32string::npos) return false;
  if (heading_prefix_re().match(t)) return true;
  if (numbered_heading_re().match(t)) return true;
  if (has_any(t, COMMAS)) return false;
  if (in_set(t.back(), FUNCTION_WORDS)) return false;
  return t.size() <= 20;
}

bool _is_summary(std::u32string_view text) {
  const std::u32string t = text::strip(text);
  if (t.empty()) return false;
  return summary_re().match(t).has_value();
}

bool _is_single_short_sentence(std::u32string_view text) {
  const std::u32string t = text::strip(text);
  if (t.empty() || t.size() > 25) return false;
  if (has_any(t, COMMAS)) return false;
  if (!in_set(t.back(), SENTENCE_END)) return false;
  return text::nonblank_pieces(t, text::SENTENCE_ENDS).size() == 1;
}

const text::regex& BAD_CHAR_RE() {
  static const text::regex re([] {
    std::u32string pattern = U"[";
    for (char32_t c : BAD_CHAR_CODES) {
      // Written as \x{...} escapes so that NUL and the other controls never
      // stand raw in the pattern text.
      static constexpr char hex[] = "0123456789abcdef";
      pattern += U"\\x{";
      std::u32string digits;
      char32_t v = c;
      do {
        digits.insert(digits.begin(), static_cast<char32_t>(hex[v % 16]));
        v /= 16;
      } while (v != 0);
      pattern += digits;
      pattern += U"}";
    }
    pattern += U"]";
    return pattern;
  }());
  return re;
}

std::string paragraph_count_error(std::u32string_view text, const std::string& work) {
  const std::size_t n = split_paragraphs(text).size();
  if (n <= MAX_PARAGRAPHS) return {};
  return "文章有 " + std::to_string(n) + " 段，超过每次" + work + "的上限 " + std::to_string(MAX_PARAGRAPHS) +
         " 段，请分几次" + work;
}

}  // namespace scriv::paragraph
