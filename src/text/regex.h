// Regular expressions over code-point text, on PCRE2's 32-bit library with
// UTF and UCP (and JIT where available). Patterns are written in the
// Python-`re` dialect the system's tables use and keep its semantics:
//   - `\s` / `\S` (also inside classes) match exactly the 29-point white-space
//     set of chars.h; `\d` matches any Unicode decimal digit; `\w`, `\b` are
//     Unicode-aware;
//   - `.` does not match "\n" (unless DOTALL); `$` matches at the end and
//     before a final "\n" (and before every "\n" with MULTILINE); `\Z` is the
//     very end;
//   - (?P<name>...), (?P=name), look-around, non-greedy repetition and
//     back-references work as in Python;
//   - empty matches follow Python 3.7+: an empty match may follow a non-empty
//     one directly, so sub("x*", "-", "abc") gives "-a-b-c-" and split keeps
//     empty pieces for zero-width separators.
// A `regex` is immutable after construction and safe to share between threads
// (match data is per call). Compile each pattern once: module tables hold
// `static const regex`. Subjects are trusted to be valid code-point text (they
// come from the UTF-8 decoders), so matching skips PCRE2's per-call UTF check;
// each call scans the subject once instead and throws std::invalid_argument
// for a lone surrogate or a value above U+10FFFF. A match that PCRE2 gives up
// on (its match or heap limit) throws std::runtime_error rather than passing
// for "no match"; the match limit grows with the subject, so a pattern that
// backtracks a bounded amount per character never hits it, however long one
// run of digits or letters is. Nothing here prints or blocks.
//
// The pattern exceptions, the contract of all text work built on these
// patterns (its headers refer to it here): on valid code-point text only
// std::bad_alloc and the std::runtime_error of a match that hits the match or
// heap limit can escape; text holding an invalid code point gets
// std::invalid_argument.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scriv::text {

class regex;

// One match: group 0 is the whole match. A group that did not take part has
// no span: `matched(i)` is false and `group(i)` is empty text. A match views
// the subject it was found in (and its regex, for names and templates): the
// caller keeps both alive while using it. Positions count code points.
class regex_match {
 public:
  std::size_t start(std::size_t group = 0) const;  // npos when not matched
  std::size_t end(std::size_t group = 0) const;    // npos when not matched
  bool matched(std::size_t group) const;
  std::u32string group(std::size_t group = 0) const;
  std::u32string group(std::string_view name) const;  // named group
  bool matched(std::string_view name) const;
  std::size_t group_count() const;  // number of capture groups (without group 0)
  std::u32string_view subject() const { return subject_; }
  // Python's Match.expand: "\1", "\g<1>", "\g<name>" and the escapes \n \t \\.
  std::u32string expand(std::u32string_view templ) const;

 private:
  friend class regex;
  std::u32string_view subject_;
  std::vector<std::size_t> spans_;  // 2 per group, npos for unmatched
  const regex* re_ = nullptr;
};

class regex {
 public:
  enum flags : unsigned {
    none = 0,
    ignorecase = 1u << 0,
    multiline = 1u << 1,
    dotall = 1u << 2,
    verbose = 1u << 3,
  };

  // Throws std::invalid_argument naming the pattern and PCRE2's message when
  // the pattern does not compile: a programming error, found at start-up.
  explicit regex(std::u32string_view pattern, unsigned flags = none);
  ~regex();
  regex(regex&&) noexcept;
  regex& operator=(regex&&) noexcept;
  regex(const regex&) = delete;
  regex& operator=(const regex&) = delete;

  // First match starting the scan at `pos` (like Pattern.search(s, pos)).
  std::optional<regex_match> search(std::u32string_view s, std::size_t pos = 0) const;
  // Match anchored at `pos` (Pattern.match).
  std::optional<regex_match> match(std::u32string_view s, std::size_t pos = 0) const;
  // Match covering the whole of `s` (Pattern.fullmatch).
  std::optional<regex_match> fullmatch(std::u32string_view s) const;
  // True when search finds a match.
  bool contains(std::u32string_view s) const { return search(s).has_value(); }

  // Every non-overlapping match, left to right (Pattern.finditer).
  std::vector<regex_match> finditer(std::u32string_view s) const;
  // Pattern.findall for patterns with zero or one group: the whole match, or
  // group 1 when there is exactly one group. With more groups: the whole match.
  std::vector<std::u32string> findall(std::u32string_view s) const;
  // Pattern.split: pieces between matches, with the text of every capture
  // group inserted between pieces (empty text for an unmatched group).
  // maxsplit 0 means no limit.
  std::vector<std::u32string> split(std::u32string_view s, std::size_t maxsplit = 0) const;

  // Pattern.sub with a template ("\1", "\g<name>") or a callable. count 0
  // means all. The subject is scanned unmodified, left to right.
  std::u32string sub(std::u32string_view templ, std::u32string_view s, std::size_t count = 0) const;
  std::u32string sub(const std::function<std::u32string(const regex_match&)>& repl,
                     std::u32string_view s, std::size_t count = 0) const;
  // Like sub, also returning the number of replacements made.
  std::pair<std::u32string, std::size_t> subn(std::u32string_view templ, std::u32string_view s,
                                              std::size_t count = 0) const;
  std::pair<std::u32string, std::size_t> subn(
      const std::function<std::u32string(const regex_match&)>& repl, std::u32string_view s,
      std::size_t count = 0) const;

  std::size_t group_count() const;
  // Index of a named group; no value when there is none of that name.
  std::optional<std::size_t> group_index(std::string_view name) const;
  const std::u32string& pattern() const;

 private:
  friend class regex_match;
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Escapes every character that has a meaning in a pattern (re.escape).
std::u32string regex_escape(std::u32string_view literal);

}  // namespace scriv::text
