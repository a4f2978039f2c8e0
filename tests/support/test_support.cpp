/*
 * Gives test programs their surroundings and their bounded waits. The process is first moved into
 * a private network and a private home, both of which change state of the whole process, so they
 * belong before any thread starts. Temporary directories made later then land under the private
 * TMPDIR. The waiting helpers poll or block up to a limit, so a stuck child or gate becomes a test
 * failure instead of a hang.
 */
#include "support/test_support.h"

#include <signal.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "text/json.h"

namespace scriv::testing {

namespace {
bool g_private_network = false;
}

temp_dir::temp_dir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = std::filesystem::temp_directory_path() /
             ("scriv-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    // False without an error when the name is already taken, so a clash just draws another random
    // number.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // The error_code overload reports a failure instead of throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::filesystem::path product_dir() { return SCRIV_PRODUCT_DIR; }
std::filesystem::path bin_dir() { return SCRIV_BIN_DIR; }
std::filesystem::path test_data_dir() { return SCRIV_TEST_DATA_DIR; }

void kill_recorded_engines(const std::filesystem::path& record) {
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    auto j = scriv::text::parse_json(line);
    // A line that does not parse is passed over, so one broken record does not keep the later
    // engines alive.
    if (!j || !j->is_object() || j->value("event", "") != "start") continue;
    int pid = j->value("pid", 0);
    // Zero, also the default for a missing pid, would signal the test's own process group, and -1
    // every process it may signal.
    if (pid > 0) {
      ::kill(-pid, SIGKILL);  // its group, when it leads one
      ::kill(pid, SIGKILL);
    }
  }
}

bool enter_private_network() {
  // A new network namespace starts with its loopback interface down, hence the ioctl calls below.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that setting the two new ones keeps the others.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  g_private_network = ok;
  return ok;
}

bool in_private_network() { return g_private_network; }

std::filesystem::path enter_private_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "scriv-run-XXXXXX").string();
  // mkdtemp replaces the X's inside `pattern` itself, so the path can be taken from it only
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a test home");
  const std::filesystem::path root = pattern;
  const std::pair<const char*, const char*> dirs[] = {
      {"HOME", "home"},           {"XDG_CONFIG_HOME", "home/.config"},
      {"XDG_CACHE_HOME", "home/.cache"}, {"XDG_DATA_HOME", "home/.local/share"},
      {"XDG_STATE_HOME", "home/.local/state"}, {"TMPDIR", "tmp"}, {"SystemRoot", "win"}};
  for (const auto& [name, sub] : dirs) {
    std::filesystem::create_directories(root / sub);
    ::setenv(name, (root / sub).c_str(), 1);
  }
  // The machine's own settings would change what the tests see.
  std::vector<std::string> settings;
  // Names are collected first and unset later, because unsetenv moves the entries of `environ`
  // during a walk. Each is cut at "=": "YANLAN_FULL_MODEL=0" gives "YANLAN_FULL_MODEL".
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "YANLAN_", 7) == 0) settings.emplace_back(*e, std::strcspn(*e, "="));
  for (const auto& name : settings) ::unsetenv(name.c_str());
  return root;
}

void leave_private_home(const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

void gate::open() {
  std::lock_guard<std::mutex> lock(m_);
  open_ = true;
  cv_.notify_all();
}

void gate::pass() {
  std::unique_lock<std::mutex> lock(m_);
  // The predicate lets a thread that arrives after open() through at once, and sends one woken
  // without cause back to waiting.
  if (!cv_.wait_for(lock, GATE_LIMIT, [&] { return open_; }))
    ADD_FAILURE() << "a gate the test holds was not opened within " << GATE_LIMIT.count()
                  << " s; the thread waiting at it goes on";
}

// Polls with WNOHANG, since a blocking waitpid has no time limit. `status` is written only on
// success.
bool wait_child(pid_t pid, int* status, const std::string& what, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    // An interrupted call is no failure; the loop simply asks again.
    if (r < 0 && errno != EINTR) {
      ADD_FAILURE() << "cannot wait for " << what << " (pid " << pid << "): " << std::strerror(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      ADD_FAILURE() << what << " (pid " << pid << ") did not end within " << limit.count() << " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (status) *status = st;
  return true;
}

// The default 500 tries sleep about 5 s in total, plus the time `test` itself takes.
bool eventually(const std::function<bool()>& test, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (test()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return test();
}

std::size_t settled_count(const std::function<std::size_t()>& count) {
  using clock = std::chrono::steady_clock;
  const auto give_up = clock::now() + std::chrono::seconds(20);
  std::size_t last = count();
  // Start of the current quiet stretch; each change restarts it. A count that drops from 9 to 7
  // after 100 ms and then stays is returned at about 400 ms.
  auto since = clock::now();
  while (clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t now = count();
    if (now != last) {
      last = now;
      since = clock::now();
    } else if (clock::now() - since >= std::chrono::milliseconds(300)) {
      break;
    }
  }
  return last;
}

std::size_t thread_count() {
  std::size_t n = 0;
  // Linux keeps one entry here per thread, the calling one included.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::vector<std::string> paragraphs_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The step past the newline may land on the text's end, where substr gives an empty line that is
  // dropped as blank. "a\n\n b\n" gives "a" and " b": kept lines are not trimmed.
  for (std::size_t next;; at = next + 1) {
    next = text.find('\n', at);
    const std::string line = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (line.find_first_not_of(" \t\r") != std::string::npos) out.push_back(line);
    if (next == std::string::npos) break;
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  // Moves on by one byte, not by the length of `piece`, so "aa" is found three times in "aaaa".
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

}  // namespace scriv::testing
