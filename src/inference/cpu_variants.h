// Internal to src/inference.
// The CPU variants of a portable engine build: the `libggml-cpu-*.so`
// modules beside the engine, of which the engine loads the one its
// processor's feature bits rate best. Those bits are not the whole truth: an
// instruction set the processor reports may still be closed to the process
// (AMX needs the kernel's permission for its tile state, a virtual machine
// may hide a register file), and the engine then dies of an illegal
// instruction on its first real computation. Such a variant is set aside
// into `cpu-variants-off/` beside the engine, with a note of the machine it
// failed on, so the engine loads the next best one; on another machine (a
// product copied there) the variants set aside elsewhere are put back first.
//
// Thread-safe as far as the file system is; nothing here prints or throws
// (std::bad_alloc aside).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace scriv::inference {

// The folder beside the engine that holds the variants set aside.
inline constexpr const char* CPU_VARIANTS_OFF_DIR = "cpu-variants-off";

// The writer's name of the fault signal that ended a process with exit
// status `status` (128 + signal, as `platform::wait_process` gives it):
// "非法指令" for SIGILL, "段错误" for SIGSEGV, "总线错误" for SIGBUS,
// "算术异常" for SIGFPE; no value for any other status.
std::optional<std::string> fault_signal_name(int status);

// The CPU variant the engine says it loaded, in its log `log_path` from byte
// `from` on (what one launch wrote): the path of its last "loaded CPU backend
// from" line, when that is a `libggml-cpu-*.so` file directly beside `exe`
// that is still there. No value otherwise (a build without variants, a log
// that names none or names a file elsewhere).
std::optional<std::string> loaded_cpu_variant(const std::string& log_path, std::uintmax_t from,
                                              const std::string& exe);

// The CPU variant the running process `pid` has loaded: a `libggml-cpu-*.so`
// beside `exe` that its memory map holds. No value when it holds none (yet)
// or has ended.
std::optional<std::string> mapped_cpu_variant(int pid, const std::string& exe);

// The size of the file at `path` now (0 when there is none): where the
// output of a launch about to start will begin.
std::uintmax_t file_size_now(const std::string& path);

// The CPU variants beside `exe`, best first as the engine rates them on a
// processor that has every instruction set (names this list does not know
// come first: a newer variant rates higher).
std::vector<std::string> cpu_variants_best_first(const std::string& exe);

// A variant that ended the engine in its own start: the engine dies before
// it can name the variant it took, so the variants are tried one by one.
struct dying_variant {
  std::string path;
  int status = 0;  // 128 + the fault signal
};

// Starts the engine `exe` once with each of its CPU variants alone (in a
// scratch directory beside it that holds the engine, its other libraries
// and that one variant; the engine only lists its devices, which runs the
// variant's start), best first, and gives those that died of a fault
// signal. Each start may take `timeout_s`; the scratch directory is gone
// afterwards. Empty when there are no variants or none dies.
std::vector<dying_variant> cpu_variants_dying_alone(const std::string& exe, double timeout_s);

// Moves the variant at `variant` into CPU_VARIANTS_OFF_DIR beside it and
// notes this machine there. A failure says why, the variant staying where
// it was.
platform::status set_cpu_variant_aside(const std::string& variant);

// Puts the variants set aside beside `exe` back when they were set aside on
// another machine (or the note is missing), so this machine's engine may
// choose among all of them again. Failures leave a variant where it is.
void restore_cpu_variants_of_other_machines(const std::string& exe);

}  // namespace scriv::inference
