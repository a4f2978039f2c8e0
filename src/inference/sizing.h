// Internal to src/inference and src/service (the per-paragraph stream sizes
// itself by `gpu_usable_now` and `kept_gpu_vram_gb`).
// The GPU decision, the engine's sizing (layers, slots, threads) and the
// weak-GPU rule with its marker files.
//
// Marker files in the engine directory: while `nogpu.txt` exists (any
// content) the GPU decision answers no; `nogpu.auto` ("auto") says the switch
// was made by the system, so the weak-GPU rule never writes `nogpu.txt`
// again. Nothing deletes them; they are removed by hand.
//
// Every probe is best effort: a missing tool, an error, a time-out or odd
// output gives a fixed fall-back value, never a failure. Only the printed
// verdict texts, the physical core count and the stream's graphics memory
// are kept between calls.
// On this platform the "wmic" processor query is tried through PATH and the
// operating system's own physical core count stands in for PowerShell.
//
// Thread-safe; nothing here throws.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace scriv::inference {

inline constexpr double AUTO_CPU_MAX_VRAM = 4.0;
inline constexpr int AUTO_CPU_MIN_CORES = 4;

// True while `nogpu.txt` is in the engine directory: the GPU is locked out.
bool gpu_locked_out();
// True when GPU mode is usable now (marker file, CUDA verdict, runtime files,
// `nvidia-smi` listing a card). Prints each verdict text once per process.
bool _detect_gpu();

// The machine answers a per-paragraph stream sizes itself by, asked once
// per stream and so never a tool run per stream. The GPU answer is the
// engine manager's CPU-engine probe (`_is_cpu_engine`, kept for the
// process), except that a lock-out written since (`nogpu.txt`, after a GPU
// crash) turns it to no at once. The graphics memory (GiB; no value when
// unknown) is `_gpu_vram_gb` as first measured: it does not change while the
// service runs.
bool gpu_usable_now();
std::optional<double> kept_gpu_vram_gb();
// Prints "[YanlanAPI] " + msg once per process per distinct text.
void _log_gpu_mode(const std::string& msg);
// 999 when `_detect_gpu` says yes, else 0.
int _gpu_layers();
// Compute capability of the first card (e.g. 8.6); no value when unknown.
std::optional<double> _gpu_compute_cap();
// 1, 2 or 4 slots for a GPU engine.
int _gpu_parallel_slots();
// Physical cores, at least 1; probed once per process.
int _physical_cores();
// 1, 2 or 4 slots for a CPU engine, from memory and cores.
int _cpu_parallel_slots();
// Threads for a CPU engine, whatever its slot count: the physical cores, at
// most the logical processors, at least 1.
int _cpu_threads();

// The sizing rules themselves, on given facts.
int gpu_slots_rule(std::optional<double> vram_gib,
                   const std::function<std::optional<double>()>& compute_cap);
int cpu_slots_rule(double total_gib, double available_gib, int cores);
// `logical` 0: not reported; `physical` below 1: not known.
int cpu_threads_rule(unsigned logical, int physical);

// The weak-GPU rule: a card below 4 GiB with at least 4 physical cores.
bool _should_auto_cpu();
// Writes the marker files when the rule applies; reports by its own lines.
void _ensure_auto_nogpu();

// Writes `nogpu.txt` with `reason` and then `nogpu.auto` with "auto" in the
// engine directory (`nogpu.auto` only after `nogpu.txt` was written). The
// first failed write's status when one failed.
platform::status write_nogpu_markers(std::string_view reason);

}  // namespace scriv::inference
