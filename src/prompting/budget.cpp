/*
 * Turns a rewrite level into a token budget and a temperature, sends one prompt to the engine with
 * them, and judges whether the machine is short of memory. Each machine test is split in two: a
 * decision on given values, and a wrapper that measures and passes the result on, with a missing
 * value standing for an unknown measurement.
 */
#include "prompting/budget.h"

#include <algorithm>
#include <cmath>

#include "inference/yanlan_client.h"
#include "platform/process.h"

namespace scriv::prompting {

namespace {
constexpr std::uint64_t SIX_GIB = 6ull << 30;
}

std::optional<double> REWRITE_TEMP(double level) {
  // The floor comparison admits whole levels alone: 2.5 gets no value, and neither does NaN, which
  // fails every comparison here.
  if (level >= 1 && level <= 5 && level == std::floor(level)) return 0.01;
  return std::nullopt;
}

int max_new_for(std::int64_t n_text, double level) {
  int floor_tokens = 150;
  double factor = 1.6;
  if (level <= 1) {
    floor_tokens = 110, factor = 1.4;
  } else if (level == 2) {
    floor_tokens = 120, factor = 1.4;
  } else if (level == 4) {
    floor_tokens = 200, factor = 1.8;
  } else if (level >= 5) {
    floor_tokens = 240, factor = 2.0;
  }
  // The product is truncated, not rounded: 85 × 1.4 is 118.99999999999999.
  double product = static_cast<double>(n_text) * factor;
  // This test must precede the cast, since converting a double beyond the range of int is
  // undefined behaviour.
  if (product >= 2147483647.0) return 2147483647;
  // For 85 characters the product truncates to 118: level 2 returns its floor of 120, while level
  // 1, with a floor of 110, returns 118.
  return std::max(floor_tokens, static_cast<int>(product));
}

double generate_one_temperature(double level, bool sample) {
  double temperature = REWRITE_TEMP(level).value_or(0.5);
  // Level 2 goes from 0.01 to 0.26, and a level outside the table from 0.5 to 0.75.
  if (sample) temperature = std::min(0.95, temperature + 0.25);
  return temperature;
}

std::u32string generate_one(std::u32string_view prompt, int max_new, bool sample, double level,
                            int seed) {
  // The request always samples; `sample` only raises the temperature.
  return inference::generate(prompt, {.max_new = max_new,
                                      .sample = true,
                                      .temperature = generate_one_temperature(level, sample),
                                      .seed = seed});
}

bool _low_mem_for(std::optional<std::uint64_t> available_bytes) {
  return available_bytes && *available_bytes < SIX_GIB;
}

bool _low_mem() {
  auto status = platform::query_memory();
  return _low_mem_for(status ? std::optional<std::uint64_t>(status->available_bytes)
                             : std::nullopt);
}

bool _is_low_end_for(std::string_view engine_mode,
                     const std::function<std::optional<double>()>& vram_gb) {
  // An empty mode counts as low-end too, and the memory callback is not called in either case.
  if (engine_mode.empty() || engine_mode == "CPU") return true;
  std::optional<double> gib = vram_gb ? vram_gb() : std::nullopt;
  return gib && *gib < 6.0;
}

bool _is_low_end() {
  try {
    return _is_low_end_for(inference::engine_mode(), []() -> std::optional<double> {
      double gib = inference::_gpu_vram_gb();
      // A negative size means unknown, and must become no value here or it would pass as less than
      // 6 GiB.
      if (gib < 0) return std::nullopt;
      return gib;
    });
  } catch (...) {
    return false;  // cannot decide: the path of a machine that is not low-end
  }
}

}  // namespace scriv::prompting
