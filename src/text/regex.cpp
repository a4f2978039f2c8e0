// Regular expressions: a Python-`re` dialect front end over PCRE2-32.
#include "text/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "text/chars.h"
#include "text/utf8.h"

namespace scriv::text {
namespace {

constexpr std::size_t npos = std::u32string::npos;

// The match limit of one call: PCRE2's own default, plus a budget for every
// character of the subject from the start position on.
constexpr std::size_t BASE_MATCH_LIMIT = 10'000'000;
constexpr std::size_t STEPS_PER_CHAR = 16;

// The complement of the white-space set as class ranges, so that `\S` can
// stand inside a class (negated or not) without class arithmetic.
const std::u32string& non_space_class_body() {
  static const std::u32string body =
      U"\\x{0}-\\x{8}\\x{e}-\\x{1b}\\x{21}-\\x{84}\\x{86}-\\x{9f}\\x{a1}-\\x{167f}"
      U"\\x{1681}-\\x{1fff}\\x{200b}-\\x{2027}\\x{202a}-\\x{202e}\\x{2030}-\\x{205e}"
      U"\\x{2060}-\\x{2fff}\\x{3001}-\\x{10ffff}";
  return body;
}

bool is_hex(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

std::string describe(std::u32string_view pattern) { return "regex /" + to_utf8(pattern) + "/"; }

void append_hex_escape(std::u32string& out, std::u32string_view digits) {
  out += U"\\x{";
  out += digits;
  out += U'}';
}

// Leading global flags "(?imsx)": Python accepts them only at the start. "u"
// (Unicode, always on here) is dropped because PCRE2 does not know it.
std::size_t leading_flags(std::u32string_view p, std::u32string& out, bool& verbose) {
  if (p.size() < 4 || p[0] != U'(' || p[1] != U'?') return 0;
  std::size_t i = 2;
  std::u32string letters;
  while (i < p.size() && (p[i] == U'i' || p[i] == U'm' || p[i] == U's' || p[i] == U'x' ||
                          p[i] == U'u')) {
    if (p[i] != U'u') letters.push_back(p[i]);
    ++i;
  }
  if (i == 2 || i >= p.size() || p[i] != U')') return 0;
  if (letters.find(U'x') != std::u32string::npos) verbose = true;
  if (!letters.empty()) out += U"(?" + letters + U")";
  return i + 1;
}

// Rewrites a Python-dialect pattern into PCRE2 syntax with the system's
// white-space set: \s, \S (also inside classes), \Z, \uXXXX, \UXXXXXXXX,
// "{,n}" quantifiers, and literal "[" inside classes (PCRE2 would read "[:"
// as a POSIX class).
std::u32string translate(std::u32string_view p, bool verbose) {
  std::u32string out;
  out.reserve(p.size() + 16);
  std::size_t i = leading_flags(p, out, verbose);
  bool in_class = false;
  std::size_t class_body_start = 0;  // position in `p` where the class body begins
  const std::size_t n = p.size();
  while (i < n) {
    const char32_t c = p[i];
    if (c == U'\\') {
      if (i + 1 >= n) throw std::invalid_argument(describe(p) + ": bad escape (end of pattern)");
      const char32_t e = p[i + 1];
      if (e == U's') {
        if (in_class) out += space_class_body();
        else out += U"[" + space_class_body() + U"]";
        i += 2;
      } else if (e == U'S') {
        if (in_class) out += non_space_class_body();
        else out += U"[^" + space_class_body() + U"]";
        i += 2;
      } else if (e == U'Z' && !in_class) {
        out += U"\\z";
        i += 2;
      } else if (e == U'u' || e == U'U') {
        const std::size_t len = e == U'u' ? 4 : 8;
        if (i + 2 + len > n)
          throw std::invalid_argument(describe(p) + ": incomplete escape \\" + (e == U'u' ? "u" : "U"));
        for (std::size_t k = 0; k < len; ++k)
          if (!is_hex(p[i + 2 + k]))
            throw std::invalid_argument(describe(p) + ": incomplete escape \\" + (e == U'u' ? "u" : "U"));
        append_hex_escape(out, p.substr(i + 2, len));
        i += 2 + len;
      } else {
        out.push_back(c);
        out.push_back(e);
        i += 2;
      }
      continue;
    }
    if (in_class) {
      if (c == U']' && i > class_body_start) {
        in_class = false;
        out.push_back(c);
      } else if (c == U'[') {
        out += U"\\[";
      } else if (c == U']') {
        out += U"\\]";  // a "]" right after "[" or "[^" is a member in Python
      } else {
        out.push_back(c);
      }
      ++i;
      continue;
    }
    if (c == U'[') {
      in_class = true;
      out.push_back(c);
      ++i;
      if (i < n && p[i] == U'^') {
        out.push_back(U'^');
        ++i;
      }
      class_body_start = i;
      continue;
    }
    if (c == U'#' && verbose) {
      // Comment to the end of the line: copied as it stands (PCRE2 skips it
      // too), but not scanned, so a "[" in it opens no class.
      const std::size_t eol = p.find(U'\n', i);
      const std::size_t stop = eol == npos ? n : eol;
      out.append(p.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (c == U'(' && i + 2 < n && p[i + 1] == U'?' && p[i + 2] == U'#') {
      const std::size_t close = p.find(U')', i);
      const std::size_t stop = close == npos ? n : close + 1;
      out.append(p.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (c == U'{' && i + 2 < n && p[i + 1] == U',' && is_ascii_digit(p[i + 2])) {
      std::size_t k = i + 2;
      while (k < n && is_ascii_digit(p[k])) ++k;
      if (k < n && p[k] == U'}') {
        out += U"{0";
        ++i;  // the "," and the digits follow unchanged
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  if (in_class) throw std::invalid_argument(describe(p) + ": unterminated character set");
  return out;
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR32 buf[256];
  const int len = pcre2_get_error_message(code, buf, 256);
  if (len < 0) return "error " + std::to_string(code);
  return to_utf8(std::u32string_view(reinterpret_cast<const char32_t*>(buf), static_cast<std::size_t>(len)));
}

// Per-thread matching resources: match data grows to the largest pattern
// seen; the JIT stack is larger than PCRE2's 32 KiB default so that long
// articles do not run out of it with the lazy and nested patterns in tables.
struct thread_resources {
  pcre2_match_data* data = nullptr;
  uint32_t pairs = 0;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  thread_resources() {
    context = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
    if (context && jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~thread_resources() {
    if (data) pcre2_match_data_free(data);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
    if (context) pcre2_match_context_free(context);
  }
  pcre2_match_data* get(uint32_t need_pairs) {
    if (!data || pairs < need_pairs) {
      if (data) pcre2_match_data_free(data);
      pairs = std::max<uint32_t>(need_pairs, 16);
      data = pcre2_match_data_create(pairs, nullptr);
      if (!data) throw std::bad_alloc();
    }
    return data;
  }
};

thread_resources& resources() {
  thread_local thread_resources r;
  return r;
}

// Subjects skip PCRE2's per-call UTF check (it would rescan the whole text
// for every match of a scan); one cheap scan per call guards against code
// points PCRE2 must never see.
void check_subject(std::u32string_view s) {
  for (char32_t c : s)
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      throw std::invalid_argument("regex subject holds an invalid code point");
}

struct compiled {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~compiled() {
    if (code) pcre2_code_free(code);
  }
};

// A parsed replacement template: literal text and group references.
struct template_piece {
  std::u32string literal;
  std::size_t group = npos;  // npos: literal piece
};

}  // namespace

struct regex::impl {
  std::u32string pattern;
  std::u32string translated;
  uint32_t options = 0;
  compiled main;
  // Anchored variants for match/fullmatch, compiled on first use: PCRE2's
  // JIT does not honour anchoring requested at match time.
  mutable std::once_flag anchored_once, full_once;
  mutable compiled anchored, full;
  std::size_t groups = 0;

  void compile(compiled& target, uint32_t extra) const {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE off = 0;
    target.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR32>(translated.data()), translated.size(),
                                options | extra, &err, &off, cc);
    pcre2_compile_context_free(cc);
    if (!target.code)
      throw std::invalid_argument(describe(pattern) + ": " + pcre2_message(err) + " at offset " +
                                  std::to_string(off));
    target.jit = pcre2_jit_compile(target.code, PCRE2_JIT_COMPLETE) == 0;
  }

  const compiled& anchored_code() const {
    std::call_once(anchored_once, [this] { compile(anchored, PCRE2_ANCHORED); });
    return anchored;
  }
  const compiled& full_code() const {
    std::call_once(full_once, [this] { compile(full, PCRE2_ANCHORED | PCRE2_ENDANCHORED); });
    return full;
  }

  // One match attempt from `pos`. Fills `m` and returns true on a match.
  bool run(const compiled& code, std::u32string_view s, std::size_t pos, uint32_t opts,
           regex_match& m, const regex* owner) const {
    auto& res = resources();
    pcre2_match_data* md = res.get(static_cast<uint32_t>(groups + 1));
    const auto* subject = reinterpret_cast<PCRE2_SPTR32>(s.data());
    opts |= PCRE2_NO_UTF_CHECK;
    // PCRE2's fixed match limit (10 million steps) would make a plain
    // pattern fail on one long run: "\d+" giving back digit by digit costs
    // a few steps per digit, so 3.4 million digits in one paragraph (under
    // the body limit) read as an engine failure. The limit grows with the
    // text still to scan: a pattern that backtracks a bounded amount per
    // character always finishes, a runaway one is still stopped. The depth
    // limit stays PCRE2's: it bounds the interpreter's heap frames.
    pcre2_set_match_limit(res.context, static_cast<uint32_t>(std::min<std::size_t>(
                                           BASE_MATCH_LIMIT + STEPS_PER_CHAR * (s.size() - pos), UINT32_MAX)));
    int rc = pcre2_match(code.code, subject, s.size(), pos, opts, md, res.context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      // The interpreter keeps its backtracking frames on the heap.
      rc = pcre2_match(code.code, subject, s.size(), pos, opts | PCRE2_NO_JIT, md, res.context);
    }
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0)
      throw std::runtime_error(describe(pattern) + ": matching failed: " + pcre2_message(rc));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    m.subject_ = s;
    m.re_ = owner;
    m.spans_.assign(2 * (groups + 1), npos);
    for (std::size_t g = 0; g <= groups; ++g) {
      if (ov[2 * g] == PCRE2_UNSET) continue;
      m.spans_[2 * g] = ov[2 * g];
      m.spans_[2 * g + 1] = ov[2 * g + 1];
    }
    return true;
  }

  // Python's scanner: every match left to right; after an empty match the
  // next one may not be empty at the same position (it may be a non-empty
  // one there, or any match further on); after a non-empty match an empty
  // one may follow directly.
  template <typename F>
  void scan(std::u32string_view s, std::size_t limit, const regex* owner, F&& on_match) const {
    check_subject(s);
    std::size_t pos = 0, found = 0;
    bool last_empty = false;
    regex_match m;
    while (pos <= s.size() && (limit == 0 || found < limit)) {
      if (!run(main, s, pos, last_empty ? PCRE2_NOTEMPTY_ATSTART : 0, m, owner)) break;
      ++found;
      on_match(m);
      last_empty = m.spans_[0] == m.spans_[1];
      pos = m.spans_[1];
    }
  }

  std::vector<template_piece> parse_template(std::u32string_view t, const regex* owner) const;
};

regex::regex(std::u32string_view pattern, unsigned flags) : impl_(std::make_unique<impl>()) {
  impl_->pattern = std::u32string(pattern);
  impl_->translated = translate(pattern, (flags & verbose) != 0);
  uint32_t o = PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_CIRCUMFLEX;
  if (flags & ignorecase) o |= PCRE2_CASELESS;
  if (flags & multiline) o |= PCRE2_MULTILINE;
  if (flags & dotall) o |= PCRE2_DOTALL;
  if (flags & verbose) o |= PCRE2_EXTENDED;
  impl_->options = o;
  impl_->compile(impl_->main, 0);
  uint32_t count = 0;
  pcre2_pattern_info(impl_->main.code, PCRE2_INFO_CAPTURECOUNT, &count);
  impl_->groups = count;
}

regex::~regex() = default;
regex::regex(regex&&) noexcept = default;
regex& regex::operator=(regex&&) noexcept = default;

std::size_t regex::group_count() const { return impl_->groups; }
const std::u32string& regex::pattern() const { return impl_->pattern; }

std::optional<std::size_t> regex::group_index(std::string_view name) const {
  const std::u32string wide = from_utf8(name);
  const int n = pcre2_substring_number_from_name(impl_->main.code,
                                                 reinterpret_cast<PCRE2_SPTR32>(wide.c_str()));
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::optional<regex_match> regex::search(std::u32string_view s, std::size_t pos) const {
  if (pos > s.size()) return std::nullopt;
  check_subject(s);
  regex_match m;
  if (!impl_->run(impl_->main, s, pos, 0, m, this)) return std::nullopt;
  return m;
}

std::optional<regex_match> regex::match(std::u32string_view s, std::size_t pos) const {
  if (pos > s.size()) return std::nullopt;
  check_subject(s);
  regex_match m;
  if (!impl_->run(impl_->anchored_code(), s, pos, 0, m, this)) return std::nullopt;
  return m;
}

std::optional<regex_match> regex::fullmatch(std::u32string_view s) const {
  check_subject(s);
  regex_match m;
  if (!impl_->run(impl_->full_code(), s, 0, 0, m, this)) return std::nullopt;
  return m;
}

std::vector<regex_match> regex::finditer(std::u32string_view s) const {
  std::vector<regex_match> out;
  impl_->scan(s, 0, this, [&](const regex_match& m) { out.push_back(m); });
  return out;
}

std::vector<std::u32string> regex::findall(std::u32string_view s) const {
  std::vector<std::u32string> out;
  const std::size_t g = impl_->groups == 1 ? 1 : 0;
  impl_->scan(s, 0, this, [&](const regex_match& m) { out.push_back(m.group(g)); });
  return out;
}

std::vector<std::u32string> regex::split(std::u32string_view s, std::size_t maxsplit) const {
  std::vector<std::u32string> out;
  std::size_t last = 0;
  impl_->scan(s, maxsplit, this, [&](const regex_match& m) {
    out.emplace_back(s.substr(last, m.start() - last));
    for (std::size_t g = 1; g <= impl_->groups; ++g) out.push_back(m.group(g));
    last = m.end();
  });
  out.emplace_back(s.substr(last));
  return out;
}

std::vector<template_piece> regex::impl::parse_template(std::u32string_view t,
                                                       const regex* owner) const {
  std::vector<template_piece> pieces;
  std::u32string lit;
  auto bad = [&](const std::string& what) {
    return std::invalid_argument(describe(pattern) + ": bad replacement template \"" + to_utf8(t) +
                                 "\": " + what);
  };
  auto flush = [&] {
    if (!lit.empty()) pieces.push_back({std::move(lit), npos});
    lit.clear();
  };
  auto add_group = [&](std::size_t g) {
    if (g > groups) throw bad("invalid group reference " + std::to_string(g));
    flush();
    pieces.push_back({U"", g});
  };
  const auto is_octal = [](char32_t c) { return c >= U'0' && c <= U'7'; };
  std::size_t i = 0;
  while (i < t.size()) {
    const char32_t c = t[i];
    if (c != U'\\') {
      lit.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= t.size()) throw bad("bad escape (end of template)");
    const char32_t e = t[i + 1];
    if (e == U'g') {
      if (i + 2 >= t.size() || t[i + 2] != U'<') throw bad("missing <");
      const std::size_t close = t.find(U'>', i + 3);
      if (close == npos) throw bad("missing >, unterminated name");
      const std::u32string_view name = t.substr(i + 3, close - i - 3);
      if (name.empty()) throw bad("missing group name");
      bool numeric = true;
      for (char32_t d : name) numeric = numeric && is_ascii_digit(d);
      if (numeric) {
        std::size_t g = 0;
        for (char32_t d : name) {
          g = g * 10 + static_cast<std::size_t>(d - U'0');
          if (g > groups) throw bad("invalid group reference " + to_utf8(name));
        }
        add_group(g);
      } else {
        const auto g = owner->group_index(to_utf8(name));
        if (!g) throw bad("unknown group name '" + to_utf8(name) + "'");
        add_group(*g);
      }
      i = close + 1;
    } else if (e == U'0') {
      // Octal escape: "\0" and up to two more octal digits.
      std::size_t k = i + 2;
      unsigned v = 0;
      while (k < t.size() && k < i + 4 && is_octal(t[k])) v = v * 8 + (t[k++] - U'0');
      lit.push_back(static_cast<char32_t>(v));
      i = k;
    } else if (is_ascii_digit(e)) {
      // "\12" is group 12; three octal digits ("\123") are a character.
      if (i + 2 < t.size() && is_ascii_digit(t[i + 2])) {
        if (is_octal(e) && is_octal(t[i + 2]) && i + 3 < t.size() && is_octal(t[i + 3])) {
          const unsigned v = (e - U'0') * 64 + (t[i + 2] - U'0') * 8 + (t[i + 3] - U'0');
          if (v > 0377) throw bad("octal escape value outside of range 0-0o377");
          lit.push_back(static_cast<char32_t>(v));
          i += 4;
        } else {
          add_group(static_cast<std::size_t>((e - U'0') * 10 + (t[i + 2] - U'0')));
          i += 3;
        }
      } else {
        add_group(static_cast<std::size_t>(e - U'0'));
        i += 2;
      }
    } else {
      char32_t v = 0;
      switch (e) {
        case U'a': v = U'\a'; break;
        case U'b': v = U'\b'; break;
        case U'f': v = U'\f'; break;
        case U'n': v = U'\n'; break;
        case U'r': v = U'\r'; break;
        case U't': v = U'\t'; break;
        case U'v': v = U'\v'; break;
        case U'\\': v = U'\\'; break;
        default:
          if (is_ascii_letter(e)) throw bad(std::string("bad escape \\") + static_cast<char>(e));
          // Any other escaped character stays as written, backslash included.
          lit.push_back(U'\\');
          v = e;
      }
      lit.push_back(v);
      i += 2;
    }
  }
  flush();
  return pieces;
}

namespace {

std::u32string apply_template(const std::vector<template_piece>& pieces, const regex_match& m) {
  std::u32string out;
  for (const auto& p : pieces) {
    if (p.group == npos) out += p.literal;
    else if (m.matched(p.group)) out.append(m.subject().substr(m.start(p.group), m.end(p.group) - m.start(p.group)));
  }
  return out;
}

}  // namespace

std::pair<std::u32string, std::size_t> regex::subn(
    const std::function<std::u32string(const regex_match&)>& repl, std::u32string_view s,
    std::size_t count) const {
  std::u32string out;
  std::size_t last = 0, n = 0;
  impl_->scan(s, count, this, [&](const regex_match& m) {
    out.append(s.substr(last, m.start() - last));
    out += repl(m);
    last = m.end();
    ++n;
  });
  out.append(s.substr(last));
  return {std::move(out), n};
}

std::pair<std::u32string, std::size_t> regex::subn(std::u32string_view templ, std::u32string_view s,
                                                   std::size_t count) const {
  const auto pieces = impl_->parse_template(templ, this);
  if (pieces.empty()) return subn([](const regex_match&) { return std::u32string(); }, s, count);
  if (pieces.size() == 1 && pieces[0].group == npos) {
    const std::u32string& lit = pieces[0].literal;
    return subn([&lit](const regex_match&) { return lit; }, s, count);
  }
  return subn([&pieces](const regex_match& m) { return apply_template(pieces, m); }, s, count);
}

std::u32string regex::sub(std::u32string_view templ, std::u32string_view s, std::size_t count) const {
  return subn(templ, s, count).first;
}

std::u32string regex::sub(const std::function<std::u32string(const regex_match&)>& repl,
                          std::u32string_view s, std::size_t count) const {
  return subn(repl, s, count).first;
}

// ---- regex_match ----

std::size_t regex_match::start(std::size_t g) const {
  return 2 * g < spans_.size() ? spans_[2 * g] : npos;
}
std::size_t regex_match::end(std::size_t g) const {
  return 2 * g + 1 < spans_.size() ? spans_[2 * g + 1] : npos;
}
bool regex_match::matched(std::size_t g) const { return start(g) != npos; }
std::u32string regex_match::group(std::size_t g) const {
  if (!matched(g)) return {};
  return std::u32string(subject_.substr(start(g), end(g) - start(g)));
}
std::size_t regex_match::group_count() const { return spans_.empty() ? 0 : spans_.size() / 2 - 1; }

std::u32string regex_match::group(std::string_view name) const {
  if (!re_) return {};
  const auto g = re_->group_index(name);
  if (!g) return {};
  return group(*g);
}
bool regex_match::matched(std::string_view name) const {
  if (!re_) return false;
  const auto g = re_->group_index(name);
  return g && matched(*g);
}

std::u32string regex_match::expand(std::u32string_view templ) const {
  if (!re_) return std::u32string(templ);
  return apply_template(re_->impl_->parse_template(templ, re_), *this);
}

std::u32string regex_escape(std::u32string_view literal) {
  static constexpr std::u32string_view special = U"()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::u32string out;
  out.reserve(literal.size() * 2);
  for (char32_t c : literal) {
    if (special.find(c) != std::u32string_view::npos) out.push_back(U'\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace scriv::text
