// Number-change, copy and echo measures.
#include "checks/measures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "text/blocks.h"
#include "text/chars.h"
#include "text/matcher.h"
#include "text/numtext.h"
#include "text/regex.h"

namespace scriv::checks {
namespace {

// A token too large for a double reads as infinity, so it still counts as
// far from every finite source number.
std::vector<double> token_values(std::u32string_view s) {
  std::vector<double> out;
  for (const auto& t : text::number_tokens(s))
    out.push_back(text::read_number(t).value_or(std::numeric_limits<double>::infinity()));
  return out;
}

const text::regex& vague_count_re() {
  static const text::regex re(U"[一二三四五六七八九][到至]?[二三四五六七八九十]");
  return re;
}

const text::regex& digit_run_re() {
  static const text::regex re(U"\\d{2,}");
  return re;
}

}  // namespace

std::vector<std::u32string> long_sentence_pieces(std::u32string_view s) {
  std::vector<std::u32string> out;
  for (const auto& piece : text::cut_after(s, U"。！？；", true)) {
    std::u32string stripped = text::strip(piece);
    if (stripped.size() >= 8) out.push_back(std::move(stripped));
  }
  return out;
}

bool check_number_mutation(std::u32string_view orig, std::u32string_view generated) {
  const std::u32string src = text::replace_all(orig, U"．", U".");
  const std::u32string gen = text::replace_all(generated, U"．", U".");
  const std::vector<double> src_vals = token_values(src);
  for (double v : token_values(gen)) {
    if (src_vals.empty()) {
      if (v >= 100) return true;
      continue;
    }
    double b = src_vals.front();
    for (double s : src_vals)
      if (std::fabs(s - v) < std::fabs(b - v)) b = s;
    if (b > 0 && v > 0 && std::max(b, v) / std::min(b, v) >= 10) return true;
  }
  if (!vague_count_re().contains(src)) return false;
  return digit_run_re().contains(gen) && !vague_count_re().contains(gen);
}

bool _has_long_dup(std::u32string_view orig, std::u32string_view text, std::size_t min_len) {
  if (orig.empty() || text.empty() || orig.size() < min_len) return false;
  const text::sequence_matcher m(orig, text, /*autojunk=*/false);
  for (const auto& op : m.get_opcodes())
    if (op.tag == text::op_tag::equal && op.i2 - op.i1 >= min_len) return true;
  return false;
}

bool _mild_echo(std::u32string_view text, std::u32string_view orig) {
  if (orig.empty() || text.empty()) return false;
  const auto src = long_sentence_pieces(orig);
  const auto gen = long_sentence_pieces(text);
  if (src.size() != gen.size() || src.empty()) return false;
  for (std::size_t i = 0; i < src.size(); ++i)
    if (text::similarity(src[i], gen[i]) > 0.85) return true;
  return false;
}

}  // namespace scriv::checks
