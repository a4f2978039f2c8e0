#include "launcher/service_control.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/directory_lock.h"
#include "platform/http_client.h"
#include "platform/process_record.h"
#include "platform/process_watch.h"
#include "text/json.h"

namespace scriv::launcher {
namespace {

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

constexpr double GRACE_S = 3;  // from SIGTERM to SIGKILL

// This product's engine program: the only program a recorded engine line
// may name for it to be ended.
bool is_engine_program(const std::string& program) {
  return std::filesystem::path(program).filename() == "YanlanAPI.exe";
}

// Ends the process groups of `services`, each with every process group its
// processes started, and the groups `groups`; waits up to GRACE_S for them
// and kills what is left. `own_child`, one of `services`, is reaped.
void end_processes(const std::vector<int>& services, std::vector<int> groups,
                   const std::optional<platform::child_process>& own_child) {
  using platform::group_signal;
  const int own_group = platform::own_process_group();
  // Frozen, a service cannot start another engine between the look at its
  // descendants and its end (one started then would outlive it).
  for (int s : services) platform::signal_process_group(s, group_signal::stop);
  for (int s : services) {
    std::vector<int> started = platform::process_groups_started_by(s);
    groups.insert(groups.end(), started.begin(), started.end());
  }
  for (int s : services)
    if (!own_child || s != own_child->pid) groups.push_back(s);
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  groups.erase(std::remove_if(groups.begin(), groups.end(), [&](int g) { return g <= 1 || g == own_group; }),
               groups.end());
  for (int g : groups) platform::signal_process_group(g, group_signal::terminate);
  for (int s : services) {
    platform::signal_process_group(s, group_signal::terminate);
    platform::signal_process_group(s, group_signal::resume);
  }
  if (own_child) platform::terminate_process(*own_child, GRACE_S);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(GRACE_S);
  for (int g : groups) {
    while (platform::process_group_alive(g) && std::chrono::steady_clock::now() < deadline) sleep_seconds(0.05);
    if (platform::process_group_alive(g)) platform::signal_process_group(g, group_signal::kill);
  }
}

// The recorded engines that are still those very processes. The service
// recorded the program it launched (this product's engine program); what the
// process runs now may differ (a wrapper script's interpreter, or the engine
// the script went on to exec), and the same id, group and start time already
// prove it is the process our service started.
std::vector<int> live_recorded_engines(const std::vector<platform::recorded_process>& record) {
  std::vector<int> out;
  for (const auto& r : record)
    if (r.kind == "engine" && is_engine_program(r.program) && platform::still_that_process(r))
      out.push_back(r.id.pgid);
  return out;
}

// The body of the service's 200 reply on its status route; nothing when no
// such reply comes within one poll's time-out.
std::optional<std::string> status_reply_body(const engine_options& options) {
  platform::http_request req;
  req.url = options.url + "/api/status";
  req.connect_timeout_s = options.poll_timeout_s;
  req.idle_timeout_s = options.poll_timeout_s;
  auto resp = platform::http_send(req);
  if (!resp.replied() || resp.status != 200) return std::nullopt;
  return std::move(resp.body);
}

// The host and port of "http://HOST:PORT" (port 80 without one).
std::pair<std::string, int> host_and_port(const std::string& url) {
  std::string rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string::npos) rest.erase(0, scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos) return {rest, 80};
  return {rest.substr(0, colon), std::atoi(rest.c_str() + colon + 1)};
}

// Said when a program that is not our service answers on the service's
// port: the window would show its page and hand it the file calls.
std::string stranger_text(const std::string& url) {
  const auto [host, port] = host_and_port(url);
  const std::string where = host + ":" + std::to_string(port);
  return "⚠️ 端口 " + std::to_string(port) + "（" + where +
         "）已被其他程序占用，它不是砚澜的本地服务；请关闭占用该端口的程序后重新打开砚澜";
}

}  // namespace

Engine::Engine(engine_options options) : options_(std::move(options)) {}

std::optional<platform::child_process> Engine::srv_proc() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return srv_proc_;
}

std::filesystem::path Engine::engine_dir() const { return options_.base / "engine"; }
std::filesystem::path Engine::service_executable() const { return engine_dir() / "scrivd" / "scrivd"; }
std::filesystem::path Engine::log_path() const { return engine_dir() / "scrivd.log"; }
std::filesystem::path Engine::record_path() const { return engine_dir() / "launcher.pids"; }

bool Engine::claim_record() {
  auto closing = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  };
  if (closing()) throw std::runtime_error("launcher is closing");
  platform::directory_lock lock(engine_dir());
  const int self = platform::own_process_id();
  for (const auto& r : platform::read_process_record(record_path().string())) {
    // A launcher line naming this very process is one of our own earlier
    // engine controls (tests make several in one process), not a rival.
    if (r.kind == "launcher" && r.pid != self && platform::still_the_recorded_process(r)) return false;
  }
  end_leftovers();
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopped_) throw std::runtime_error("launcher is closing");
  (void)platform::write_file_atomically(
      record_path(), platform::process_record_line("launcher", self, platform::executable_of(self)));
  owns_record_ = true;
  return true;
}

void Engine::end_leftovers() {
  const std::string service =
      std::filesystem::absolute(service_executable()).lexically_normal().string();
  const auto record = platform::read_process_record(record_path().string());
  std::vector<int> services;
  std::vector<int> engines = live_recorded_engines(record);
  for (const auto& r : record) {
    if (r.kind == "launcher" || r.kind == "engine" || !platform::still_the_recorded_process(r)) continue;
    // A service line, or a line of an older launcher: the service, or a
    // process group that the service had started.
    if (r.kind == "service" || r.program == service)
      services.push_back(r.id.pgid);
    else
      engines.push_back(r.id.pgid);
  }
  end_processes(services, engines, std::nullopt);
  std::error_code ec;
  std::filesystem::remove(record_path(), ec);
}

