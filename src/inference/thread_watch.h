// Internal to src/inference.
// The CPU engine's thread count on a machine that does other work. Every
// decode step waits for its slowest thread, so an engine thread that shares
// its core with a busy program holds up every step: the count that works is
// the number of cores free while the engine works.
//   - At a start the rule's count (`_cpu_threads`) is capped by the cores
//     that other programs leave free then (sampled over half a second).
//   - The watch: each completion of our CPU engine reports its speed; when
//     a completion of 16 tokens or more runs at less than a quarter of the
//     best speed any count reached on this machine while other programs
//     keep cores busy, the engine is restarted before the next engine call
//     (between paragraphs, between a call and its retry) with no more
//     threads than the cores free then. Such a restart that did not raise
//     the speed is not tried again for the same load. When cores are free
//     again and the count is below the rule, a restart goes back up, at
//     most once a minute. Never during an engine call (a pending restart
//     holds new calls back until the running ones have ended), never for a
//     GPU engine.
//   - The setting YANLAN_CPU_THREADS (a positive integer) fixes the count
//     and turns both off.
// Thread-safe; nothing here throws.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace scriv::inference {

using steady_time = std::chrono::steady_clock::time_point;

// The rule's count capped by the cores free: the cores the engine can run
// on (the physical cores, fewer under `taskset`) less the cores other
// programs keep busy there (rounded), at least one thread.
int threads_for_free_cores(int rule, int physical, double busy_other_cores);

// YANLAN_CPU_THREADS when it holds a positive integer; no value when unset.
// A value that is not a positive integer is named once in the log and
// counts as unset.
std::optional<int> fixed_cpu_threads();

// The thread count for a CPU start now: the setting, else the rule capped
// by the cores free (half a second of sampling). `why` receives the line
// part that says how it was found.
int start_threads(std::string* why = nullptr);

// Cores that programs other than `exclude_pid` keep busy over `seconds`
// (blocks that long); no value when the counters cannot be read.
std::optional<double> busy_other_cores(double seconds, int exclude_pid);

// The load during one engine call: taken at its start, read at its end.
class call_load_meter {
 public:
  explicit call_load_meter(int engine_pid);
  // Cores other programs kept busy since construction; no value when unknown.
  std::optional<double> busy_other_cores() const;

 private:
  int pid_;
  bool have_ = false;
  unsigned long long busy_ = 0, total_ = 0, own_ = 0;
  unsigned cpus_ = 0;
};

// One completion as the engine reported it.
struct completion_speed {
  long long predicted_n = 0;
  double per_second = 0;
  double busy_other_cores = 0;
};

// The watch's decisions for one engine of ours, on given facts (no clock,
// no counters of its own), so that they can be tried on a history.
class thread_watch {
 public:
  thread_watch(int rule, int physical, std::chrono::seconds spacing = std::chrono::seconds(60));

  // A new CPU engine of ours runs with `threads`, launched at `now`; a
  // restart up is due no sooner than `spacing` after it. The best speed
  // seen stays.
  void engine_started(int threads, steady_time now);
  // The watch was made for this rule and these usable cores.
  bool same_machine(int rule, int physical) const { return rule == rule_ && physical == physical_; }
  // A completion of that engine ended.
  void completion(const completion_speed& c);

  struct plan {
    int threads = 0;
    std::string why;
  };
  // Asked when a request begins: the thread count to restart the engine
  // with now, and why, or no value. `call_running`: an engine call is under
  // way; `gpu_engine`: the engine runs on the GPU; `busy_other_cores`: the
  // cores other programs keep busy now. A plan counts as a restart for the
  // spacing, whether or not the restart succeeds.
  std::optional<plan> restart_due(steady_time now, bool call_running, bool gpu_engine,
                                  double busy_other_cores);

  // A restart is in view and its time has come (the calls and the load
  // aside, which `restart_due` weighs).
  bool ready(steady_time now) const {
    return pending_ == direction::down || (pending_ == direction::up && now - last_start_ >= spacing_);
  }

  int threads() const { return threads_; }
  double best_speed() const { return best_; }
  enum class direction { none, down, up };
  direction pending() const { return pending_; }

 private:
  int rule_, physical_;
  std::chrono::seconds spacing_;
  int threads_ = 0;
  bool started_ = false;
  steady_time last_start_{};
  double best_ = 0;
  double slow_busy_ = 0;   // the load the last slow completion met
  double slow_speed_ = 0;  // and its speed
  direction pending_ = direction::none;
  // A restart down waiting for its first completion to judge it.
  struct judged_restart {
    int threads;
    double speed_before;
    long load;
  };
  std::optional<judged_restart> judged_;
  std::set<long> futile_loads_;  // loads (cores, rounded) a restart down did not help
};

// The process-wide watch over the engine this service started.
// A CPU engine of ours started with `threads` (the watch is off with the
// setting).
void watch_engine_started(int threads);
// A GPU engine of ours started: the watch is off.
void watch_gpu_engine_started();
// A completion of the engine ended; `speed` from its answer.
void watch_completion(const completion_speed& speed);
// The restart plan, if one is due now (see `thread_watch::restart_due`).
std::optional<thread_watch::plan> watch_restart_due(bool call_running, bool gpu_engine,
                                                    double busy_other_cores);
// True when the watch has a restart in view (cheap; no sampling).
bool watch_restart_pending();
// True when that restart may come now, calls and load aside (a restart up
// waits for its spacing).
bool watch_restart_ready();

// While a restart is in view, the cores that programs other than our engine
// keep busy are sampled beside the work (half a second every two seconds,
// on a thread of its own): the latest sample when it is fresh (at most five
// seconds old), else no value, and a sample is begun. Never blocks for it.
std::optional<double> recent_busy_other_cores();

// For tests: the load every sample reports (no value: the real counters),
// and the spacing between restarts.
void set_cpu_load_for_testing(std::function<double()> busy_other_cores);
void set_restart_spacing_for_testing(std::chrono::seconds spacing);
// Called by the background sampler before each sample (a test holds it there).
void set_load_sample_gate_for_testing(std::function<void()> gate);
// Waits up to `timeout_s` for the next background sample; true when one came.
bool wait_for_load_sample_for_testing(double timeout_s);
void reset_thread_watch_for_testing();

}  // namespace scriv::inference
