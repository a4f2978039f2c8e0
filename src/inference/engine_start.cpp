#include "inference/engine_start.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "inference/completion.h"
#include "inference/console.h"
#include "inference/cpu_variants.h"
#include "inference/engine_address.h"
#include "inference/engine_dir.h"
#include "inference/engine_process.h"
#include "inference/model_container.h"
#include "inference/sizing.h"
#include "inference/testing.h"
#include "inference/thread_watch.h"
#include "inference/yanlan_client.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/process_record.h"
#include "platform/process_watch.h"
#include "text/utf8.h"

namespace scriv::inference {

namespace {

// The engine process most recently started by this service, when, and how:
// a GPU engine that never answered goes to the CPU fall-back 45 s after its
// launch, whichever request waits for it then.
struct own_engine {
  platform::child_process proc;
  std::chrono::steady_clock::time_point launched;
  int ngl = 0;
  int threads = 0;  // a CPU engine's thread count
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
  std::timed_mutex start_lock;     // at most one start attempt at a time
  std::optional<own_engine> own;   // under start_lock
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

engine_state& the_engine() {
  static engine_state state;
  return state;
}

std::int64_t ticks_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Our engine answers its health checks but let a completion go silent since
// its launch: it hangs all the same.
bool own_completions_hung() {
  const std::int64_t launched = the_engine().own_launched_at.load();
  return launched != 0 && the_engine().silent_completion_at.load() >= launched;
}

constexpr double DEFAULT_START_TIMEOUT_S = 120;

void note_start_failure(std::string text) { the_engine().start_failure.set(std::move(text)); }
std::string start_failure() { return the_engine().start_failure.get(); }

void note_engine_trouble(std::string text) { the_engine().trouble.set(std::move(text)); }
std::string engine_trouble() { return the_engine().trouble.get(); }

constexpr double GPU_WAIT_S = 45;  // the longest wait for a GPU engine
// The longest a restart between calls holds new calls back while it waits
// for those under way to end.
constexpr double DRAIN_WAIT_S = 120;
// The longest one start of the engine with a lone CPU variant may take (it
// only lists its devices).
constexpr double VARIANT_PROBE_WAIT_S = 30;
// More launches than a build has CPU variants: a guard, never reached.
constexpr int MAX_VARIANT_LAUNCHES = 32;

constexpr const char* FALLBACK_TEXT = "auto-fallback: GPU 模式启动失败，自动降级 CPU";
constexpr const char* CRASH_TEXT = "auto-fallback: GPU 运行时 CUDA 崩溃，锁死 CPU 推理";

using steady = std::chrono::steady_clock;

// How often a start wait asks whether its request still wants the engine.
constexpr auto STOP_TEST_PERIOD = std::chrono::seconds(1);

// Seconds an end-to-end test sets in the environment variable `name`; -1
// when it is unset or no number.
double test_seconds(const char* name) {
  const std::optional<std::string> v = platform::get_env(name);
  if (!v) return -1.0;
  try {
    return std::stod(*v);
  } catch (const std::exception&) {
    return -1.0;
  }
}

// The longest start wait: the caller's, capped by SCRIV_TEST_START_TIMEOUT
// when an end-to-end test sets it (read once).
double start_timeout(double requested) {
  static const double cap = test_seconds("SCRIV_TEST_START_TIMEOUT");
  return cap > 0 ? std::min(requested, cap) : requested;
}

// The calling thread's request no longer wants the engine: it was stopped,
// or another thread of it has given up on the engine already.
bool request_left_the_wait() {
  if (request_stopped()) return true;
  const request_scope* scope = request_scope::current();
  return scope != nullptr && scope->engine_given_up();
}

// One second of a start wait: false (at once) when the request no longer
// wants the engine, else true after the pause.
bool pause_in_wait() {
  if (request_left_the_wait()) return false;
  std::this_thread::sleep_for(STOP_TEST_PERIOD);
  return !request_left_the_wait();
}

// Gives an engine that answers the mode it runs in: one we started with
// "-ngl 0" is a CPU engine whatever the GPU decision says by now; only an
// engine of unknown start (adopted) takes the decision's prediction. The
// running engine itself is left as it was started.
void relabel() {
  if (engine_mode() != "CPU") return;
  if (const std::optional<int> layers = running_engine_layers(); layers && *layers == 0) return;
  if (_detect_gpu()) set_engine_mode("GPU");
}

// An engine answers: the service has one.
void engine_answers() {
  the_engine().ready.store(true);
  note_start_failure("");
}

bool same_file_path(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const auto ca = std::filesystem::weakly_canonical(a, ea);
  const auto cb = std::filesystem::weakly_canonical(b, eb);
  return (!ea && !eb) ? ca == cb : a == b;
}

// The engine of an earlier run of the service that listens on the engine
// port, as the launcher's process record holds it: still that very process
// (pid and start time), still running the recorded program, and that
// program our engine executable. Its pid; nothing when there is none.
std::optional<int> recorded_engine_listening(unsigned long socket) {
  const std::optional<std::string> file = platform::get_env(platform::PROCESS_RECORD_ENV);
  if (!file || file->empty()) return std::nullopt;
  const engine_manager& m = get_engine_manager();
  if (!m.yanlan_exe) return std::nullopt;
  for (const platform::recorded_process& r : platform::read_process_record(*file)) {
    if (r.kind != "engine" || !same_file_path(r.program, *m.yanlan_exe)) continue;
    if (platform::still_the_recorded_process(r) && platform::holds_socket(r.pid, socket)) return r.pid;
  }
  return std::nullopt;
}

void remember_port_holder(int pid) {
  engine_state& state = the_engine();
  const std::optional<platform::process_identity> id = platform::identity_of(pid);
  std::lock_guard<std::mutex> lock(state.holder_mu);
  if (id) state.holder.emplace(pid, id->start_ticks);
  else state.holder.reset();
}

void forget_port_holder() {
  std::lock_guard<std::mutex> lock(the_engine().holder_mu);
  the_engine().holder.reset();
}

// The remembered holder still runs (same pid and start time, no zombie).
bool port_holder_still_runs() {
  engine_state& state = the_engine();
  std::lock_guard<std::mutex> lock(state.holder_mu);
  if (!state.holder) return false;
  const std::optional<platform::process_identity> id = platform::identity_of(state.holder->first);
  if (id && id->start_ticks == state.holder->second) return true;
  state.holder.reset();
  return false;
}

// Whatever answers on the engine port gets the writer's articles only when
// it is an engine this product started and holds the port: the one this
// service launched, or one the launcher's process record names. A program
// whose "/props" names our model path may be anyone's and is refused.
// Nobody listens any more when the engine went away since it answered:
// that is no stranger (its call fails as a refused one). Reads the socket
// table now.
enum class port_holder { ours, stranger, nobody };
port_holder engine_port_holder() {
  const std::optional<unsigned long> socket = platform::listening_socket(YANLAN_HOST, YANLAN_PORT);
  if (!socket) return port_holder::nobody;
  std::optional<int> holder;
  if (const std::optional<int> pid = running_engine_pid(); pid && platform::holds_socket(*pid, *socket))
    holder = pid;
  else
    holder = recorded_engine_listening(*socket);
  if (!holder) return port_holder::stranger;
  remember_port_holder(*holder);
  return port_holder::ours;
}

// `engine_port_holder`, without reading the socket table while the engine
// found holding the port still runs.
port_holder known_port_holder() {
  return port_holder_still_runs() ? port_holder::ours : engine_port_holder();
}

}  // namespace

void note_engine_call_failed() { forget_port_holder(); }

namespace {

// Something answers on the engine port that is not our engine: refused.
bool refuse_stranger() {
  const std::string where = std::string(YANLAN_HOST) + ":" + std::to_string(YANLAN_PORT);
  detail::print_line("[YanlanAPI] " + where + " 上的程序不是本产品的推理引擎，不使用它");
  note_start_failure("端口 " + std::to_string(YANLAN_PORT) + "（" + where +
                     "）已被其他程序占用，它不是砚澜的推理引擎；请关闭占用该端口的程序后重试");
  return false;
}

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

// Records a start that answered and prints its ready line.
engine_decision started(const char* mode, const char* line_pattern, double secs) {
  engine_answers();
  set_engine_mode(mode);
  char buf[256];
  std::snprintf(buf, sizeof buf, line_pattern, secs);
  detail::print_line(buf);
  return engine_decision::keep;
}

// The writer's text for an engine file that could not be run.
std::string cannot_run_text(const std::string& exe, const std::string& why) {
  return "推理引擎无法运行：" + platform::home_relative(exe) + "（" + why + "）";
}

// The engine's log as the writer's messages name it (~/… below the home).
std::string shown_engine_log() {
  return platform::home_relative(detail::join_path(get_engine_manager().yanlan_dir, "engine.log"));
}

// The writer's text for an engine that ended while it loaded.
std::string exited_text(const std::string& how) {
  return "推理引擎在加载模型时退出（" + how + "），详见 " + shown_engine_log();
}

// Our engine died of a fault signal and named no CPU variant: one that
// ends the engine in its own start dies before the engine can say which it
// took. Each variant is tried alone and those that die are set aside; true
// when one was. Caller holds the start lock.
bool set_aside_variants_dying_alone(const own_engine& e, const std::string& crash, const std::string& log) {
  const std::vector<dying_variant> dying = cpu_variants_dying_alone(e.exe, VARIANT_PROBE_WAIT_S);
  if (dying.empty()) {
    detail::print_line("[YanlanAPI] " + crash + "，engine.log 没有写明它载入的 CPU 变体，逐个单独试过也没有找到");
    note_engine_trouble(crash + "：这个推理引擎不能在这台机器上运行，请换用为通用 x86-64 编译的版本"
                        "（scripts/build-engine）；详见 " + log);
    return false;
  }
  std::string names;
  for (const dying_variant& d : dying) {
    const std::string name = std::filesystem::path(d.path).filename().string();
    const std::string how = fault_signal_name(d.status).value_or("崩溃");
    if (const platform::status moved = set_cpu_variant_aside(d.path); !moved.ok()) {
      detail::print_line("[YanlanAPI] " + crash + "，无法停用 CPU 变体 " + name + ": " + moved.message());
      note_engine_trouble(crash + "：CPU 变体 " + d.path + " 不能在这台机器上运行，也无法移走（" +
                          moved.message() + "），请删除该文件后重试");
      return false;
    }
    detail::print_line("[YanlanAPI] " + crash + "：CPU 变体 " + name + " 单独启动时就让引擎崩溃（" + how +
                       "），已移到 " + CPU_VARIANTS_OFF_DIR + "/，不用它重新启动引擎");
    names += (names.empty() ? "" : "、") + name;
  }
  note_engine_trouble(crash + "：已停用不适合这台机器的 CPU 变体 " + names + " 并重新启动引擎");
  return true;
}

// Our engine died of a fault signal (`status`, 128 + signal) before any
// completion of it was answered whole (a CPU engine), or of an illegal
// instruction at any time: the CPU variant it loaded cannot run on this
// processor, whatever its feature bits say. The variant is set aside, so
// the next launch loads the next best one; true when that was done.
// Otherwise the writer learns that this engine build does not run here.
// Caller holds the start lock; `e` is our engine.
bool set_aside_faulting_variant(own_engine& e, int status) {
  engine_state& state = the_engine();
  const std::optional<std::string> signal = fault_signal_name(status);
  if (!signal || e.fault_seen) return false;
  const bool answered_before = state.whole_completion_at.load() >= state.own_launched_at.load() &&
                               state.own_launched_at.load() != 0;
  // A GPU engine's other faults are the GPU's (its crash lock-out deals
  // with them), not its CPU variant's.
  if ((answered_before || e.ngl != 0) &&
      platform::fault_signal_of(status) != platform::fault_signal::illegal_instruction)
    return false;
  e.fault_seen = true;
  const std::string crash = "推理引擎在当前处理器上崩溃（" + *signal + "）";
  const std::string log = detail::join_path(get_engine_manager().yanlan_dir, "engine.log");
  // The engine does not log which variant it took unless asked: its memory
  // map said so while it ran; the log may, when it died before that was seen.
  std::optional<std::string> variant;
  if (!e.cpu_variant.empty() && detail::path_exists(e.cpu_variant)) variant = e.cpu_variant;
  if (!variant) variant = loaded_cpu_variant(e.log_path, e.log_from, e.exe);
  if (!variant) return set_aside_variants_dying_alone(e, crash, log);
  const std::string name = std::filesystem::path(*variant).filename().string();
  if (const platform::status moved = set_cpu_variant_aside(*variant); !moved.ok()) {
    detail::print_line("[YanlanAPI] " + crash + "，无法停用 CPU 变体 " + name + ": " + moved.message());
    note_engine_trouble(crash + "：它载入的 CPU 变体 " + *variant + " 不能在这台机器上运行，也无法移走（" +
                        moved.message() + "），请删除该文件后重试");
    return false;
  }
  detail::print_line("[YanlanAPI] " + crash + "：它载入的 CPU 变体 " + name +
                     " 不能在这台机器上运行，已移到 " + CPU_VARIANTS_OFF_DIR + "/，不用它重新启动引擎");
  note_engine_trouble(crash + "：已停用不适合这台机器的 CPU 变体 " + name + " 并重新启动引擎");
  return true;
}

// The GPU fall-back: our GPU engine did not answer in time. It is ended,
// the marker files keep later starts on the CPU, and a CPU engine is
// started with the full time-out. Caller holds the start lock; our engine
// is the GPU engine.
engine_decision gpu_fallback(double timeout) {
  const own_engine gpu = *the_engine().own;
  detail::print_line("[YanlanAPI] GPU 模式启动失败/超时，自动降级 CPU（写 nogpu.txt）");
  platform::kill_process(gpu.proc);
  write_nogpu_markers(FALLBACK_TEXT);
  std::string exited;
  if (auto secs = _launch_and_wait(0, timeout, gpu.exe, gpu.model, gpu.log_path, nullptr, 0, &exited))
    return started("CPU", "[YanlanAPI] 就绪，模型加载耗时 %.1fs (CPU降级)", *secs);
  if (!exited.empty()) {
    note_start_failure(exited_text(exited));
    return engine_decision::give_up;
  }
  if (request_left_the_wait()) return engine_decision::give_up;
  detail::print_line("[YanlanAPI] CPU 降级也启动超时");
  return engine_decision::give_up;
}

// One start of the engine from its files: keep when it answers, fall_back
// when a GPU engine did not answer in its time, else give_up with the cause
// printed or noted. Caller holds the start lock.
engine_decision start_attempt(double timeout) {
  const engine_manager& m = get_engine_manager();
  if (!m.yanlan_exe || !detail::path_exists(*m.yanlan_exe)) {
    detail::print_line("[YanlanAPI] 未找到 " +
                       m.yanlan_exe.value_or(detail::join_path(m.yanlan_dir, "YanlanAPI.exe")));
    return engine_decision::give_up;
  }
  if (!m.yanlan_model || !detail::path_exists(*m.yanlan_model)) {
    detail::print_line("[YanlanAPI] 未找到模型 " +
                       m.yanlan_model.value_or(detail::join_path(m.yanlan_dir, "Yanlan.enc")));
    return engine_decision::give_up;
  }
  std::string model = *m.yanlan_model;
  if (_is_encrypted_model(model)) {
    detail::print_line("[YanlanAPI] 检测到加密模型，解密中...");
    std::string cause;
    auto plain = _decrypt_model(model, m.encrypt_password, &cause);
    if (!plain || plain->empty()) {
      note_start_failure("无法打开加密模型 " + model + "：" +
                         (cause.empty() ? std::string("解密失败") : cause) + "，推理引擎未启动");
      return engine_decision::give_up;
    }
    model = *plain;
  }
  const std::string& exe = *m.yanlan_exe;
  detail::print_line("[YanlanAPI] 启动 " + exe + " (模型 " + model + ")...");
  try {
    std::string log_path = _engine_log_file();
    _ensure_auto_nogpu();
    int ngl = _gpu_layers();
    // A file that cannot be run says nothing about the GPU: no fall-back,
    // no marker file, and the writer learns what is wrong with the file.
    std::string not_started;
    if (ngl != 0) {
      if (auto secs = _launch_and_wait(ngl, std::min(timeout, GPU_WAIT_S), exe, model, log_path,
                                       &not_started))
        return started("GPU", "[YanlanAPI] 就绪，模型加载耗时 %.1fs (GPU)", *secs);
      if (!not_started.empty()) {
        note_start_failure(cannot_run_text(exe, not_started));
        return engine_decision::give_up;
      }
      // A request that stopped waiting says nothing about the GPU: the
      // engine loads on, and its wait is finished in the background.
      if (request_left_the_wait() && the_engine().own && platform::is_running(the_engine().own->proc))
        return engine_decision::give_up;
      return engine_decision::fall_back;
    }
    std::string exited;
    if (auto secs = _launch_and_wait(0, timeout, exe, model, log_path, &not_started, 0, &exited))
      return started("CPU", "[YanlanAPI] 就绪，模型加载耗时 %.1fs", *secs);
    if (!not_started.empty()) {
      note_start_failure(cannot_run_text(exe, not_started));
      return engine_decision::give_up;
    }
    if (!exited.empty()) {
      note_start_failure(exited_text(exited));
      return engine_decision::give_up;
    }
    if (!request_left_the_wait()) detail::print_line("[YanlanAPI] 启动超时");
    return engine_decision::give_up;
  } catch (const std::exception& e) {
    detail::print_line(std::string("[YanlanAPI] 启动失败: ") + e.what());
    return engine_decision::give_up;
  }
}

double seconds_since(steady::time_point t) {
  return std::chrono::duration<double>(steady::now() - t).count();
}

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

// Ends our engine (its whole process group) and waits until it is gone, so
// that the next engine can listen on the port. Caller holds the start lock.
void end_own_engine() {
  engine_state& state = the_engine();
  platform::kill_process(state.own->proc);
  platform::wait_process(state.own->proc, 5);
  state.own.reset();
  state.own_launched_at.store(0);
}

// Ends a hung engine of ours, saying why.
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

// An engine this service started that is still running is waited for (up to
// `timeout`) and adopted once it answers: a second engine on the same port
// could never listen, and ending a slow engine to start another would keep a
// slow machine from ever loading the model. Only when our engine has exited
// does a new attempt launch one. A GPU engine that never answered is given
// 45 s from its launch (the fall-back once they have passed, or once it
// exited), whoever waited for it first. Caller holds the start lock.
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
  auto start = steady::now();
  auto elapsed = [&] { return std::chrono::duration<double>(steady::now() - start).count(); };
  const double wait = gpu_loading ? gpu_left : timeout;
  while (elapsed() < wait) {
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

// Our engine that was loading answers: the service has it, in the mode it
// runs in. Caller holds the start lock.
engine_decision adopt_own_engine() {
  own_engine& own = *the_engine().own;
  engine_answers();
  relabel();
  if (own.cpu_variant.empty()) own.cpu_variant = mapped_cpu_variant(own.proc.pid, own.exe).value_or("");
  char buf[256];
  std::snprintf(buf, sizeof buf, "[YanlanAPI] 就绪，模型加载耗时 %.1fs", seconds_since(own.launched));
  detail::print_line(buf);
  return engine_decision::keep;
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

}  // namespace

namespace {

bool ensure_started_unscoped(double timeout);

// A completion lost its connection to our engine launched at `launched`
// (steady-clock ticks): launch again when it died of its CPU variant (set
// aside now); keep when another caller met the same death and has started
// the next engine, which answers; else give up. Caller holds the start lock.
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

// Caller holds the start lock: our GPU engine runs and has not answered yet.
bool own_gpu_engine_loading() {
  engine_state& state = the_engine();
  const health_record h = last_health();
  return state.own && state.own->ngl != 0 && platform::is_running(state.own->proc) &&
         !(h.last_answer && *h.last_answer >= state.own->launched);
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
    engine_answers();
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

namespace {

// A restart of our CPU engine with another thread count is in view and its
// time has come. Caller holds the start lock.
bool thread_restart_in_view() {
  const std::optional<own_engine>& own = the_engine().own;
  if (!own || own->ngl != 0 || !platform::is_running(own->proc)) return false;
  if (!watch_restart_ready()) return false;
  // The load sample is taken beside the work: without a fresh one the
  // restart waits for a later call, this one does not wait for it.
  return recent_busy_other_cores().has_value();
}

// Once the engine calls under way have ended (new ones are held back while
// `restarting` stands), the watch's plan: no value when they do not end in
// time, the request leaves, or the watch no longer asks for a restart.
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

// Our CPU engine is ended and started again with the plan's thread count.
// Caller holds the start lock.
void restart_with_threads(const thread_watch::plan& plan, double timeout) {
  const own_engine old = *the_engine().own;
  detail::print_line("[YanlanAPI] 引擎线程数 " + std::to_string(old.threads) + " → " +
                     std::to_string(plan.threads) + "（" + plan.why + "），在请求之间重启引擎");
  end_own_engine();
  std::string exited;
  if (auto secs = _launch_and_wait(0, timeout, old.exe, old.model, old.log_path, nullptr,
                                   plan.threads, &exited)) {
    started("CPU", "[YanlanAPI] 就绪，模型加载耗时 %.1fs", *secs);
    return;
  }
  if (!exited.empty()) note_start_failure(exited_text(exited));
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

bool engine_generating() { return the_engine().calls_running.load() > 0; }

namespace {

// The last lines an engine wrote to its log (at most `count`, each cut to
// 200 characters), joined by " | ".
std::string log_tail(const std::string& path, int count = 3) {
  if (path.empty()) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = std::max<std::streamoff>(0, size - 8192);
  in.seekg(from);
  std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  std::string cur;
  for (char c : tail) {
    if (c == '\n' || c == '\r') {
      if (!cur.empty()) lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  // The first line of a tail taken mid-file may begin mid-line.
  if (from > 0 && !lines.empty()) lines.erase(lines.begin());
  std::string out;
  const std::size_t first = lines.size() > static_cast<std::size_t>(count) ? lines.size() - count : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += text::first_code_points(text::to_utf8(text::from_utf8(lines[i])), 200);
  }
  return out;
}

// How an engine that ended while it loaded ended: its exit status (or the
// signal) and the last lines of its log.
std::string ended_engine_text(std::optional<int> status, const std::string& log_path) {
  std::string how = !status          ? "退出状态未知"
                    : *status >= 128 ? "被信号 " + std::to_string(*status - 128) + " 结束"
                                     : "退出状态 " + std::to_string(*status);
  if (const std::string tail = log_tail(log_path); !tail.empty())
    how += "；engine.log 最后几行：" + tail;
  return how;
}

// Why an engine file could not be started, in the writer's words.
std::string launch_failure_cause(const std::string& exe, const platform::status& failure) {
  std::error_code ec;
  if (!std::filesystem::exists(exe, ec)) return "文件不存在";
  if (!std::filesystem::is_regular_file(exe, ec)) return "不是可执行的程序文件";
  if (!platform::is_executable(exe)) return "文件没有执行权限，请执行 chmod +x " + exe;
  return "无法启动：" + failure.message();
}

}  // namespace

std::vector<std::string> engine_command_line(const std::string& exe, const std::string& model,
                                             int ngl, int slots, int threads) {
  std::vector<std::string> argv{exe,
                                "-m",
                                model,
                                "--host",
                                YANLAN_HOST,
                                "--port",
                                std::to_string(YANLAN_PORT),
                                "-c",
                                ngl != 0 ? "4096" : "8192",
                                "-ngl",
                                std::to_string(ngl),
                                "-np",
                                std::to_string(slots)};
  if (ngl == 0) {
    // Prompt processing gets the same cores as generation.
    for (const char* option : {"-t", "-tb"}) {
      argv.push_back(option);
      argv.push_back(std::to_string(threads));
    }
    // The engine reports its progress through a long prompt once per
    // logical batch: batches of one physical batch (512 tokens, what a CPU
    // engine computes at a time anyway) keep those reports well inside the
    // silence limit on a slow machine, where 2048 tokens can take minutes.
    argv.push_back("-b");
    argv.push_back("512");
  }
  // One cache shared by the slots, so a single request may use the whole
  // context (split per slot, a whole-article prompt would not fit).
  argv.push_back("--kv-unified");
  return argv;
}

std::optional<double> _launch_and_wait(int ngl, double wait_secs, const std::string& exe,
                                       const std::string& model, const std::string& log_path,
                                       std::string* not_started, int threads, std::string* exited) {
  const engine_manager& m = get_engine_manager();
  int slots = 0;
  char line[256];
  std::string threads_why;
  if (ngl != 0) {
    slots = _gpu_parallel_slots();
    threads = 0;
    std::snprintf(line, sizeof line, "[YanlanAPI] 推理模式: GPU(CUDA) + 并发x%d（按显存自适应）",
                  slots);
  } else {
    slots = _cpu_parallel_slots();
    if (threads <= 0) threads = start_threads(&threads_why);
    std::snprintf(line, sizeof line,
                  "[YanlanAPI] 推理模式: CPU + 并发x%d + 线程%d（内存/核心自适应）", slots,
                  threads);
  }
  detail::print_line(line);
  if (!threads_why.empty() && threads_why != "核心规则")
    detail::print_line("[YanlanAPI] 线程数 " + std::to_string(threads) + "（" + threads_why + "）");
  const std::vector<std::string> argv = engine_command_line(exe, model, ngl, slots, threads);
  // Variants set aside on another machine may run on this one.
  restore_cpu_variants_of_other_machines(exe);
  // Each launch that dies of a fault signal sets one CPU variant aside, so
  // there are at most as many launches as variants.
  for (int launch = 0;; ++launch) {
    platform::status failure;
    const std::uintmax_t log_from = file_size_now(log_path);
    auto proc = launch_engine(argv, m.yanlan_dir, log_path, &failure);
    if (!proc) {
      detail::print_line("[YanlanAPI] 启动失败: " + failure.message());
      if (not_started) *not_started = launch_failure_cause(exe, failure);
      return std::nullopt;
    }
    // Whether it ends by itself, is ended by the GPU fall-back or by someone
    // else, the engine is reaped: nothing else waits for it.
    platform::reap_when_ended(*proc);
    auto start = steady::now();
    the_engine().own = own_engine{*proc, start, ngl, threads, exe, model, log_path, log_from};
    forget_port_holder();  // the new engine's hold on the port is looked at once
    watch_engine_started(ngl == 0 ? threads : 0);
    the_engine().own_launched_at.store(ticks_now());
    auto elapsed = [&] { return std::chrono::duration<double>(steady::now() - start).count(); };
    bool again = false;
    auto note_variant = [&] {
      if (the_engine().own->cpu_variant.empty())
        the_engine().own->cpu_variant = mapped_cpu_variant(proc->pid, exe).value_or("");
    };
    while (!again && elapsed() < wait_secs) {
      note_variant();
      if (is_running()) {
        note_variant();
        return elapsed();
      }
      // An engine that ends while it loads is seen at once, not when the
      // wait runs out, and named with what it left in its log.
      if (!platform::is_running(*proc)) {
        const std::optional<int> status = platform::wait_process(*proc, 1);
        if (status && launch < MAX_VARIANT_LAUNCHES &&
            set_aside_faulting_variant(*the_engine().own, *status)) {
          again = true;
          break;
        }
        const std::string how = ended_engine_text(status, log_path);
        detail::print_line("[YanlanAPI] 推理引擎在加载模型时退出（" + how + "）");
        if (exited) *exited = how;
        return std::nullopt;
      }
      if (!pause_in_wait()) return std::nullopt;
    }
    if (!again) return std::nullopt;
  }
}

std::string _engine_log_file() {
  std::string path = detail::join_path(get_engine_manager().yanlan_dir, "engine.log");
  return platform::can_append_to(path) ? path : "";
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

namespace {

// An engine this service started is still running without answering yet.
// Never waits for the start lock: while it is taken a start is under way.
bool own_engine_loading() {
  engine_state& state = the_engine();
  if (state.attempts.load() > 0) return true;
  std::unique_lock<std::timed_mutex> lock(state.start_lock, std::try_to_lock);
  return !lock.owns_lock() || (state.own && platform::is_running(state.own->proc));
}

}  // namespace

bool engine_start_pending() { return engine_start_pending(is_running()); }

bool engine_start_pending(bool engine_answers) {
  return !the_engine().start_thread_done.load() || (own_engine_loading() && !engine_answers);
}

namespace {

// Our engine answered once since its launch and does not answer now.
bool own_engine_silent() {
  engine_state& state = the_engine();
  std::unique_lock<std::timed_mutex> lock(state.start_lock, std::try_to_lock);
  if (!lock.owns_lock() || !state.own || !platform::is_running(state.own->proc)) return false;
  const health_record h = last_health();
  return h.last_answer && *h.last_answer >= state.own->launched && h.silent_since;
}

}  // namespace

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

namespace {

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
