#include "inference/thread_watch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "inference/console.h"
#include "inference/engine_process.h"
#include "inference/sizing.h"
#include "platform/cpu_load.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "text/utf8.h"

namespace scriv::inference {

namespace {

// Half a second of counters tells a busy core from an idle one and costs
// nothing beside a model load of tens of seconds.
constexpr double START_SAMPLE_S = 0.5;
// The least a completion must generate to say anything about speed: a few
// tokens are dominated by the prompt and the first step.
constexpr long long MIN_TOKENS = 16;
// A count that collapses runs at a twentieth of the best or less; a long
// context or a busy memory bus costs far less than this share.
constexpr double SLOW_SHARE = 0.25;
// A restart down that gave less than this much more speed did not help.
constexpr double GAIN_THAT_COUNTS = 1.1;

std::mutex g_test_mu;
std::function<double()> TEST_LOAD;  // under g_test_mu
std::atomic<long long> SPACING_S{60};

std::optional<double> test_load() {
  std::lock_guard<std::mutex> lock(g_test_mu);
  if (!TEST_LOAD) return std::nullopt;
  return TEST_LOAD();
}

bool test_load_set() {
  std::lock_guard<std::mutex> lock(g_test_mu);
  return static_cast<bool>(TEST_LOAD);
}

// The cores the engine can run on: the physical cores, or fewer when this
// process (and so the engine it starts) is held to fewer processors.
int usable_cores() {
  const int allowed = static_cast<int>(platform::allowed_cpus().size());
  return std::max(1, std::min(_physical_cores(), allowed));
}

std::string cores_text(double busy) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", busy);
  return buf;
}

}  // namespace

int threads_for_free_cores(int rule, int physical, double busy_other_cores) {
  const long busy = std::lround(std::max(0.0, busy_other_cores));
  const long free = static_cast<long>(std::max(1, physical)) - busy;
  return static_cast<int>(std::max(1L, std::min(static_cast<long>(rule), free)));
}

std::optional<int> fixed_cpu_threads() {
  const std::string v = platform::setting("CPU_THREADS");
  if (v.empty()) return std::nullopt;
  bool digits = v.size() <= 4;
  for (char c : v) digits = digits && c >= '0' && c <= '9';
  const int n = digits ? std::stoi(v) : 0;
  if (n >= 1) return n;
  static std::atomic<bool> named{false};
  if (!named.exchange(true))
    detail::print_line("[YanlanAPI] YANLAN_CPU_THREADS=" + text::first_code_points(v, 40) +
                       " 不是正整数，按空闲核心决定线程数");
  return std::nullopt;
}

std::optional<double> busy_other_cores(double seconds, int exclude_pid) {
  if (test_load_set()) return test_load();
  return platform::sample_busy_cores(seconds, exclude_pid);
}

int start_threads(std::string* why) {
  if (const std::optional<int> fixed = fixed_cpu_threads()) {
    if (why) *why = "YANLAN_CPU_THREADS";
    return *fixed;
  }
  const int rule = _cpu_threads();
  const std::optional<double> busy = busy_other_cores(START_SAMPLE_S, -1);
  if (!busy) {
    if (why) *why = "核心规则";
    return rule;
  }
  const int t = threads_for_free_cores(rule, usable_cores(), *busy);
  if (why)
    *why = t < rule ? "核心规则 " + std::to_string(rule) + "，其他程序占用约 " + cores_text(*busy) +
                          " 个核心"
                    : "核心规则";
  return t;
}

call_load_meter::call_load_meter(int engine_pid) : pid_(engine_pid) {
  if (test_load_set()) return;
  const std::optional<platform::cpu_counters> c = platform::read_cpu_counters();
  const std::optional<std::uint64_t> own = platform::process_ticks(pid_);
  if (!c || !own) return;
  have_ = true;
  busy_ = c->busy;
  total_ = c->total;
  cpus_ = c->cpus;
  own_ = *own;
}

std::optional<double> call_load_meter::busy_other_cores() const {
  if (test_load_set()) return test_load();
  if (!have_) return std::nullopt;
  const std::optional<platform::cpu_counters> c = platform::read_cpu_counters();
  const std::optional<std::uint64_t> own = platform::process_ticks(pid_);
  if (!c || !own || *own < own_) return std::nullopt;
  return platform::busy_cores(platform::cpu_counters{busy_, total_, cpus_}, *c, *own - own_);
}

thread_watch::thread_watch(int rule, int physical, std::chrono::seconds spacing)
    : rule_(std::max(1, rule)), physical_(std::max(1, physical)), spacing_(spacing) {}