bool Engine::prepare(const status_callback& status_cb) {
  auto report = [&](const std::string& m) {
    try {
      if (status_cb) status_cb(m);
    } catch (...) {
      // A status the window cannot show does not stop the preparation.
    }
  };
  try {
    // While the launcher that started the running service still runs, its
    // service is used as it is: ending it would cut off that launcher's work.
    if (!claim_record()) {
      report("已有启动器在运行，直接使用其本地服务");
    } else {
      std::optional<provision_config> config = options_.provisioning;
      if (!config) {
        platform::status failure;
        config = provision_config_from_settings(options_.base, &failure);
        if (!config) {
          report(failure_text(failure.message()));
          return false;
        }
      }
      if (!provision_engine_dir(*config, report)) return false;
      report("启动本地服务...");
      _start_server();
    }
    for (int i = 0; i < options_.polls; ++i) {
      if (_is_ready()) {
        if (!service_is_ours()) {
          report(stranger_text(options_.url));
          return false;
        }
        // The service answers; the engine and its model may still be
        // loading, or missing: say only what is ready.
        report("✅ 本地服务就绪");
        report(engine_status_text());
        return true;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return false;  // the launcher is ending: nobody waits for the answer
      }
      sleep_seconds(options_.poll_wait_s);
    }
    report("⚠️ 服务启动超时");
    return false;
  } catch (const std::exception& e) {
    report(failure_text(e.what()));
    return false;
  }
}

void Engine::_start_server() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) throw std::runtime_error("launcher is closing");
  platform::status failure;
  const std::string record = std::filesystem::absolute(record_path()).lexically_normal().string();
  // The service adds each engine it starts to the record, the moment it
  // starts it.
  auto child = platform::start_process({service_executable().string()}, engine_dir().string(),
                                       log_path().string(), &failure,
                                       {std::string(platform::PROCESS_RECORD_ENV) + "=" + record});
  if (!child) throw std::runtime_error(failure.message());
  srv_proc_ = *child;
  platform::append_process_record(
      record, "service", child->pid,
      std::filesystem::absolute(service_executable()).lexically_normal().string());
}

std::string Engine::engine_status_text() {
  std::optional<text::json> status;
  if (const auto body = status_reply_body(options_)) status = text::parse_json(*body);
  if (!status || !status->is_object()) return "⚠️ 无法读取引擎状态";
  auto flag = [&](const char* name) {
    auto it = status->find(name);
    return it != status->end() && text::is_truthy(*it);
  };
  if (flag("isModelLoaded")) return ENGINE_LOADED_TEXT;
  if (flag("engineWaiting")) return "⏳ 引擎正在加载模型，加载完成后才能改写";
  // The service says which of the two is missing when it knows.
  const auto missing = status->find("engineMissing");
  const std::string which = missing != status->end() && missing->is_string() ? missing->get<std::string>() : "";
  if (which == "engine")
    return "⚠️ 引擎未运行：未找到推理引擎 YanlanAPI.exe（详见 engine/scrivd.log），现在还不能改写";
  if (which == "model")
    return "⚠️ 引擎未运行：未找到模型 Yanlan.lmke 或 Yanlan.enc（详见 engine/scrivd.log），现在还不能改写";
  return "⚠️ 引擎未运行：推理引擎没有启动（详见 engine/scrivd.log），现在还不能改写";
}

bool Engine::_is_ready() { return status_reply_body(options_).has_value(); }

bool Engine::is_our_service(int pid) const {
  if (pid <= 0) return false;
  if (const auto child = srv_proc(); child && child->pid == pid) return true;
  const std::string service = std::filesystem::absolute(service_executable()).lexically_normal().string();
  for (const auto& r : platform::read_process_record(record_path().string()))
    if (r.pid == pid && (r.kind == "service" || r.program == service) && platform::still_the_recorded_process(r))
      return true;
  return platform::runs_program(pid, service);
}

bool Engine::service_is_ours() const {
  if (options_.listener_check) return options_.listener_check();
  const auto [host, port] = host_and_port(options_.url);
  const std::optional<unsigned long> socket = platform::listening_socket(host, port);
  if (!socket) return false;
  // The usual case, without a look through every process.
  if (const auto child = srv_proc(); child && platform::holds_socket(child->pid, *socket)) return true;
  for (int pid : platform::socket_holders(*socket))
    if (is_our_service(pid)) return true;
  return false;
}

void Engine::stop() {
  // Once: a signal and the end of `main` may both ask, and the second must
  // not return (and let the program end) while the first is still ending.
  std::call_once(stop_once_, [this] {
    try {
      std::optional<platform::child_process> child;
      bool owns_record = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        child = srv_proc_;
        owns_record = owns_record_;
      }
      if (!owns_record) return;  // another launcher's service, or none yet
      // Our service's engines, also one whose service has gone meanwhile.
      std::vector<int> engines = live_recorded_engines(platform::read_process_record(record_path().string()));
      std::vector<int> services;
      if (child) services.push_back(child->pid);
      end_processes(services, engines, child);
      std::error_code ec;
      std::filesystem::remove(record_path(), ec);
    } catch (...) {
      // Never throws: it runs on the end-signal thread and at the end of
      // `main`, and what it could not end is found by the next start.
    }
  });
}

}  // namespace scriv::launcher
