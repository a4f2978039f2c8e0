#include "inference/engine_start.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "inference/console.h"
#include "inference/cpu_variants.h"
#include "inference/engine_address.h"
#include "inference/engine_dir.h"
#include "inference/engine_launch.h"
#include "inference/engine_port_holder.h"
#include "inference/engine_state.h"
#include "inference/engine_supervision.h"
#include "inference/sizing.h"
#include "inference/testing.h"
#include "inference/thread_watch.h"
#include "inference/yanlan_client.h"
#include "platform/process.h"
#include "text/utf8.h"

namespace scriv::inference {

namespace {

constexpr double DEFAULT_START_TIMEOUT_S = 120;

constexpr const char* CRASH_TEXT = "auto-fallback: GPU 运行时 CUDA 崩溃，锁死 CPU 推理";

// Our engine that was loading answers: the service has it, in the mode it
// runs in. Caller holds the start lock.
engine_decision adopt_own_engine() {
  own_engine& own = *the_engine().own;
  note_engine_answers();
  relabel();
  if (own.cpu_variant.empty()) own.cpu_variant = mapped_cpu_variant(own.proc.pid, own.exe).value_or("");
  char buf[256];
  std::snprintf(buf, sizeof buf, "[YanlanAPI] 就绪，模型加载耗时 %.1fs", seconds_since(own.launched));
  detail::print_line(buf);
  return engine_decision::keep;
}

// Ends a hung engine of ours, saying why. Caller holds the start lock.
void end_hung_engine() {
  char buf[160];
  if (const auto silent = last_health().silent_since) {
    std::snprintf(buf, sizeof buf, "[YanlanAPI] 引擎已 %.0fs 无响应，结束并重新启动",
                  seconds_since(*silent));
  } else {
    std::snprintf(buf, sizeof buf, "[YanlanAPI] 引擎 %.0fs 未返回生成数据，结束并重新启动",
                  completion_silence_limit());
  }
  detail::print_line(buf);
  note_engine_trouble("推理引擎停止响应（" + std::to_string(static_cast<int>(completion_silence_limit())) +
                      " 秒没有任何进展），服务已结束并重新启动它");
  end_own_engine();
}

// Carries out a decision, and the decisions its steps come to in turn: true
// when an engine answers in the end. Caller holds the start lock.
bool carry_out(engine_decision d, double timeout) {
  if (d == engine_decision::adopt) d = adopt_own_engine();
  if (d == engine_decision::replace) {
    end_hung_engine();
    d = engine_decision::launch;
  }
  if (d == engine_decision::launch) d = start_attempt(timeout);
  if (d == engine_decision::fall_back) {
    try {
      d = gpu_fallback(timeout);
    } catch (const std::exception& e) {
      detail::print_line(std::string("[YanlanAPI] 启动失败: ") + e.what());
      d = engine_decision::give_up;
    }
  }
  return d == engine_decision::keep;
}

// The start lock, waited for in steps of a second: another start may hold
// it for its whole wait, and a request that is stopped meanwhile leaves at
// once (the lock returned is then not held).
std::unique_lock<std::timed_mutex> wait_for_start_lock() {
  std::unique_lock<std::timed_mutex> lock(the_engine().start_lock, std::defer_lock);
  while (!lock.try_lock_for(STOP_TEST_PERIOD)) {
    if (request_left_the_wait()) break;
  }
  return lock;
}

// `ensure_started` without the calling request's give-up on failure.
bool ensure_started_unscoped(double timeout);

// A request left the wait for a GPU engine that is still loading: the rest
// of the wait, and the fall-back to the CPU when the GPU engine does not
// answer within its time, run on their own, so that a late GPU engine is
// neither reported as loading for ever nor left until the next request.
void finish_gpu_wait_in_background(double timeout) {
  engine_state& state = the_engine();
  if (state.finisher_running.exchange(true)) return;
  const unsigned epoch = state.epoch.load();
  try {
    std::thread([timeout, epoch] {
      {
        request_scope background([epoch] { return the_engine().epoch.load() != epoch; });
        ensure_started_unscoped(timeout);
      }
      the_engine().finisher_running.store(false);
    }).detach();
  } catch (const std::exception&) {
    state.finisher_running.store(false);  // no thread to be had: the next request finishes it
  }
}

bool ensure_started_unscoped(double timeout) {
  engine_state& state = the_engine();
  if (state.ready.load() && !state.restarting.load() && !own_completions_hung() && is_running()) {
    if (known_port_holder() == port_holder::stranger) {
      state.ready.store(false);
      return refuse_stranger();
    }
    relabel();
    return true;
  }
  struct pending {
    pending() { ++the_engine().attempts; }
    ~pending() { --the_engine().attempts; }
  } counted_as_pending;
  const unsigned failed_before = state.failed_attempts.load();
  const std::unique_lock<std::timed_mutex> lock = wait_for_start_lock();
  if (!lock.owns_lock()) return false;
  if (!own_completions_hung() && is_running()) {
    if (known_port_holder() == port_holder::stranger) return refuse_stranger();
    note_engine_answers();
    relabel();
    return true;
  }
  // The attempt this caller waited for has just failed: one wait is all a
  // caller gets, rather than a full attempt of its own after it.
  if (state.failed_attempts.load() != failed_before) {
    detail::print_line("[YanlanAPI] 刚结束的启动未成功，不再等待新的启动");
    return false;
  }
  if (request_left_the_wait()) return false;
  const bool ok = carry_out(wait_for_own_engine(timeout), timeout);
  // A request that left the wait is no failed start: the callers waiting
  // behind it still get their wait.
  if (!ok && !request_left_the_wait()) ++state.failed_attempts;
  if (!ok && request_left_the_wait() && own_gpu_engine_loading()) finish_gpu_wait_in_background(timeout);
  return ok;
}

// The watch asked for another thread count: the CPU engine of ours is ended
// and started again with it, while no engine call runs, before the calling
// request's next call. Calls under way are waited for (new ones are held
// back meanwhile), so a busy service still finds its moment. Nothing
// happens while another start holds the lock.
void restart_between_requests(double timeout) {
  std::unique_lock<std::timed_mutex> lock(the_engine().start_lock, std::try_to_lock);
  if (!lock.owns_lock() || !thread_restart_in_view()) return;
  the_engine().restarting.store(true);
  struct lower_flag {
    ~lower_flag() { the_engine().restarting.store(false); }
  } lowered_at_return;
  if (const std::optional<thread_watch::plan> plan = thread_restart_plan(timeout))
    restart_with_threads(*plan, timeout);
}

}  // namespace

double completion_silence_limit() {
  if (const double t = the_engine().silence_limit_for_testing.load(); t > 0) return t;
  // A test may set the limit apart from the start wait (read once).
  static const double own = test_seconds("SCRIV_TEST_SILENCE_LIMIT");
  return own > 0 ? own : start_timeout(DEFAULT_START_TIMEOUT_S);
}

void set_silence_limit_for_testing(double seconds) { the_engine().silence_limit_for_testing.store(seconds); }

void note_silent_completion() {
  note_engine_trouble("推理引擎 " + std::to_string(static_cast<int>(completion_silence_limit())) +
                      " 秒没有任何进展（既没有生成，也没有读取提示的进度），已判为无响应");
  if (the_engine().own_launched_at.load() != 0) {
    the_engine().silent_completion_at.store(ticks_now());
    return;
  }
  if (request_scope* scope = request_scope::current()) scope->give_up_engine();
}

void note_engine_call_failed() { forget_port_holder(); }

void note_engine_worked() {
  the_engine().whole_completion_at.store(ticks_now());
  note_engine_trouble("");
}

bool recover_from_engine_fault() {
  engine_state& state = the_engine();
  const std::int64_t launched = state.own_launched_at.load();
  if (launched == 0 || generation_backend_set()) return false;
  const std::unique_lock<std::timed_mutex> lock = wait_for_start_lock();
  if (!lock.owns_lock()) return false;
  return carry_out(after_lost_connection(launched), start_timeout(DEFAULT_START_TIMEOUT_S));
}

bool ensure_started(double timeout) {
  // One request waits for one start at the most: a request of many
  // generations would otherwise wait for a new attempt at each of them.
  request_scope* scope = request_scope::current();
  if (scope != nullptr && scope->engine_given_up()) return false;
  // A new thread count takes effect between two engine calls: before the
  // next one, whichever request makes it.
  if (watch_restart_pending() && !generation_backend_set())
    restart_between_requests(start_timeout(timeout));
  const bool ok = ensure_started_unscoped(start_timeout(timeout));
  if (!ok && scope != nullptr) scope->give_up_engine();
  return ok;
}

engine_call::engine_call() {
  engine_state& state = the_engine();
  if (request_scope* scope = request_scope::current()) scope->note_engine_call();
  for (;;) {
    ++state.calls_running;
    if (!state.restarting.load()) {
      ok_ = true;
      return;
    }
    // A restart is ending the engine: wait for it behind the start lock.
    --state.calls_running;
    if (!ensure_started()) return;
  }
}

engine_call::~engine_call() {
  if (ok_) --the_engine().calls_running;
}

bool _is_engine_crashed(const engine_failure& failure) {
  return failure.kind == platform::http_failure::connection_lost;
}

bool engine_gone() { return last_engine_exited() || !is_running(); }

void _mark_gpu_crashed() {
  if (engine_mode() != "GPU") return;
  if (const platform::status written = write_nogpu_markers(CRASH_TEXT); !written.ok()) {
    detail::print_line("[YanlanAPI] 写 nogpu.txt 失败: " +
                       text::first_code_points(written.message(), 80));
    return;
  }
  the_engine().ready.store(false);
  set_engine_mode("CPU");
  note_engine_trouble("推理引擎在 GPU 上运行时崩溃，已改为 CPU 推理（nogpu.txt），下一次改写会在 CPU 上重新启动它");
  // The request that met the crash does not wait for the restart on the CPU.
  if (request_scope* scope = request_scope::current()) scope->give_up_engine();
  detail::print_line("[YanlanAPI] GPU 运行时崩溃，已写 nogpu.txt 锁死 CPU（避免崩溃-重启死循环）");
}

bool load_model() {
  get_engine_manager();
  return ensure_started();
}

void _bg_load() {
  struct done {
    ~done() { the_engine().start_thread_done.store(true); }
  } mark_done;
  try {
    bool ok = load_model();
    detail::print_line(std::string("YanlanAPI ") + (ok ? "就绪" : "未就绪"));
  } catch (const std::exception& e) {
    detail::print_line("YanlanAPI 后台加载异常: " + text::first_code_points(e.what(), 200));
  } catch (...) {
    detail::print_line("YanlanAPI 后台加载异常: unknown failure");
  }
}

void engine_start_thread_main() { _bg_load(); }

bool engine_ready() { return the_engine().ready.load(); }

void reset_engine_start_for_testing() {
  engine_state& state = the_engine();
  ++state.epoch;  // a background wait of the case before ends within a second
  // A status read's health check of the case before must not land in the next one's record.
  for (int i = 0; i < 400 && state.status_check_running.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  forget_port_holder();
  std::lock_guard<std::timed_mutex> lock(state.start_lock);
  state.ready.store(false);
  state.start_thread_done.store(false);
  if (state.own) end_own_engine();  // the next test's engine needs the port
  state.own_launched_at.store(0);
  state.silent_completion_at.store(0);
  state.whole_completion_at.store(0);
  note_start_failure("");
  note_engine_worked();
  reset_health_record_for_testing();
  reset_thread_watch_for_testing();
  set_cpu_load_for_testing({});
  set_silence_limit_for_testing(0);
  set_engine_mode("CPU");
}

}  // namespace scriv::inference
