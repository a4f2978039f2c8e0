// Internal to src/inference.
// The engine's launches: one start from the engine files (GPU first when the
// GPU decision says so), the CPU fall-back of a GPU engine that did not
// answer, a restart with another thread count, the end of our engine, and
// the CPU variant set aside when the engine dies of it. Each launch is
// watched every second while it loads and names how an engine that ended
// meanwhile ended.
//
// Every function here expects the caller to hold the engine state's start
// lock, and reads and writes our engine (`engine_state::own`) under it. A
// launch blocks for its wait; nothing here throws but std::bad_alloc, apart
// from what `start_attempt` and `gpu_fallback` pass on from the library
// calls of a launch (the caller prints it).
#pragma once

#include <optional>
#include <string>

#include "inference/engine_state.h"
#include "inference/thread_watch.h"

namespace scriv::inference {

// A CPU launch whose thread count is decided at the launch: the setting,
// else the rule capped by the cores free then.
inline constexpr std::nullopt_t THREADS_DECIDED_AT_LAUNCH = std::nullopt;

// One launch of the engine (`ngl` 0: a CPU start with `cpu_threads`
// threads, or THREADS_DECIDED_AT_LAUNCH; a GPU start takes no thread count)
// and the wait of up to `wait_secs` for it to answer: the seconds it took,
// or no value. When the process could not be created at
// all (file missing, not executable, not a program), `not_started` receives
// the cause in the writer's words; when it ended during the wait (it is
// watched every second), `exited` receives how (exit status, last lines of
// its log).
std::optional<double> _launch_and_wait(int ngl, double wait_secs, const std::string& exe,
                                       const std::string& model, const std::string& log_path,
                                       std::string* not_started = nullptr,
                                       std::optional<int> cpu_threads = THREADS_DECIDED_AT_LAUNCH,
                                       std::string* exited = nullptr);

// One start of the engine from its files: keep when it answers, fall_back
// when a GPU engine did not answer in its time, else give_up with the cause
// printed or noted.
engine_decision start_attempt(double timeout);

// The GPU fall-back: our GPU engine did not answer in time. It is ended,
// the marker files keep later starts on the CPU, and a CPU engine is
// started with the full time-out: keep when it answers, else give_up. Our
// engine is the GPU engine.
engine_decision gpu_fallback(double timeout);

// Our CPU engine is ended and started again with the plan's thread count.
void restart_with_threads(const thread_watch::plan& plan, double timeout);

// Ends our engine (its whole process group) and waits until it is gone, so
// that the next engine can listen on the port.
void end_own_engine();

// Our engine `e` died of a fault signal (`status`, 128 + signal) before any
// completion of it was answered whole (a CPU engine), or of an illegal
// instruction at any time: the CPU variant it loaded cannot run on this
// processor, whatever its feature bits say. The variant is set aside, so
// the next launch loads the next best one; true when that was done.
// Otherwise the writer learns that this engine build does not run here.
bool set_aside_faulting_variant(own_engine& e, int status);

// The engine's log as the writer's messages name it (~/… below the home).
std::string shown_engine_log();

}  // namespace scriv::inference
