#include "launcher/service_control.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/http_client.h"
#include "text/utf8.h"

namespace scriv::launcher {
namespace {

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// One line of the record: "pid pgid start_ticks path".
struct recorded_process {
  int pid = 0;
  platform::process_identity id;
  std::string path;
};

std::vector<recorded_process> read_record(const std::filesystem::path& file) {
  std::vector<recorded_process> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    recorded_process r;
    if (!(fields >> r.pid >> r.id.pgid >> r.id.start_ticks)) continue;
    std::getline(fields >> std::ws, r.path);
    if (r.pid > 1 && r.id.pgid > 1 && !r.path.empty()) out.push_back(std::move(r));
  }
  return out;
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

void Engine::record_started() {
  std::optional<platform::child_process> child;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    child = srv_proc_;
  }
  if (!child) return;
  std::ostringstream lines;
  auto line = [&lines](int pid, const std::string& path) {
    if (auto id = platform::identity_of(pid); id && !path.empty())
      lines << pid << ' ' << id->pgid << ' ' << id->start_ticks << ' ' << path << '\n';
  };
  line(child->pid, std::filesystem::absolute(service_executable()).lexically_normal().string());
  for (int group : platform::process_groups_started_by(child->pid)) line(group, platform::executable_of(group));
  (void)platform::write_file_atomically(record_path(), lines.str());
}

void Engine::end_leftovers() {
  const std::string service =
      std::filesystem::absolute(service_executable()).lexically_normal().string();
  std::vector<int> groups;
  for (const recorded_process& r : read_record(record_path())) {
    auto now = platform::identity_of(r.pid);
    // The very process that was recorded, still running what it ran then.
    if (!now || now->pgid != r.id.pgid || now->start_ticks != r.id.start_ticks) continue;
    if (r.path == service ? !platform::runs_program(r.pid, service) : platform::executable_of(r.pid) != r.path)
      continue;
    groups.push_back(r.id.pgid);
  }
  groups.erase(std::remove(groups.begin(), groups.end(), platform::own_process_group()), groups.end());
  using platform::group_signal;
  for (int g : groups) platform::signal_process_group(g, group_signal::terminate);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int g : groups) {
    while (platform::process_group_alive(g) && std::chrono::steady_clock::now() < deadline) sleep_s(0.05);
    if (platform::process_group_alive(g)) platform::signal_process_group(g, group_signal::kill);
  }
  std::error_code ec;
  std::filesystem::remove(record_path(), ec);
}

bool Engine::prepare(const status_callback& status_cb) {
  auto report = [&](const std::string& m) {
    try {
      if (status_cb) status_cb(m);
    } catch (...) {
    }
  };
  try {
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
    // A service (and its engine) left by an earlier run that crashed or was
    // killed would answer the polls in place of ours.
    end_leftovers();
    report("启动本地服务...");
    _start_server();
    record_started();
    for (int i = 0; i < options_.polls; ++i) {
      if (_is_ready()) {
        record_started();  // now with the engine the service has started
        report("✅ 就绪");
        return true;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return false;  // the launcher is ending: nobody waits for the answer
      }
      sleep_s(options_.poll_wait_s);
    }
    record_started();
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
  auto child = platform::start_process({service_executable().string()}, engine_dir().string(),
                                       log_path().string(), &failure);
  if (!child) throw std::runtime_error(failure.message());
  srv_proc_ = *child;
}

bool Engine::_is_ready() {
  platform::http_request req;
  req.url = options_.url + "/api/status";
  req.connect_timeout_s = options_.poll_timeout_s;
  req.idle_timeout_s = options_.poll_timeout_s;
  auto resp = platform::http_send(req);
  return resp.replied() && resp.status == 200;
}

void Engine::stop() {
  // Once: a signal and the end of `main` may both ask, and the second must
  // not return (and let the program end) while the first is still ending.
  std::call_once(stop_once_, [this] {
    try {
      std::optional<platform::child_process> child;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        child = srv_proc_;
      }
      if (!child) return;
      const double grace_s = 3;
      // Frozen, the service cannot start another engine between the look at
      // its descendants and its end (one started then would outlive it).
      using platform::group_signal;
      platform::signal_process_group(child->pid, group_signal::stop);
      const std::vector<int> others = platform::process_groups_started_by(child->pid);
      for (int g : others) platform::signal_process_group(g, group_signal::terminate);
      platform::signal_process_group(child->pid, group_signal::terminate);
      platform::signal_process_group(child->pid, group_signal::resume);
      platform::terminate_process(*child, grace_s);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_s);
      for (int g : others) {
        while (platform::process_group_alive(g) && std::chrono::steady_clock::now() < deadline) sleep_s(0.05);
        if (platform::process_group_alive(g)) platform::signal_process_group(g, group_signal::kill);
      }
      std::error_code ec;
      std::filesystem::remove(record_path(), ec);
    } catch (...) {
    }
  });
}

}  // namespace scriv::launcher