void thread_watch::engine_started(int threads, steady_time now) {
  threads_ = std::max(1, threads);
  started_ = true;
  last_start_ = now;
  // The best speed stays: it is what this machine can do with some count,
  // the measure for every count that follows, also one slow from its start.
  slow_busy_ = 0;
  pending_ = direction::none;
}

void thread_watch::completion(const completion_speed& c) {
  if (!started_ || c.predicted_n < MIN_TOKENS || !(c.per_second > 0)) return;
  if (judged_ && judged_->threads == threads_) {
    // The first completion after a restart down says whether it helped: one
    // that did not is not tried again while the load stays the same.
    if (c.per_second < judged_->speed_before * GAIN_THAT_COUNTS) futile_loads_.insert(judged_->load);
    judged_.reset();
  }
  best_ = std::max(best_, c.per_second);
  const bool slow = c.per_second < best_ * SLOW_SHARE;
  // A core counts as busy from half a core on: the desktop's own trickle
  // of work is not a program that holds a core.
  const long load = std::lround(c.busy_other_cores);
  if (slow && load >= 1) {
    if (futile_loads_.count(load) != 0) return;
    slow_busy_ = c.busy_other_cores;
    slow_speed_ = c.per_second;
    pending_ = direction::down;
    return;
  }
  if (pending_ == direction::down) pending_ = direction::none;
  if (!slow && threads_ < rule_ &&
      threads_for_free_cores(rule_, physical_, c.busy_other_cores) > threads_)
    pending_ = direction::up;
}

std::optional<thread_watch::plan> thread_watch::restart_due(steady_time now, bool call_running,
                                                            bool gpu_engine,
                                                            double busy_other_cores) {
  if (!started_ || pending_ == direction::none || gpu_engine || call_running) return std::nullopt;
  const direction d = pending_;
  // Down is urgent (every step of every call waits for a starved thread);
  // up only gains a little, so it waits for the load to have settled.
  if (d == direction::up && now - last_start_ < spacing_) return std::nullopt;
  const int now_target = threads_for_free_cores(rule_, physical_, busy_other_cores);
  if ((d == direction::down && now_target >= threads_) || (d == direction::up && now_target <= threads_)) {
    // The load that asked for it has changed meanwhile.
    pending_ = direction::none;
    return std::nullopt;
  }
  // Down: no more threads than the cores free by either measure, the one
  // taken during the slow call (when the engine's own threads crowded the
  // others out) or the one taken between calls.
  const int target = d == direction::down
                         ? threads_for_free_cores(rule_, physical_, std::max(slow_busy_, busy_other_cores))
                         : now_target;
  plan p;
  p.threads = target;
  if (d == direction::down) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "生成速度 %.2f 词元/秒，不到这台机器最佳速度 %.1f 的四分之一，其他程序占用约 %s 个核心",
                  slow_speed_, best_, cores_text(std::max(slow_busy_, busy_other_cores)).c_str());
    p.why = buf;
    judged_ = judged_restart{target, slow_speed_, std::lround(std::max(slow_busy_, busy_other_cores))};
  } else {
    p.why = "其他程序已让出核心（占用约 " + cores_text(busy_other_cores) + " 个），回到规则的 " +
            std::to_string(rule_) + " 线程以内";
    judged_.reset();
  }
  last_start_ = now;
  pending_ = direction::none;
  return p;
}

namespace {

std::mutex g_watch_mu;
std::unique_ptr<thread_watch> WATCH;  // under g_watch_mu; none: the watch is off
std::atomic<bool> RESTART_PENDING{false};

void kick_load_sampler();

void note_pending() {
  RESTART_PENDING.store(WATCH && WATCH->pending() != thread_watch::direction::none);
  if (RESTART_PENDING.load()) kick_load_sampler();
}

// The load sample a pending restart decides by, taken beside the work on a
// thread of its own: half a second of sampling never falls on a request.
constexpr double LOAD_SAMPLE_S = 0.5;
constexpr auto LOAD_SAMPLE_EVERY = std::chrono::seconds(2);
constexpr auto LOAD_SAMPLE_FRESH = std::chrono::seconds(5);

std::mutex g_sample_mu;
std::condition_variable g_sample_cv;
struct load_sample {
  std::optional<double> busy;
  std::chrono::steady_clock::time_point at;
  unsigned long long serial = 0;
};
load_sample SAMPLE;              // under g_sample_mu
bool SAMPLER_RUNNING = false;    // under g_sample_mu
unsigned SAMPLE_EPOCH = 0;       // under g_sample_mu; bumped by the test reset
std::function<void()> SAMPLE_GATE;  // under g_sample_mu; tests only

void sampler_main(unsigned epoch) {
  for (;;) {
    std::function<void()> gate;
    {
      std::lock_guard<std::mutex> lock(g_sample_mu);
      // Checked under the lock that `kick_load_sampler` takes: a restart
      // that becomes pending as this thread ends starts a new one.
      if (!RESTART_PENDING.load() || epoch != SAMPLE_EPOCH) {
        if (epoch == SAMPLE_EPOCH) SAMPLER_RUNNING = false;
        return;
      }
      gate = SAMPLE_GATE;
    }
    if (gate) gate();
    const std::optional<double> busy = busy_other_cores(LOAD_SAMPLE_S, running_engine_pid().value_or(-1));
    {
      std::lock_guard<std::mutex> lock(g_sample_mu);
      if (epoch != SAMPLE_EPOCH) return;
      SAMPLE = {busy, std::chrono::steady_clock::now(), SAMPLE.serial + 1};
    }
    g_sample_cv.notify_all();
    std::this_thread::sleep_for(LOAD_SAMPLE_EVERY);
  }
}

void kick_load_sampler() {
  std::lock_guard<std::mutex> lock(g_sample_mu);
  if (SAMPLER_RUNNING) return;
  SAMPLER_RUNNING = true;
  try {
    std::thread(sampler_main, SAMPLE_EPOCH).detach();
  } catch (const std::system_error&) {
    SAMPLER_RUNNING = false;  // no thread to be had: the next request tries again
  }
}

}  // namespace

