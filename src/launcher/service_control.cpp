#include "launcher/service_control.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/http_client.h"
#include "text/utf8.h"

namespace scriv::launcher {
namespace {

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

struct proc_entry {
  int ppid = 0;
  int pgid = 0;
};

// Every process of the system with its parent and group, from /proc.
std::map<int, proc_entry> process_table() {
  std::map<int, proc_entry> table;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    proc_entry e;
    if (fields >> state >> e.ppid >> e.pgid) table[std::stoi(name)] = e;
  }
  return table;
}

// The process groups to end for a service: its own, and the groups led by
// any process it started, directly or further down (the engine runs in a
// group of its own and would outlive the service otherwise). Taken before
// anything is ended, while the parent links still hold.
std::set<int> groups_started_by(int service_pid) {
  auto table = process_table();
  std::multimap<int, int> children;
  for (const auto& [pid, e] : table) children.emplace(e.ppid, pid);
  std::set<int> descendants;
  std::vector<int> todo = {service_pid};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    auto [a, b] = children.equal_range(p);
    for (auto it = a; it != b; ++it) {
      if (descendants.insert(it->second).second) todo.push_back(it->second);
    }
  }
  std::set<int> groups;
  const int own_group = ::getpgrp();
  for (int pid : descendants) {
    int g = table[pid].pgid;
    if (g != own_group && g > 1 && (g == service_pid || descendants.count(g))) groups.insert(g);
  }
  groups.erase(service_pid);
  return groups;
}

bool group_alive(int pgid) { return ::kill(-pgid, 0) == 0; }

}  // namespace

std::string failure_text(const std::string& error) {
  std::u32string t = text::from_utf8(error);
  if (t.size() > 50) t.resize(50);
  return "准备失败: " + text::to_utf8(t);
}

Engine::Engine(engine_options options) : options_(std::move(options)) {}

std::filesystem::path Engine::engine_dir() const { return options_.base / "engine"; }
std::filesystem::path Engine::service_executable() const { return engine_dir() / "scrivd" / "scrivd"; }
std::filesystem::path Engine::log_path() const { return engine_dir() / "scrivd.log"; }

bool Engine::prepare(const status_callback& status_cb) {
  auto report = [&](const std::string& m) {
    try {
      if (status_cb) status_cb(m);
    } catch (...) {
    }
  };
  try {
    provision_config config =
        options_.provisioning ? *options_.provisioning : provision_config_from_settings(options_.base);
    if (!provision_engine_dir(config, report)) return false;
    report("启动本地服务...");
    _start_server();
    for (int i = 0; i < options_.polls; ++i) {
      if (_is_ready()) {
        report("✅ 就绪");
        return true;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return false;  // the launcher is ending: nobody waits for the answer
      }
      sleep_s(options_.poll_wait_s);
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
  std::string error;
  auto child = platform::start_process({service_executable().string()}, engine_dir().string(),
                                       log_path().string(), &error);
  if (!child) throw std::runtime_error(error);
  srv_proc = *child;
}

bool Engine::_is_ready() {
  platform::http_request req;
  req.url = options_.url + "/api/status";
  req.connect_timeout_s = options_.poll_timeout_s;
  req.idle_timeout_s = options_.poll_timeout_s;
  auto resp = platform::http_send(req);
  return resp.ok() && resp.status == 200;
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
        child = srv_proc;
      }
      if (!child) return;
      const double grace_s = 3;
      // Frozen, the service cannot start another engine between the look at
      // its descendants and its end (one started then would outlive it).
      ::kill(-child->pid, SIGSTOP);
      std::set<int> others = groups_started_by(child->pid);
      for (int g : others) ::kill(-g, SIGTERM);
      ::kill(-child->pid, SIGTERM);
      ::kill(-child->pid, SIGCONT);
      platform::terminate_process(*child, grace_s);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_s);
      for (int g : others) {
        while (group_alive(g) && std::chrono::steady_clock::now() < deadline) sleep_s(0.05);
        if (group_alive(g)) ::kill(-g, SIGKILL);
      }
    } catch (...) {
    }
  });
}

}  // namespace scriv::launcher
