#include "inference/engine_launch.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "inference/console.h"
#include "inference/cpu_variants.h"
#include "inference/engine_address.h"
#include "inference/engine_dir.h"
#include "inference/engine_port_holder.h"
#include "inference/engine_process.h"
#include "inference/engine_start.h"
#include "inference/model_container.h"
#include "inference/sizing.h"
#include "inference/yanlan_client.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "text/utf8.h"

namespace scriv::inference {

namespace {

// The longest one start of the engine with a lone CPU variant may take (it
// only lists its devices).
constexpr double VARIANT_PROBE_WAIT_S = 30;
// More launches than a build has CPU variants: a guard, never reached.
constexpr int MAX_VARIANT_LAUNCHES = 32;

constexpr const char* FALLBACK_TEXT = "auto-fallback: GPU 模式启动失败，自动降级 CPU";

// Records a start that answered and prints its ready line.
engine_decision ready_after_launch(const char* mode, const char* line_pattern, double secs) {
  note_engine_answers();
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

// The slots and the thread count of one launch, said in the mode line.
struct launch_size {
  int slots = 0;
  std::optional<int> cpu_threads;  // none for a GPU engine
};

// The size of a launch with `ngl` layers on the GPU; a CPU launch takes
// `cpu_threads`, or decides its count now.
launch_size size_the_launch(int ngl, std::optional<int> cpu_threads) {
  launch_size size;
  char line[256];
  std::string threads_why;
  if (ngl != 0) {
    size.slots = _gpu_parallel_slots();
    std::snprintf(line, sizeof line, "[YanlanAPI] 推理模式: GPU(CUDA) + 并发x%d（按显存自适应）",
                  size.slots);
  } else {
    size.slots = _cpu_parallel_slots();
    const int threads = cpu_threads ? *cpu_threads : start_threads(&threads_why);
    size.cpu_threads = threads;
    std::snprintf(line, sizeof line,
                  "[YanlanAPI] 推理模式: CPU + 并发x%d + 线程%d（内存/核心自适应）", size.slots,
                  threads);
  }
  detail::print_line(line);
  if (!threads_why.empty() && threads_why != "核心规则")
    detail::print_line("[YanlanAPI] 线程数 " + std::to_string(*size.cpu_threads) + "（" + threads_why + "）");
  return size;
}

// How the wait for one launched engine ended.
struct launch_wait {
  std::optional<double> secs;  // it answered after that long
  bool again = false;          // it died of its CPU variant, set aside now: launch once more
};

// Waits up to `wait_secs` for our engine just launched (`proc`) to answer.
// An engine that ends while it loads is seen at once, not when the wait runs
// out, and named with what it left in its log, unless it died of its CPU
// variant and `may_launch_again`.
launch_wait wait_for_launch(const platform::child_process& proc, double wait_secs,
                            bool may_launch_again, std::string* exited) {
  own_engine& own = *the_engine().own;
  auto elapsed = [&] { return seconds_since(own.launched); };
  auto note_variant = [&] {
    if (own.cpu_variant.empty()) own.cpu_variant = mapped_cpu_variant(proc.pid, own.exe).value_or("");
  };
  while (elapsed() < wait_secs) {
    note_variant();
    if (is_running()) {
      note_variant();
      return {elapsed(), false};
    }
    if (!platform::is_running(proc)) {
      const std::optional<int> status = platform::wait_process(proc, 1);
      if (status && may_launch_again && set_aside_faulting_variant(own, *status)) return {std::nullopt, true};
      const std::string how = ended_engine_text(status, own.log_path);
      detail::print_line("[YanlanAPI] 推理引擎在加载模型时退出（" + how + "）");
      if (exited) *exited = how;
      return {};
    }
    if (!pause_in_wait()) return {};
  }
  return {};
}

// The model the engine is to load, the plain copy of a container: no value
// (said in a line, or in the writer's words) when the engine or the model
// is missing or the container cannot be opened.
std::optional<std::string> model_to_load(const engine_manager& m) {
  if (!m.yanlan_exe || !detail::path_exists(*m.yanlan_exe)) {
    detail::print_line("[YanlanAPI] 未找到 " +
                       m.yanlan_exe.value_or(detail::join_path(m.yanlan_dir, "YanlanAPI.exe")));
    return std::nullopt;
  }
  if (!m.yanlan_model || !detail::path_exists(*m.yanlan_model)) {
    detail::print_line("[YanlanAPI] 未找到模型 " +
                       m.yanlan_model.value_or(detail::join_path(m.yanlan_dir, "Yanlan.enc")));
    return std::nullopt;
  }
  const std::string& model = *m.yanlan_model;
  if (!_is_encrypted_model(model)) return model;
  detail::print_line("[YanlanAPI] 检测到加密模型，解密中...");
  std::string cause;
  std::optional<std::string> plain = _decrypt_model(model, m.encrypt_password, &cause);
  if (!plain || plain->empty()) {
    note_start_failure("无法打开加密模型 " + model + "：" +
                       (cause.empty() ? std::string("解密失败") : cause) + "，推理引擎未启动");
    return std::nullopt;
  }
  return plain;
}

}  // namespace

std::string shown_engine_log() {
  return platform::home_relative(detail::join_path(get_engine_manager().yanlan_dir, "engine.log"));
}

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
                                       std::string* not_started, std::optional<int> cpu_threads,
                                       std::string* exited) {
  engine_state& state = the_engine();
  const engine_manager& m = get_engine_manager();
  const launch_size size = size_the_launch(ngl, cpu_threads);
  // A GPU engine is given no thread count.
  const std::vector<std::string> argv =
      engine_command_line(exe, model, ngl, size.slots, size.cpu_threads.value_or(0));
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
    state.own = own_engine{*proc, steady::now(), ngl, size.cpu_threads, exe, model, log_path, log_from};
    forget_port_holder();  // the new engine's hold on the port is looked at once
    if (size.cpu_threads)
      watch_engine_started(*size.cpu_threads);
    else
      watch_gpu_engine_started();
    state.own_launched_at.store(ticks_now());
    const launch_wait waited = wait_for_launch(*proc, wait_secs, launch < MAX_VARIANT_LAUNCHES, exited);
    if (!waited.again) return waited.secs;
  }
}

