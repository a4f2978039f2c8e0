// Linux implementation of process control and the machine queries.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <sstream>
#include <thread>
#include <utility>

#include "text/chars.h"

extern char** environ;

namespace scriv::platform {
namespace {

using clock = std::chrono::steady_clock;

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  auto found = find_program(name);
  return found ? *found : std::string();
}

// Children we reaped on our own (so a later status query can still answer),
// by pid with the start time of the child that had it: once reaped, a pid
// may be given to a new process, which must not answer from the old status.
struct exit_entry {
  unsigned long long start_ticks = 0;
  int status = -1;
};
std::mutex g_exit_mutex;
std::map<int, exit_entry>& exit_statuses() {
  static std::map<int, exit_entry> m;
  return m;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The start time field of /proc/PID/stat, zombies included.
std::optional<unsigned long long> stat_start_ticks(int pid, std::string* state = nullptr,
                                                   int* pgid = nullptr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string st, skip;
  int ppid = 0, group = 0;
  if (!(fields >> st >> ppid >> group)) return std::nullopt;
  for (int i = 0; i < 16; ++i) fields >> skip;  // session ... nice, threads, itrealvalue
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  if (state) *state = st;
  if (pgid) *pgid = group;
  return ticks;
}

// False when the child's pid now names another process than the child.
bool pid_still_names(const child_process& child) {
  if (child.start_ticks == 0) return true;
  auto now = stat_start_ticks(child.pid);
  return !now || *now == child.start_ticks;
}

// The stored status of this very child, if it was reaped.
std::optional<int> stored_status(const child_process& child) {
  std::lock_guard<std::mutex> lock(g_exit_mutex);
  auto it = exit_statuses().find(child.pid);
  if (it == exit_statuses().end() || it->second.start_ticks != child.start_ticks) return std::nullopt;
  return it->second.status;
}

// Non-blocking reap; true when the child has exited (status stored).
bool reap(const child_process& child) {
  if (stored_status(child)) return true;
  // Reaped earlier by someone else and its pid given to a new process: ours
  // has exited, and the newcomer is not ours to reap.
  if (!pid_still_names(child)) return true;
  const int pid = child.pid;
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    std::lock_guard<std::mutex> lock(g_exit_mutex);
    exit_statuses()[pid] = {child.start_ticks, decode_status(status)};
    return true;
  }
  if (r < 0 && errno == ECHILD) {
    // Not our child (or reaped elsewhere): alive as long as it exists.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  }
  return false;
}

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

}  // namespace

std::optional<child_process> start_process(const std::vector<std::string>& argv,
                                           const std::string& working_dir,
                                           const std::string& log_path, status* failure,
                                           const std::vector<std::string>& extra_env) {
  auto fail = [&](status why) -> std::optional<child_process> {
    if (failure) *failure = std::move(why);
    return std::nullopt;
  };
  if (argv.empty()) return fail(status::invalid("no program given"));
  std::string program = resolve_program(argv[0]);
  if (program.empty() || !is_executable(program)) {
    return fail(status::invalid("program not found or not executable: " + argv[0]));
  }
  if (!working_dir.empty() && !std::filesystem::is_directory(working_dir)) {
    return fail(status::invalid("working directory does not exist: " + working_dir));
  }
  int out_fd = -1;
  if (log_path.empty()) {
    out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  } else {
    out_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (out_fd < 0) return fail(status::from_errno("cannot open log file " + log_path));

  // fork + exec by hand: posix_spawn has no portable "change directory".
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    status why = status::from_errno("pipe");
    ::close(out_fd);
    return fail(std::move(why));
  }
  auto args = c_argv(argv);
  // The child's environment is made here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env_items;
  for (char** e = environ; e && *e; ++e) {
    std::string_view item(*e);
    bool replaced = false;
    for (const auto& extra : extra_env) {
      auto eq = extra.find('=');
      if (eq != std::string::npos && item.size() > eq && item.compare(0, eq + 1, extra, 0, eq + 1) == 0)
        replaced = true;
    }
    if (!replaced) env_items.emplace_back(item);
  }
  env_items.insert(env_items.end(), extra_env.begin(), extra_env.end());
  auto envp = c_argv(env_items);
  pid_t pid = ::fork();
  if (pid < 0) {
    status why = status::from_errno("fork");
    ::close(out_fd);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return fail(std::move(why));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    int in_fd = ::open("/dev/null", O_RDONLY);
    if (in_fd >= 0) ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    // Descriptors the parent holds without close-on-exec (a server's client
    // sockets) must not live on in a long-running child.
    // The pipe that reports a failed exec stays (it closes on exec).
    unsigned keep = static_cast<unsigned>(err_pipe[1]);
    if (keep > 3) ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    // The parent ignores SIGPIPE; the child should start with defaults.
    ::signal(SIGPIPE, SIG_DFL);
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) {
      int e = errno;
      (void)!::write(err_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(program.c_str(), args.data(), envp.data());
    int e = errno;
    (void)!::write(err_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from the parent, so the group exists before we return
  ::close(out_fd);
  ::close(err_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int wstatus;
    ::waitpid(pid, &wstatus, 0);
    return fail(status::from_errno("cannot start " + argv[0], child_errno));
  }
  // Not reaped yet, so /proc still holds it (a zombie at worst).
  child_process child{pid, stat_start_ticks(pid).value_or(0)};
  {
    // A status kept for an earlier child that had this pid is not this one's.
    std::lock_guard<std::mutex> lock(g_exit_mutex);
    exit_statuses().erase(pid);
  }
  return child;
}

bool is_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

bool can_append_to(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool kill_process(const child_process& child) {
  if (child.pid <= 0 || !pid_still_names(child)) return false;
  bool sent = ::kill(-child.pid, SIGKILL) == 0;
  if (!sent) sent = ::kill(child.pid, SIGKILL) == 0;
  // SIGKILL takes a moment: an immediate reap mostly finds it still running.
  if (!reap(child)) reap_when_ended(child);
  return sent;
}

void reap_when_ended(const child_process& child) {
  static std::set<int> watched;  // under g_exit_mutex
  const int pid = child.pid;
  if (pid <= 0 || !pid_still_names(child)) return;
  {
    std::lock_guard<std::mutex> lock(g_exit_mutex);
    auto it = exit_statuses().find(pid);
    if ((it != exit_statuses().end() && it->second.start_ticks == child.start_ticks) ||
        !watched.insert(pid).second)
      return;
  }
  try {
    // While this wait blocks, the pid stays the child's: it cannot be given
    // to another process before the status is stored.
    std::thread([pid, ticks = child.start_ticks] {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      std::lock_guard<std::mutex> lock(g_exit_mutex);
      if (r == pid) exit_statuses()[pid] = {ticks, decode_status(status)};
      watched.erase(pid);
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(g_exit_mutex);
    watched.erase(pid);  // no thread to be had: the next status query reaps it
  }
}

std::optional<int> wait_process(const child_process& child, double timeout_s) {
  if (child.pid <= 0) return -1;
  auto deadline = clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    const bool ended = reap(child);
    if (ended) {
      if (const std::optional<int> status = stored_status(child)) return status;
      // Reaped a moment ago by the background reaper, which stores the
      // status right after: the caller gets it, not an unknown one.
      if (clock::now() >= deadline) return -1;
    } else if (clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void terminate_process(const child_process& child, double grace_s) {
  if (child.pid <= 0 || !pid_still_names(child)) return;
  if (::kill(-child.pid, SIGTERM) != 0) ::kill(child.pid, SIGTERM);
  if (!wait_process(child, grace_s)) {
    kill_process(child);
    wait_process(child, 5.0);
  }
  // Whatever is left of the group (grandchildren) goes too; the group's id
  // stays reserved while any of them lives, unless a stranger took the pid.
  if (pid_still_names(child)) ::kill(-child.pid, SIGKILL);
}

std::optional<fault_signal> fault_signal_of(int exit_status) {
  switch (exit_status - 128) {
    case SIGILL:
      return fault_signal::illegal_instruction;
    case SIGSEGV:
      return fault_signal::segmentation;
    case SIGBUS:
      return fault_signal::bus;
    case SIGFPE:
      return fault_signal::arithmetic;
    default:
      return std::nullopt;
  }
}

bool is_running(const child_process& child) {
  if (child.pid <= 0) return false;
  return !reap(child);
}

run_result run_command(const std::vector<std::string>& argv, double timeout_s) {
  run_result result;
  if (argv.empty()) return result;
  std::string program = resolve_program(argv[0]);
  if (program.empty() || !is_executable(program)) return result;

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  auto args = c_argv(argv);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  result.started = true;

  auto deadline = clock::now() + std::chrono::duration<double>(timeout_s);
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    int pr = ::poll(fds, 2, static_cast<int>(left.count()));
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.output : result.error_output).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  child_process child{pid};
  if (result.timed_out) {
    kill_process(child);
    wait_process(child, 5.0);
    return result;
  }
  auto code = wait_process(child, std::max(0.0, std::chrono::duration<double>(deadline - clock::now()).count()));
  if (!code) {
    result.timed_out = true;
    kill_process(child);
    wait_process(child, 5.0);
    return result;
  }
  result.exit_code = *code;
  return result;
}

std::optional<std::string> find_program(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        is_executable(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<memory_status> query_memory() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  memory_status st;
  bool have_total = false, have_avail = false;
  std::string key;
  std::uint64_t value;
  std::string unit;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemTotal:") {
      st.total_bytes = value * 1024;
      have_total = true;
    } else if (key == "MemAvailable:") {
      st.available_bytes = value * 1024;
      have_avail = true;
    }
  }
  if (!have_total || !have_avail) return std::nullopt;
  return st;
}

unsigned logical_cores() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

std::optional<unsigned> physical_cores() {
  std::ifstream in("/proc/cpuinfo");
  if (!in) return std::nullopt;
  std::set<std::pair<std::string, std::string>> cores;
  std::string line, physical_id = "0", core_id;
  bool any = false;
  auto flush = [&] {
    if (!core_id.empty()) cores.insert({physical_id, core_id});
    physical_id = "0";
    core_id.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string k = line.substr(0, colon);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    if (k == "physical id") physical_id = v;
    if (k == "core id") {
      core_id = v;
      any = true;
    }
  }
  flush();
  if (!any || cores.empty()) return std::nullopt;
  return static_cast<unsigned>(cores.size());
}

std::string program_directory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec).string();
  return exe.parent_path().string();
}

bool open_in_browser(const std::string& url) {
  const std::string lower = text::lower_ascii(url.substr(0, 8));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) return false;
  // The URL goes as one argument: no shell ever sees it.
  auto child = start_process({"xdg-open", url}, "", "");
  if (!child) return false;
  // Reap it in the background so no zombie is left behind.
  std::thread([c = *child] { wait_process(c, 60.0); }).detach();
  return true;
}

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void release_free_memory() { ::malloc_trim(0); }

void keep_allocator_lean() {
  constexpr int BOUND = 1 << 20;
  // Setting a bound also stops glibc from raising it on its own.
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) ::mallopt(M_MMAP_THRESHOLD, BOUND);
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) ::mallopt(M_TRIM_THRESHOLD, BOUND);
}

namespace {

// The signal handler only hands the signal number to the watcher thread;
// everything else is not safe inside a handler.
int end_signal_pipe[2] = {-1, -1};
// The watcher's word to a fault handler that `before_exit` has run.
int fault_done_pipe[2] = {-1, -1};

// Every asynchronous signal whose default action ends the program (SIGQUIT,
// the user, timer, I/O and real-time signals as much as SIGTERM): any of them
// left at its default would end the program without `before_exit`.
constexpr int END_SIGNALS[] = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM,
                               SIGVTALRM, SIGXCPU, SIGXFSZ, SIGPWR, SIGIO,   SIGPROF, SIGSTKFLT};
// The signals that the program's own faults raise (a bad access, abort())
// as well as another process: the thread that got one cannot go on, so it
// waits for `before_exit` (a bounded time: the fault may have left a lock
// held) and then dies of the signal with its default action.
constexpr int FAULT_SIGNALS[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};
constexpr int FAULT_WAIT_MS = 10000;

bool is_fault_signal(int sig) {
  for (int f : FAULT_SIGNALS)
    if (f == sig) return true;
  return false;
}

void on_end_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(end_signal_pipe[1], &b, 1);
  errno = saved;
}

// Only async-signal-safe calls: write, poll, sigaction, raise.
void on_fault_signal(int sig) {
  on_end_signal(sig);
  pollfd done{fault_done_pipe[0], POLLIN, 0};
  while (::poll(&done, 1, FAULT_WAIT_MS) < 0 && errno == EINTR) {
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Blocked while this handler runs: it is delivered with its default
  // action as the handler returns (and a fault of the instruction itself
  // would recur there too).
  ::raise(sig);
}

}  // namespace

void on_end_signals(std::function<void(int signal)> before_exit) {
  static std::once_flag once;
  std::call_once(once, [&before_exit] {
    if (::pipe2(end_signal_pipe, O_CLOEXEC) != 0) return;
    if (::pipe2(fault_done_pipe, O_CLOEXEC) != 0) return;
    std::thread([action = std::move(before_exit)] {
      unsigned char sig = 0;
      ssize_t n;
      do {
        n = ::read(end_signal_pipe[0], &sig, 1);
      } while (n < 0 && errno == EINTR);
      if (n != 1) return;
      try {
        if (action) action(sig);
      } catch (...) {
        // The signal asked for the end: it comes whatever the step threw.
      }
      if (!is_fault_signal(sig)) std::_Exit(128 + sig);
      // The faulting thread ends the program.
      const unsigned char done = 1;
      [[maybe_unused]] ssize_t w = ::write(fault_done_pipe[1], &done, 1);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_end_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : END_SIGNALS) ::sigaction(sig, &sa, nullptr);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) ::sigaction(sig, &sa, nullptr);
    struct sigaction fault {};
    fault.sa_handler = on_fault_signal;
    sigemptyset(&fault.sa_mask);
    fault.sa_flags = SA_RESTART;
    for (int sig : FAULT_SIGNALS) ::sigaction(sig, &fault, nullptr);
  });
}

std::size_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20
                                       : static_cast<std::size_t>(lim.rlim_cur);
}

