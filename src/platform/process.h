// Processes and the machine, on Linux: starting, watching and ending child
// processes and process groups, running a command with a time-out, finding a
// program, the memory and cores of the machine, environment settings, the end
// signals, the descriptor limit, the program's own directory and opening a
// page in the browser.
// All functions are thread-safe; none prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace scriv::platform {

// A started child. `pid` is also its process-group id (children start in a
// group of their own, so ending the group ends their descendants too).
// `start_ticks` (its start time, clock ticks since boot) tells it from a
// later process that was given the same pid once it had been reaped: the
// functions below never signal such a stranger and never answer for it
// from the dead child's exit status. 0: unknown (the pid alone counts).
struct child_process {
  int pid = -1;
  unsigned long long start_ticks = 0;
};

// Starts `argv` (argv[0] looked up through PATH when it has no "/") in
// `working_dir`, with no terminal input (stdin from /dev/null), stdout and
// stderr appended to `log_path` (created when missing; "" discards output),
// in a new process group. Never blocks on the child. No value, with `failure`
// set to the reason, when it cannot start (missing program, bad directory:
// status::INVALID; a failed system call or exec: its errno). The child gets
// this process's environment with `extra_env` ("NAME=value" items) added
// or, for a name already set, in its place.
std::optional<child_process> start_process(const std::vector<std::string>& argv,
                                           const std::string& working_dir,
                                           const std::string& log_path,
                                           status* failure = nullptr,
                                           const std::vector<std::string>& extra_env = {});

// True when this process may run the file at `path` as a program (it
// exists and the caller has execute access to it).
bool is_executable(const std::string& path);

// Opens `path` for appending, creating it (mode 0644 less the umask) when
// missing, and closes it again: true when that worked. A caller checks a
// log file so before it hands it to `start_process`, which would not start
// a child whose log cannot be opened.
bool can_append_to(const std::string& path);

// Sends SIGKILL to the child's process group and reaps it once it has ended
// (in the background when it has not ended yet); does not wait. False when
// it was already gone (or its pid now belongs to another process, which is
// left alone).
bool kill_process(const child_process& child);
// Reaps the child in the background as soon as it ends, so a child that is
// never waited for (an engine left to run) leaves no zombie behind. Its exit
// status stays available to `wait_process` and `is_running`.
void reap_when_ended(const child_process& child);
// SIGTERM to the group, waits up to `grace_s`, then SIGKILL; reaps it.
// Nothing is sent once the child's pid belongs to another process.
void terminate_process(const child_process& child, double grace_s);
// True while the child has not exited (reaps it when it has). A child whose
// pid has been given to another process has exited.
bool is_running(const child_process& child);
// Waits up to `timeout_s` for the child to exit; its exit status (or 128+signal)
// when it did, no value on time-out.
std::optional<int> wait_process(const child_process& child, double timeout_s);

// The fault signals a process may die of when it runs what its processor
// cannot do: an illegal instruction, a bad memory access (segmentation or
// bus error), an arithmetic fault.
enum class fault_signal { illegal_instruction, segmentation, bus, arithmetic };
// The fault signal behind an exit status as `wait_process` gives it
// (128 + signal); no value for any other status.
std::optional<fault_signal> fault_signal_of(int exit_status);

// The process groups to end with the process `pid` beside its own group:
// the groups led by any process it started, directly or further down (a
// child that moved into a group of its own would outlive it otherwise), read
// from the system's process table. Excludes `pid`'s own group and the
// caller's. Take it while the parent links still hold, before ending anything.
std::vector<int> process_groups_started_by(int pid);

// The process group of the calling process.
int own_process_group();

// The id of the calling process.
int own_process_id();

// What tells one process from any later one with the same id: its group and
// its start time (clock ticks since boot). No value for a process that is
// gone or a zombie.
struct process_identity {
  int pgid = 0;
  unsigned long long start_ticks = 0;
};
std::optional<process_identity> identity_of(int pid);

// The program a process runs ("" when unknown); a program file replaced
// since it started still counts as itself.
std::string executable_of(int pid);

// True when the process runs `path`: as its program, or as the script its
// interpreter runs (its first or second argument).
bool runs_program(int pid, const std::string& path);

enum class group_signal { stop, resume, terminate, kill };
// Sends the signal to every process of the group `pgid`; false when no
// process of it was reached.
bool signal_process_group(int pgid, group_signal signal);
// True while any process of the group exists.
bool process_group_alive(int pgid);

// The outcome of a short command run to completion.
struct run_result {
  bool started = false;    // false: the program could not be started
  bool timed_out = false;  // killed after the time-out
  int exit_code = -1;
  std::string output;      // standard output, as bytes
  std::string error_output;
};

// Runs `argv` with captured output and a time-out, killing it (and its group)
// when the time-out passes. Never throws.
run_result run_command(const std::vector<std::string>& argv, double timeout_s);

// Looks a bare program name up through PATH; no value when not found.
std::optional<std::string> find_program(const std::string& name);

struct memory_status {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
// Physical memory; no value when it cannot be read.
std::optional<memory_status> query_memory();

unsigned logical_cores();
// Physical cores (distinct core ids per package); no value when unknown.
std::optional<unsigned> physical_cores();

// The directory holding the running program (resolved, absolute).
std::string program_directory();

// Opens an http or https URL in the user's default browser (xdg-open). False,
// without starting anything, for any other scheme or when it cannot start.
bool open_in_browser(const std::string& url);

// An environment variable; no value when unset.
std::optional<std::string> get_env(const std::string& name);

// Ignores SIGPIPE process-wide (a peer that goes away must not end us).
void ignore_sigpipe();

// Gives the memory the C library's allocator holds free, in all of its
// arenas, back to the system. glibc keeps what threads freed in arenas of
// their own (up to eight per core): after a busy minute a service held 170
// to 340 MB above its idle size. Costs milliseconds on a large heap: for an
// idle moment, not for every request.
void release_free_memory();

// Makes the allocator give memory back as it is freed: a block above 1 MiB
// gets pages of its own, and an arena returns what is free above 1 MiB at
// its end. glibc otherwise raises both bounds as it sees large blocks freed
// (up to 32 and 64 MiB), and every thread's arena kept megabytes that no
// `release_free_memory` reaches. A bound the environment sets
// (MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_) stays as it is. Call
// once, early.
void keep_allocator_lean();

// Makes every signal whose default action ends the program end it through
// `before_exit`. The asynchronous ones (SIGTERM, SIGINT, SIGHUP, SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGPWR, SIGIO,
// SIGPROF, SIGSTKFLT and the real-time signals): the handler only hands the
// signal on, and a thread of its own runs `before_exit(signal)` and then
// ends the program with exit status 128 + the signal, without running
// destructors. The fault signals (SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV,
// SIGSYS, SIGTRAP), which the program's own faults raise too: the thread
// that got one waits for `before_exit` on that thread (at most 10 s, in case
// the fault left a lock held) and then the program dies of the signal with
// its default action (a core dump where the system keeps them). So what the
// program started can be ended first, whoever or whatever ends it. Call
// once, before anything that must be ended can start; later calls do
// nothing. Starts one thread.
void on_end_signals(std::function<void(int signal)> before_exit);

// Raises the soft limit on open descriptors to the hard limit (a server
// holds one per connection) and returns the soft limit in force afterwards.
std::size_t raise_descriptor_limit();

}  // namespace scriv::platform
