#include "inference/engine_supervision.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "inference/console.h"
#include "inference/engine_address.h"
#include "inference/engine_dir.h"
#include "inference/engine_launch.h"
#include "inference/engine_port_holder.h"
#include "inference/engine_start.h"
#include "inference/yanlan_client.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace scriv::inference {

namespace {

// The longest a restart between calls holds new calls back while it waits
// for those under way to end.
constexpr double DRAIN_WAIT_S = 120;

// Our engine answered "/health" since its launch and has failed every check
// for `timeout` seconds: it hangs rather than loads, and waiting longer will
// not bring it back. Caller holds the start lock (or its try-lock).
bool own_engine_hung(double timeout) {
  if (!the_engine().own) return false;
  if (own_completions_hung()) return true;
  const health_record h = last_health();
  return h.last_answer && *h.last_answer >= the_engine().own->launched && h.silent_since &&
         seconds_since(*h.silent_since) >= timeout;
}

// Our engine has answered "/health" since its launch.
bool own_engine_answered() {
  const health_record h = last_health();
  return the_engine().own && h.last_answer && *h.last_answer >= the_engine().own->launched;
}

// Our engine hangs: it is replaced, once per request; a replacement that
// hangs too is not replaced again while the same writer waits.
engine_decision replace_once_per_request() {
  if (request_scope* scope = request_scope::current()) {
    if (scope->engine_replaced()) {
      detail::print_line("[YanlanAPI] 引擎无响应，本次请求已重启过一次，不再重启");
      return engine_decision::give_up;
    }
    scope->note_engine_replaced();
  }
  return engine_decision::replace;
}

// An engine this service started is still running without answering yet.
// Never waits for the start lock: while it is taken a start is under way.
bool own_engine_loading() {
  engine_state& state = the_engine();
  if (state.attempts.load() > 0) return true;
  std::unique_lock<std::timed_mutex> lock(state.start_lock, std::try_to_lock);
  return !lock.owns_lock() || (state.own && platform::is_running(state.own->proc));
}

// Our engine answered once since its launch and does not answer now.
bool own_engine_silent() {
  engine_state& state = the_engine();
  std::unique_lock<std::timed_mutex> lock(state.start_lock, std::try_to_lock);
  if (!lock.owns_lock() || !state.own || !platform::is_running(state.own->proc)) return false;
  const health_record h = last_health();
  return h.last_answer && *h.last_answer >= state.own->launched && h.silent_since;
}

// One health check at a time beside the status reads, so the next read
// sees what the engine answers now.
void check_health_in_background() {
  engine_state& state = the_engine();
  if (state.status_check_running.exchange(true)) return;
  try {
    std::thread([] {
      (void)is_running();
      the_engine().status_check_running.store(false);
    }).detach();
  } catch (const std::exception&) {
    state.status_check_running.store(false);  // no thread to be had: the next read asks again
  }
}

}  // namespace

engine_decision wait_for_own_engine(double timeout) {
  engine_state& state = the_engine();
  if (!state.own) return engine_decision::launch;
  const bool gpu_loading = state.own->ngl != 0 && !own_engine_answered();
  const double gpu_left = std::min(timeout, GPU_WAIT_S) - seconds_since(state.own->launched);
  if (!platform::is_running(state.own->proc)) {
    // Whoever comes first after a death by a fault signal sets the CPU
    // variant aside, so the next launch goes without it.
    if (const std::optional<int> status = platform::wait_process(state.own->proc, 0.2))
      set_aside_faulting_variant(*state.own, *status);
    return gpu_loading ? engine_decision::fall_back : engine_decision::launch;
  }
  if (own_engine_hung(timeout)) return replace_once_per_request();
  if (gpu_loading && gpu_left <= 0) return engine_decision::fall_back;
  detail::print_line("[YanlanAPI] 引擎仍在加载，等待其就绪...");
  const steady::time_point start = steady::now();
  const double wait = gpu_loading ? gpu_left : timeout;
  while (seconds_since(start) < wait) {
    if (is_running()) return engine_decision::adopt;
    if (!platform::is_running(state.own->proc)) {
      if (gpu_loading) return engine_decision::fall_back;
      detail::print_line("[YanlanAPI] 加载中的引擎已退出，重新启动");
      return engine_decision::launch;
    }
    if (own_engine_hung(timeout)) return replace_once_per_request();
    if (!pause_in_wait()) return engine_decision::give_up;
  }
  if (gpu_loading) return engine_decision::fall_back;
  if (own_engine_hung(timeout)) return replace_once_per_request();
  detail::print_line("[YanlanAPI] 启动超时");
  return engine_decision::give_up;
}

