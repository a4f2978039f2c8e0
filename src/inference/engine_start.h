// Engine start and supervision: `ensure_started` (declared in
// yanlan_client.h) brings an engine up on the engine address when none
// answers, with the GPU-to-CPU fall-back, and the GPU crash lock-out that a
// failed generation request may trigger. Also the service's engine start
// thread, which brings the engine up in the background at service start-up.
//
// Engine starts are serialised behind one start lock; the ready flag and the
// engine mode are single values read and written without it. Nothing here
// throws but std::bad_alloc: a start that fails, a library error in the launch
// included, is a printed line and a false result, and the start thread prints
// what escapes the load instead of ending the process.
//
// The service ends an engine only in the GPU fall-back (a GPU engine that did
// not answer in time). An engine it started that is still running when a new
// attempt comes (a slow CPU engine whose wait ran out) is waited for and
// adopted, never replaced: a new engine is launched only once ours has
// exited. An engine outlives the service only when the service is killed
// outright: a service ended by a signal ends its engine first.
//
// Inside, one way down: the start (engine_start.cpp) carries out what the
// supervision (engine_supervision.h) decides, through the launches
// (engine_launch.h), which ask who holds the engine port
// (engine_port_holder.h); all of them keep their state in one
// `engine_state` (engine_state.h), whose comment gives the locking rule.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "inference/completion.h"

namespace scriv::inference {

// The body of the service's engine start thread: starts the engine with the
// default time-out and prints "YanlanAPI 就绪" / "YanlanAPI 未就绪", or
// "YanlanAPI 后台加载异常: ..." when the start raised a failure. Never lets a
// failure escape. The service start-up runs it on a detached thread.
void engine_start_thread_main();
// The start thread's body, which engine_start_thread_main runs.
void _bg_load();

// Asks the engine manager to start the engine (default time-out); true when
// the engine answers. Failures pass to the caller.
bool load_model();

// The engine's argument list for a start with `ngl` layers on the GPU (0: a
// CPU start, which passes `threads`), `slots` parallel slots and the
// context of its mode, the executable first.
std::vector<std::string> engine_command_line(const std::string& exe, const std::string& model,
                                             int ngl, int slots, int threads);

// Where the engine's output is appended: `engine.log` in the engine
// directory, or "" (output discarded) when it cannot be opened.
std::string _engine_log_file();

// True when the failure means the engine broke the connection while its
// answer was awaited or read (closed without a reply, reset, aborted).
bool _is_engine_crashed(const engine_failure& failure);

// True when the engine is gone: the engine process we launched last has
// exited, or nothing answers "/health" any more (one health check).
bool engine_gone();

// The GPU crash lock-out: while the engine runs in GPU mode, writes the
// marker files, clears the ready flag and sets the mode to "CPU".
void _mark_gpu_crashed();

// The ready flag.
bool engine_ready();

// The longest a completion may go without any data from the engine (a
// token, or a report of its progress while it reads the prompt): the start
// wait's length (what `ensure_started` waits by default, or its test cap,
// or SCRIV_TEST_SILENCE_LIMIT when a test sets that). An engine that shows
// no progress of either kind for that long hangs; one that is merely slow
// never goes silent that long.
double completion_silence_limit();

// One engine call (a completion) from its request to its answer, on the
// calling thread: while one lives, no restart between requests ends the
// engine. The constructor waits for a restart that is under way, and marks
// the calling thread's request as one that has called the engine. `ok` is
// false when the engine is not up after such a wait. Not copyable.
class engine_call {
 public:
  engine_call();
  ~engine_call();
  engine_call(const engine_call&) = delete;
  engine_call& operator=(const engine_call&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// True while an engine call is under way.
bool engine_generating();

// A completion was answered to its end: what went wrong with the engine
// before no longer stands.
void note_engine_worked();

// A completion lost its connection to the engine. When our engine has died
// of a fault signal that its CPU variant explains (an illegal instruction
// at any time; another fault before any completion was answered whole), the
// variant is set aside, the writer's trouble text names the crash, and the
// engine is started again without it: true when the new engine answers.
// False at once when our engine still runs or died otherwise. Blocks for
// the start lock and the new start.
bool recover_from_engine_fault();

// An engine call failed (refused, reset, no answer): whoever holds the
// engine port is looked at again before the next call goes there.
void note_engine_call_failed();

// A completion got no data for `completion_silence_limit()`. An engine this
// service started counts as hung from now on, although its "/health" still
// answers: the next `ensure_started` ends it and starts a new one (once per
// request). With an engine of someone else's the calling request gives up
// on the engine instead, so its later generations do not wait again.
void note_silent_completion();



}  // namespace scriv::inference
