// Token budgets, sampling temperatures and the engine call of one paragraph,
// with the two machine tests that bound the work: low free memory (fewer
// retries) and a low-end machine (the streaming route finishes paragraphs at
// once instead of reviewing them one by one).
//
// No state: the budget and temperature functions are pure; `_low_mem` and
// `_is_low_end` ask the operating system and the engine manager afresh at
// every call. Everything is safe to call from any number of threads at once.
// Nothing here prints. `generate_one` blocks for its engine call and, as
// `generate` does, gives an engine failure (a failed engine start among them)
// as empty text. Nothing here throws, std::bad_alloc aside (and whatever an
// engine backend set for testing throws).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace scriv::prompting {

// Sampling temperature by rewrite level: levels 1 to 5 all map to 0.01.
// No value for a level outside the table: every reader has its own default.
std::optional<double> REWRITE_TEMP(double level);

// The most tokens one generation of a text of `n_text` characters may
// produce at `level`: the larger of the level's floor and the truncated
// product n_text × factor (level ≤ 1: 110, 1.4; 2: 120, 1.4; 4: 200, 1.8;
// ≥ 5: 240, 2.0; anything else, 3 or 2.5: 150, 1.6).
int max_new_for(std::int64_t n_text, double level = 2);

// The temperature `generate_one` asks for: the level's (0.5 outside the
// table), plus 0.25 when `sample`, at most 0.95.
double generate_one_temperature(double level, bool sample);

// The seed every first request of a text is sent with.
inline constexpr int FIRST_SEED = 1337;

// Sends one prompt to the engine as a sampled request at that temperature and
// `seed`, and returns its stripped reply, or empty text when the engine gave
// nothing.
std::u32string generate_one(std::u32string_view prompt, int max_new, bool sample = false,
                            double level = 2, int seed = FIRST_SEED);

// True when less than 6 GiB of physical memory is free now; false when the
// memory query fails.
bool _low_mem();
// The decision itself, for a measured amount of free memory (no value: the
// query failed).
bool _low_mem_for(std::optional<std::uint64_t> available_bytes);

// True on a low-end machine: the engine runs on the CPU (engine mode "CPU",
// also while a GPU engine is still starting), or the graphics memory is
// known and below 6 GiB. False when it cannot decide.
bool _is_low_end();
// The decision for a given engine mode, asking `vram_gb` (GiB, no value when
// unknown) only when the mode is not "CPU".
bool _is_low_end_for(std::string_view engine_mode,
                     const std::function<std::optional<double>()>& vram_gb);

}  // namespace scriv::prompting