engine_decision after_lost_connection(std::int64_t launched) {
  engine_state& state = the_engine();
  if (state.own_launched_at.load() != launched)
    return is_running() ? engine_decision::keep : engine_decision::give_up;
  if (!state.own) return engine_decision::give_up;
  // The connection closes as the process ends: its exit status follows
  // within moments, later on a busy machine or while a core file is
  // written. One that still answers did not die.
  std::optional<int> status = platform::wait_process(state.own->proc, 1);
  if (!status && !is_running()) status = platform::wait_process(state.own->proc, 15);
  if (!status || !set_aside_faulting_variant(*state.own, *status)) return engine_decision::give_up;
  return engine_decision::launch;
}

bool own_gpu_engine_loading() {
  const std::optional<own_engine>& own = the_engine().own;
  return own && own->ngl != 0 && platform::is_running(own->proc) && !own_engine_answered();
}

bool thread_restart_in_view() {
  const std::optional<own_engine>& own = the_engine().own;
  if (!own || own->ngl != 0 || !platform::is_running(own->proc)) return false;
  if (!watch_restart_ready()) return false;
  // The load sample is taken beside the work: without a fresh one the
  // restart waits for a later call, this one does not wait for it.
  return recent_busy_other_cores().has_value();
}

std::optional<thread_watch::plan> thread_restart_plan(double timeout) {
  const engine_state& state = the_engine();
  const auto drained_by = steady::now() + std::chrono::duration<double>(std::min(timeout, DRAIN_WAIT_S));
  while (state.calls_running.load() > 0) {
    if (steady::now() >= drained_by || request_left_the_wait()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::optional<double> busy = recent_busy_other_cores();
  if (!busy) return std::nullopt;
  return watch_restart_due(state.calls_running.load() > 0, false, *busy);
}

bool engine_start_pending() { return engine_start_pending(is_running()); }

bool engine_start_pending(bool engine_answers) {
  return !the_engine().start_thread_done.load() || (own_engine_loading() && !engine_answers);
}

std::string engine_state_text() {
  const engine_manager& m = get_engine_manager();
  if (!m.yanlan_exe || !detail::path_exists(*m.yanlan_exe)) {
    // Where the writer puts it: YanlanAPI_cpu/ in the product directory,
    // beside engine/ (the service lives in engine/scrivd/).
    const std::string product = std::filesystem::path(m.root).parent_path().string();
    return "未找到推理引擎：请把 llama.cpp 服务程序（llama-server）以 YanlanAPI.exe 为名放进 " +
           platform::home_relative(detail::join_path(product, "YanlanAPI_cpu")) +
           "（有 NVIDIA 显卡与 CUDA 版本时放进 YanlanAPI）";
  }
  if (!m.yanlan_model || !detail::path_exists(*m.yanlan_model))
    return "未找到模型：请把 GGUF 模型以 Yanlan.lmke 为名（或加密模型 Yanlan.enc，口令设在 "
           "YANLAN_ENCRYPT_PASSWORD）放进 " +
           platform::home_relative(m.yanlan_dir);
  const bool loading = own_engine_loading();
  if (std::string why = start_failure(); !why.empty() && !loading) return why;
  if (std::string trouble = engine_trouble(); !trouble.empty())
    return trouble + (loading ? "；新的推理引擎正在加载模型，请稍后再试" : "") + "；详见 " +
           shown_engine_log();
  if (is_running())
    return "推理引擎没有返回任何改写结果（详见 " + shown_engine_log() + "）";
  if (own_engine_silent())
    return "推理引擎已停止响应（进程仍在运行），服务会结束并重新启动它，请稍后再试；详见 " +
           shown_engine_log();
  if (loading) return "推理引擎仍在加载模型，请稍后再试";
  return "推理引擎未能启动，详见 " + shown_engine_log();
}

bool engine_generating() { return the_engine().calls_running.load() > 0; }

engine_status engine_status_now() {
  engine_status st;
  // Never waits on the engine: a stopped engine holds a health check for
  // its whole 3 s, and with it every poll of the page. The state is what
  // the last health check saw (a generation's or the one started here).
  // Every field from one look: an engine counts as loaded only when it
  // answers and is ours, and a loaded engine is never also "waiting".
  check_health_in_background();
  const health_record h = last_health();
  const bool answers = the_engine().ready.load() && h.last_answer && !h.silent_since &&
                       known_port_holder() == port_holder::ours;
  st.model_loaded = answers;
  st.waiting = !answers && engine_start_pending(false);
  st.generating = answers && engine_generating();
  st.mode = engine_mode();
  return st;
}

}  // namespace scriv::inference