std::vector<int> process_groups_started_by(int pid) {
  try {
    auto table = process_table();
    std::multimap<int, int> children;
    for (const auto& [p, e] : table) children.emplace(e.ppid, p);
    std::set<int> descendants;
    std::vector<int> todo = {pid};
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
    for (int d : descendants) {
      int g = table[d].pgid;
      if (g != own_group && g > 1 && (g == pid || descendants.count(g))) groups.insert(g);
    }
    groups.erase(pid);
    return {groups.begin(), groups.end()};
  } catch (...) {
    return {};  // a process table that cannot be read names no groups
  }
}

bool signal_process_group(int pgid, group_signal signal) {
  if (pgid <= 1) return false;
  int sig = SIGKILL;
  switch (signal) {
    case group_signal::stop: sig = SIGSTOP; break;
    case group_signal::resume: sig = SIGCONT; break;
    case group_signal::terminate: sig = SIGTERM; break;
    case group_signal::kill: sig = SIGKILL; break;
  }
  return ::kill(-pgid, sig) == 0;
}

bool process_group_alive(int pgid) { return pgid > 1 && ::kill(-pgid, 0) == 0; }

int own_process_group() { return ::getpgrp(); }

int own_process_id() { return static_cast<int>(::getpid()); }

std::optional<process_identity> identity_of(int pid) {
  std::string state;
  process_identity id;
  auto ticks = stat_start_ticks(pid, &state, &id.pgid);
  if (!ticks || state == "Z") return std::nullopt;
  id.start_ticks = *ticks;
  return id;
}

std::string executable_of(int pid) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  return ec ? "" : exe;
}

bool runs_program(int pid, const std::string& path) {
  if (executable_of(pid) == path) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string arg;
  for (int i = 0; i < 2 && std::getline(in, arg, '\0'); ++i)
    if (arg == path) return true;
  return false;
}

}  // namespace scriv::platform
