#include "launcher/service_control.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "launcher/atomic_file.h"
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

// What tells one process from any later one with the same id: its group and
// its start time (clock ticks since boot).
struct process_identity {
  int pgid = 0;
  unsigned long long start_ticks = 0;
};

std::optional<process_identity> identity_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string state, skip;
  int ppid = 0;
  process_identity id;
  if (!(fields >> state >> ppid >> id.pgid)) return std::nullopt;
  for (int i = 0; i < 16; ++i) fields >> skip;  // session ... nice, threads, itrealvalue
  if (!(fields >> id.start_ticks) || state == "Z") return std::nullopt;
  return id;
}

// The program a process runs ("" when unknown); a program file replaced since
// (scripts/run installs a new service over the old) still counts as itself.
std::string executable_of(int pid) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  return ec ? "" : exe;
}

// True when the process runs `path`: as its program, or as the script its
// interpreter runs (its first or second argument).
bool runs(int pid, const std::string& path) {
  if (executable_of(pid) == path) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string arg;
  for (int i = 0; i < 2 && std::getline(in, arg, '\0'); ++i)
    if (arg == path) return true;
  return false;
}

// One line of the record: "pid pgid start_ticks path".
struct recorded_process {
  int pid = 0;
  process_identity id;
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

std::string failure_text(const std::string& error) {
  std::u32string t = text::from_utf8(error);
  if (t.size() > 50) t.resize(50);
  return "准备失败: " + text::to_utf8(t);
}

Engine::Engine(engine_options options) : options_(std::move(options)) {}

std::filesystem::path Engine::engine_dir() const { return options_.base / "engine"; }
std::filesystem::path Engine::service_executable() const { return engine_dir() / "scrivd" / "scrivd"; }
std::filesystem::path Engine::log_path() const { return engine_dir() / "scrivd.log"; }
std::filesystem::path Engine::record_path() const { return engine_dir() / "launcher.pids"; }

void Engine::record_started() {
  std::optional<platform::child_process> child;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    child = srv_proc;
  }
  if (!child) return;
  std::ostringstream lines;
  auto line = [&lines](int pid, const std::string& path) {
    if (auto id = identity_of(pid); id && !path.empty())
      lines << pid << ' ' << id->pgid << ' ' << id->start_ticks << ' ' << path << '\n';
  };
  line(child->pid, std::filesystem::absolute(service_executable()).lexically_normal().string());
  for (int group : groups_started_by(child->pid)) line(group, executable_of(group));
  atomic_file out(record_path());
  const std::string text = lines.str();
  if (out.ok() && out.write(text.data(), text.size())) out.commit();
}

void Engine::end_leftovers() {
  const std::string service =
      std::filesystem::absolute(service_executable()).lexically_normal().string();
  std::vector<int> groups;
  for (const recorded_process& r : read_record(record_path())) {
    auto now = identity_of(r.pid);
    // The very process that was recorded, still running what it ran then.
    if (!now || now->pgid != r.id.pgid || now->start_ticks != r.id.start_ticks) continue;
    if (r.path == service ? !runs(r.pid, service) : executable_of(r.pid) != r.path) continue;
    groups.push_back(r.id.pgid);
  }
  groups.erase(std::remove(groups.begin(), groups.end(), ::getpgrp()), groups.end());
  for (int g : groups) ::kill(-g, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int g : groups) {
    while (group_alive(g) && std::chrono::steady_clock::now() < deadline) sleep_s(0.05);
    if (group_alive(g)) ::kill(-g, SIGKILL);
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
    provision_config config =
        options_.provisioning ? *options_.provisioning : provision_config_from_settings(options_.base);
    if (!provision_engine_dir(config, report)) return false;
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
      std::error_code ec;
      std::filesystem::remove(record_path(), ec);
    } catch (...) {
    }
  });
}

}  // namespace scriv::launcher
