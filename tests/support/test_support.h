// Helpers shared by the tests: temporary directories, files, paths of the
// built programs, and the private network namespace for end-to-end tests.
// Not thread-safe unless a function says so; tests call them from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace scriv::testing {

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes out of scope.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers; both throw std::runtime_error on an I/O failure.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// Where the build put things: the product directory (scrivd, launcher,
// webui.html), the directory of the other built programs (tools), and the
// source tree's tests/ directory for fixtures.
std::filesystem::path product_dir();
std::filesystem::path bin_dir();
std::filesystem::path test_data_dir();

// Ends every engine double that logged its start ("event": "start" with its
// pid) in the record file `record`. The engine outlives the service by design
// (it runs in a process group of its own), so end-to-end tests that stop a
// service end its engine with this. A missing file ends nothing.
void kill_recorded_engines(const std::filesystem::path& record);

// Moves the calling process into a new network namespace with its loopback
// interface up. Returns false (and changes nothing) when the system refuses,
// for instance when not running as root.
bool enter_private_network();

// True when the process runs in a private network namespace made by the main.
bool in_private_network();

// Gives the test process (and every program it starts) a home of its own:
// a fresh directory that becomes HOME, the XDG directories and TMPDIR (so
// the parent of every temp_dir is private too), an empty SystemRoot (a
// machine without an NVIDIA driver, unless a test points it elsewhere) and
// no YANLAN_ setting of the machine's. Nothing a test does reads or writes
// the user's own files. Returns the directory, which
// `leave_private_home` removes.
std::filesystem::path enter_private_home();
void leave_private_home(const std::filesystem::path& home);

// A gate that threads wait at until a test opens it. Thread-safe.
class gate {
 public:
  static constexpr std::chrono::seconds GATE_LIMIT{120};
  void open();
  // Returns once the gate is open, or after GATE_LIMIT as a test failure
  // (a test that never opens it fails rather than hangs).
  void pass();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits for the forked child `pid` to end, at most `limit`: true, with its
// wait status in `status` (when not null). A child still running then is
// killed and reaped, and the wait is a test failure naming `what`.
bool wait_child(pid_t pid, int* status, const std::string& what,
                std::chrono::seconds limit = std::chrono::seconds(120));

// Asks `test` every 10 ms, at most `tries` times; true as soon as it holds.
bool eventually(const std::function<bool()>& test, int tries = 500);

// The number of threads of this process.
std::size_t thread_count();

// `count()` once it has stayed the same for 300 ms (threads of an earlier
// case may still be on their way out on a loaded machine), or its value
// after 20 s.
std::size_t settled_count(const std::function<std::size_t()>& count);
inline std::size_t settled_thread_count() { return settled_count(thread_count); }

// The paragraphs of an article as the service counts them: its lines that
// are not blank, in order.
std::vector<std::string> paragraphs_of(const std::string& text);

// How many times `piece` stands in `text`, overlapping ones too: how often a
// program wrote a line into its log.
std::size_t count_of(const std::string& text, const std::string& piece);

}  // namespace scriv::testing
