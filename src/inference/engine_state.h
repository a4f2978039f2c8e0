// Internal to src/inference.
// What the engine manager keeps between calls (`engine_state`, one per
// process), the decisions its supervision and its launches hand to the
// start, and the small waits and notes every part of it shares. The
// manager's parts sit on this one way: the port holder, then the launch,
// then the supervision, then the start (engine_start.cpp), each calling
// only the parts below it (the public engine_start.h is included below the
// start only for the declarations of what a part defines itself).
//
// Thread-safe as `engine_state` says; nothing here throws but
// std::bad_alloc.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/process.h"

namespace scriv::inference {

using steady = std::chrono::steady_clock;

inline constexpr double GPU_WAIT_S = 45;  // the longest wait for a GPU engine
// How often a start wait asks whether its request still wants the engine.
inline constexpr auto STOP_TEST_PERIOD = std::chrono::seconds(1);

// The engine process most recently started by this service, when, and how:
// a GPU engine that never answered goes to the CPU fall-back 45 s after its
// launch, whichever request waits for it then.
struct own_engine {
  platform::child_process proc;
  std::chrono::steady_clock::time_point launched;
  int ngl = 0;
  std::optional<int> cpu_threads;  // a CPU engine's thread count; none for a GPU engine
  std::string exe, model, log_path;
  std::uintmax_t log_from = 0;  // where this launch's output begins in log_path
  std::string cpu_variant{};    // the CPU variant it loaded, once seen in its memory map
  bool fault_seen = false;      // its death by a fault signal has been dealt with
};

// A text that any thread reads and writes whole.
class shared_text {
 public:
  void set(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    text_ = std::move(text);
  }
  std::string get() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Everything the engine manager keeps between calls, in one place.
//
// The locking rule. `start_lock` serialises engine starts and guards `own`:
// `own` is read and written only while it is held (or its try-lock
// succeeded); every wait for it runs in steps of a second, so that a stopped
// request leaves. `holder_mu` guards `holder` alone, and each text has a lock
// of its own that guards nothing else. Locks are taken in this order only:
// `start_lock`, then `holder_mu`, then a text's lock; the two last are held
// for a copy or a look at /proc, never over a call that takes another lock of
// this state or waits. The health record's, the thread watch's and the engine
// manager's own locks may be taken under `start_lock`, never the other way
// round. Everything else is an atomic read and written without a lock:
// `own_launched_at` is written only under `start_lock` (it mirrors `own` for
// the readers that may not wait for it); `calls_running` and `restarting`
// are a handshake, each side raising its own before it looks at the other's.
struct engine_state {
  std::timed_mutex start_lock;    // at most one start attempt at a time
  std::optional<own_engine> own;  // under start_lock
  // The engine last found holding the engine port, with its start time. While
  // that very process runs it still holds the port: the socket table (whose
  // reading costs milliseconds of kernel time) is read once per engine start,
  // and again only after a call failed or that process went away.
  std::mutex holder_mu;
  std::optional<std::pair<int, unsigned long long>> holder;  // under holder_mu
  // Why the last start attempt ended before any engine ran, in the writer's
  // words; empty once an engine answers.
  shared_text start_failure;
  // What went wrong with an engine that had been running (it hung, or the
  // GPU engine crashed), in the writer's words; empty once a completion
  // succeeds.
  shared_text trouble;

  std::atomic<bool> ready{false};
  std::atomic<bool> start_thread_done{false};  // the service's start thread has finished
  std::atomic<int> attempts{0};                // callers inside the locked part of ensure_started
  std::atomic<unsigned> failed_attempts{0};    // start attempts (and waits) that ended without an engine
  // When `own` was launched (steady-clock ticks, 0: none) and when a
  // completion last went silent for the full limit: read without the lock by
  // the fast path of every generation.
  std::atomic<std::int64_t> own_launched_at{0};
  std::atomic<std::int64_t> silent_completion_at{0};
  // When a completion was last answered to its end (steady-clock ticks).
  std::atomic<std::int64_t> whole_completion_at{0};
  // Engine calls under way, and a restart between requests that is ending
  // the engine: a call begins only while no restart runs, a restart only
  // while no call does.
  std::atomic<int> calls_running{0};
  std::atomic<bool> restarting{false};
  // Bumped by the test reset: a background wait of an earlier case ends.
  std::atomic<unsigned> epoch{0};
  std::atomic<bool> finisher_running{false};      // a GPU wait goes on in the background
  std::atomic<bool> status_check_running{false};  // a status read's health check runs
  std::atomic<double> silence_limit_for_testing{0};
};

// The process's one engine state.
engine_state& the_engine();

// What supervision, having looked at our engine (and waited for it while it
// loads), tells the start to do; and what a launch tells it in turn.
enum class engine_decision {
  keep,       // an engine answers: nothing more to do
  adopt,      // our engine that was loading answers now: it becomes the service's
  launch,     // no engine of ours runs: launch one
  replace,    // ours hangs: end it and launch another
  fall_back,  // our GPU engine did not answer in its time: on to the CPU
  give_up,    // no engine for now (the wait ran out, or the request left it)
};

std::int64_t ticks_now();  // steady-clock ticks
double seconds_since(steady::time_point t);

// Our engine answers its health checks but let a completion go silent since
// its launch: it hangs all the same.
bool own_completions_hung();

// The writer's texts the state keeps (see `engine_state`).
void note_start_failure(std::string text);
std::string start_failure();
void note_engine_trouble(std::string text);
std::string engine_trouble();

// An engine answers: the service has one (the ready flag, no start failure).
void note_engine_answers();

// Gives an engine that answers the mode it runs in: one we started with
// "-ngl 0" is a CPU engine whatever the GPU decision says by now; only an
// engine of unknown start (adopted) takes the decision's prediction. The
// running engine itself is left as it was started.
void relabel();

// Seconds an end-to-end test sets in the environment variable `name`; -1
// when it is unset or no number.
double test_seconds(const char* name);

// The longest start wait: the caller's, capped by SCRIV_TEST_START_TIMEOUT
// when an end-to-end test sets it (read once).
double start_timeout(double requested);

// The calling thread's request no longer wants the engine: it was stopped,
// or another thread of it has given up on the engine already.
bool request_left_the_wait();

// One second of a start wait: false (at once) when the request no longer
// wants the engine, else true after the pause.
bool pause_in_wait();

}  // namespace scriv::inference