void watch_engine_started(int threads) {
  std::lock_guard<std::mutex> lock(g_watch_mu);
  if (fixed_cpu_threads()) {
    WATCH.reset();
  } else {
    // One watch for the service's life: the best speed it saw is this
    // machine's, whatever count reached it.
    const int rule = _cpu_threads(), usable = usable_cores();
    if (!WATCH || !WATCH->same_machine(rule, usable))
      WATCH = std::make_unique<thread_watch>(rule, usable, std::chrono::seconds(SPACING_S.load()));
    WATCH->engine_started(threads, std::chrono::steady_clock::now());
  }
  note_pending();
}

void watch_gpu_engine_started() {
  std::lock_guard<std::mutex> lock(g_watch_mu);
  WATCH.reset();
  note_pending();
}

void watch_completion(const completion_speed& speed) {
  std::lock_guard<std::mutex> lock(g_watch_mu);
  if (!WATCH) return;
  WATCH->completion(speed);
  note_pending();
}

std::optional<thread_watch::plan> watch_restart_due(bool call_running, bool gpu_engine,
                                                    double busy_other_cores) {
  std::lock_guard<std::mutex> lock(g_watch_mu);
  if (!WATCH) return std::nullopt;
  auto plan = WATCH->restart_due(std::chrono::steady_clock::now(), call_running, gpu_engine,
                                 busy_other_cores);
  note_pending();
  return plan;
}

bool watch_restart_pending() { return RESTART_PENDING.load(); }

bool watch_restart_ready() {
  std::lock_guard<std::mutex> lock(g_watch_mu);
  return WATCH && WATCH->ready(std::chrono::steady_clock::now());
}

std::optional<double> recent_busy_other_cores() {
  kick_load_sampler();
  std::lock_guard<std::mutex> lock(g_sample_mu);
  if (!SAMPLE.busy || std::chrono::steady_clock::now() - SAMPLE.at > LOAD_SAMPLE_FRESH) return std::nullopt;
  return SAMPLE.busy;
}

void set_load_sample_gate_for_testing(std::function<void()> gate) {
  std::lock_guard<std::mutex> lock(g_sample_mu);
  SAMPLE_GATE = std::move(gate);
}

bool wait_for_load_sample_for_testing(double timeout_s) {
  kick_load_sampler();
  std::unique_lock<std::mutex> lock(g_sample_mu);
  const unsigned long long before = SAMPLE.serial;
  return g_sample_cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                              [&] { return SAMPLE.serial != before; });
}

void set_cpu_load_for_testing(std::function<double()> busy) {
  std::lock_guard<std::mutex> lock(g_test_mu);
  TEST_LOAD = std::move(busy);
}

void set_restart_spacing_for_testing(std::chrono::seconds spacing) {
  SPACING_S.store(spacing.count());
}

void reset_thread_watch_for_testing() {
  std::lock_guard<std::mutex> lock(g_watch_mu);
  WATCH.reset();
  RESTART_PENDING.store(false);
  SPACING_S.store(60);
  std::lock_guard<std::mutex> sample_lock(g_sample_mu);
  ++SAMPLE_EPOCH;  // a sampler of the case before stores nothing more
  SAMPLER_RUNNING = false;
  SAMPLE = {};
  SAMPLE_GATE = {};
}

}  // namespace scriv::inference