std::string _engine_log_file() {
  std::string path = detail::join_path(get_engine_manager().yanlan_dir, "engine.log");
  return platform::can_append_to(path) ? path : "";
}

engine_decision start_attempt(double timeout) {
  const engine_manager& m = get_engine_manager();
  const std::optional<std::string> found = model_to_load(m);
  if (!found) return engine_decision::give_up;
  const std::string& model = *found;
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
        return ready_after_launch("GPU", "[YanlanAPI] 就绪，模型加载耗时 %.1fs (GPU)", *secs);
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
    if (auto secs = _launch_and_wait(0, timeout, exe, model, log_path, &not_started,
                                     THREADS_DECIDED_AT_LAUNCH, &exited))
      return ready_after_launch("CPU", "[YanlanAPI] 就绪，模型加载耗时 %.1fs", *secs);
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

engine_decision gpu_fallback(double timeout) {
  const own_engine gpu = *the_engine().own;
  detail::print_line("[YanlanAPI] GPU 模式启动失败/超时，自动降级 CPU（写 nogpu.txt）");
  platform::kill_process(gpu.proc);
  write_nogpu_markers(FALLBACK_TEXT);
  std::string exited;
  if (auto secs = _launch_and_wait(0, timeout, gpu.exe, gpu.model, gpu.log_path, nullptr,
                                   THREADS_DECIDED_AT_LAUNCH, &exited))
    return ready_after_launch("CPU", "[YanlanAPI] 就绪，模型加载耗时 %.1fs (CPU降级)", *secs);
  if (!exited.empty()) {
    note_start_failure(exited_text(exited));
    return engine_decision::give_up;
  }
  if (request_left_the_wait()) return engine_decision::give_up;
  detail::print_line("[YanlanAPI] CPU 降级也启动超时");
  return engine_decision::give_up;
}

void restart_with_threads(const thread_watch::plan& plan, double timeout) {
  const own_engine old = *the_engine().own;
  detail::print_line("[YanlanAPI] 引擎线程数 " + std::to_string(old.cpu_threads.value_or(0)) + " → " +
                     std::to_string(plan.threads) + "（" + plan.why + "），在请求之间重启引擎");
  end_own_engine();
  std::string exited;
  if (auto secs = _launch_and_wait(0, timeout, old.exe, old.model, old.log_path, nullptr,
                                   plan.threads, &exited)) {
    ready_after_launch("CPU", "[YanlanAPI] 就绪，模型加载耗时 %.1fs", *secs);
    return;
  }
  if (!exited.empty()) note_start_failure(exited_text(exited));
}

void end_own_engine() {
  engine_state& state = the_engine();
  platform::kill_process(state.own->proc);
  platform::wait_process(state.own->proc, 5);
  state.own.reset();
  state.own_launched_at.store(0);
}

}  // namespace scriv::inference
