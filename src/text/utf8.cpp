// UTF-8 conversion.
#include "text/utf8.h"

#include <cstdio>

#include "text/chars.h"

namespace scriv::text {
namespace {

constexpr char32_t replacement = U'\uFFFD';

// Decodes one sequence at `i`. On success returns the code point and sets
// `len` to its byte length. On failure returns npos-like 0xFFFFFFFF and sets
// `len` to the length of the maximal invalid subpart (at least 1): the lead
// byte plus every continuation byte that could still have begun a valid
// sequence, which is what "one U+FFFD per maximal subpart" replaces.
constexpr char32_t invalid = 0xFFFFFFFFu;

char32_t decode_one(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // no overlongs
    else if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // no overlongs
    else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    len = 1;
    return invalid;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) {
      len = k;
      return invalid;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      len = k;
      return invalid;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  len = need + 1;
  return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, len = 0;
  while (i < bytes.size()) {
    if (decode_one(bytes, i, len) == invalid) return false;
    i += len;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0, len = 0;
  while (i < bytes.size()) {
    const char32_t cp = decode_one(bytes, i, len);
    if (cp == invalid) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0, len = 0;
  while (i < bytes.size()) {
    const char32_t cp = decode_one(bytes, i, len);
    out.push_back(cp == invalid ? replacement : cp);
    i += len;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char32_t c : text) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string escape_for_log(std::string_view bytes) {
  const std::u32string text = decode_utf8_lossy(bytes);
  std::u32string out;
  out.reserve(text.size());
  for (const char32_t c : text) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
    if (!control) {
      out.push_back(c);
      continue;
    }
    char buf[8];
    if (c == U'\n') {
      std::snprintf(buf, sizeof buf, "\\n");
    } else if (c == U'\r') {
      std::snprintf(buf, sizeof buf, "\\r");
    } else if (c == U'\t') {
      std::snprintf(buf, sizeof buf, "\\t");
    } else if (c < 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    }
    for (const char* p = buf; *p; ++p) out.push_back(static_cast<char32_t>(*p));
  }
  return encode_utf8(out);
}

std::string first_code_points(std::string_view utf8, std::size_t n) {
  return encode_utf8(first_code_points(decode_utf8_lossy(utf8), n));
}

}  // namespace scriv::text
