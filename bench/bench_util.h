// Helpers the benchmark programs share: a small deterministic generator (no
// dependence on the platform's rand) and the user turn of a ChatML prompt,
// which the in-process engine stand-ins rewrite.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace scriv::bench {

struct lcg {
  std::uint64_t state;
  std::uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  }
};

inline std::u32string user_turn(std::u32string_view prompt) {
  static const std::u32string open = U"<|im_start|>user\n";
  static const std::u32string close = U"<|im_end|>\n<|im_start|>assistant\n";
  auto a = prompt.find(open);
  if (a == std::u32string_view::npos) return U"";
  a += open.size();
  auto b = prompt.find(close, a);
  return std::u32string(prompt.substr(a, b == std::u32string_view::npos ? prompt.npos : b - a));
}

}  // namespace scriv::bench
