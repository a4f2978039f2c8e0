#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/process.h"
#include "platform/settings.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace scriv::platform;
using scriv::testing::read_file;
using scriv::testing::temp_dir;

TEST(StartProcess, RunsInWorkingDirAndAppendsOutputToLog) {
  temp_dir dir;
  auto log = dir.path() / "out.log";
  scriv::testing::write_file(log, "earlier\n");
  auto child = start_process({"sh", "-c", "pwd; echo err >&2"}, dir.path().string(), log.string());
  ASSERT_TRUE(child);
  auto code = wait_process(*child, 10);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(read_file(log), "earlier\n" + fs::canonical(dir.path()).string() + "\nerr\n");
}

TEST(StartProcess, ChildInheritsNoOtherDescriptors) {
  temp_dir dir;
  auto log = dir.path() / "fds.log";
  // A descriptor without close-on-exec, like a server's accepted socket.
  int opened = ::open("/dev/null", O_RDONLY);
  int leaked = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(leaked, 57);
  auto child = start_process({"sh", "-c", "ls /proc/self/fd"}, "", log.string());
  ASSERT_TRUE(child);
  ASSERT_TRUE(wait_process(*child, 10));
  ::close(leaked);
  std::string fds = read_file(log);
  EXPECT_EQ(fds.find("57\n"), std::string::npos) << fds;
}

TEST(StartProcess, ReportsWhatCannotStart) {
  temp_dir dir;
  status failure;
  EXPECT_FALSE(start_process({"/nonexistent/program"}, "", "", &failure));
  EXPECT_EQ(failure.code(), status::INVALID);
  EXPECT_NE(failure.message().find("not found"), std::string::npos);
  failure = status();
  EXPECT_FALSE(start_process({"sh", "-c", "true"}, (dir.path() / "missing").string(), "", &failure));
  EXPECT_NE(failure.message().find("working directory"), std::string::npos);
  failure = status();
  EXPECT_FALSE(start_process({}, "", "", &failure));
  EXPECT_FALSE(failure.ok());
  failure = status();
  EXPECT_FALSE(start_process({"sh", "-c", "true"}, "", (dir.path() / "missing" / "log").string(), &failure));
  EXPECT_EQ(failure.code(), ENOENT);
  EXPECT_EQ(failure.message().rfind("cannot open log file ", 0), 0u) << failure.message();
}

TEST(StartProcess, ExecutableAndLogChecksAgreeWithTheStart) {
  temp_dir dir;
  const fs::path script = dir.path() / "engine.sh", plain = dir.path() / "engine.txt";
  scriv::testing::write_file(script, "#!/bin/sh\n");
  scriv::testing::write_file(plain, "#!/bin/sh\n");
  fs::permissions(script, fs::perms::owner_all);
  EXPECT_TRUE(is_executable(script.string()));
  EXPECT_FALSE(is_executable(plain.string()));
  EXPECT_FALSE(is_executable((dir.path() / "missing").string()));
  // A log is created when missing, kept when present, refused in a missing folder.
  const fs::path log = dir.path() / "engine.log";
  EXPECT_TRUE(can_append_to(log.string()));
  EXPECT_TRUE(fs::exists(log));
  scriv::testing::write_file(log, "earlier\n");
  EXPECT_TRUE(can_append_to(log.string()));
  EXPECT_EQ(read_file(log), "earlier\n");
  EXPECT_FALSE(can_append_to((dir.path() / "no" / "engine.log").string()));
  EXPECT_EQ(own_process_id(), static_cast<int>(::getpid()));
}

TEST(StartProcess, KillEndsTheWholeGroup) {
  temp_dir dir;
  auto pidfile = dir.path() / "grandchild.pid";
  auto child = start_process({"sh", "-c", "sleep 30 & echo $! > " + pidfile.string() + "; wait"},
                             "", "");
  ASSERT_TRUE(child);
  for (int i = 0; i < 200 && !fs::exists(pidfile); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int grandchild = std::atoi(read_file(pidfile).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(is_running(*child));
  EXPECT_TRUE(kill_process(*child));
  EXPECT_TRUE(wait_process(*child, 5));
  EXPECT_FALSE(is_running(*child));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// A child the background reaper waits for: whoever asks for its status as
// it ends gets that status, never an unknown one (the reaper may have taken
// it a moment before it stores it); a fault signal is told from other ends.
TEST(StartProcess, TheExitStatusOfAReapedChildIsNeverLost) {
  temp_dir tmp;
  for (int i = 0; i < 40; ++i) {
    auto child = start_process({"/bin/sh", "-c", i % 2 ? "exit 3" : "kill -ILL $$"}, tmp.path().string(), "");
    ASSERT_TRUE(child);
    reap_when_ended(*child);
    while (is_running(*child)) std::this_thread::yield();
    const std::optional<int> status = wait_process(*child, 5);
    ASSERT_TRUE(status);
    if (i % 2) {
      EXPECT_EQ(*status, 3) << i;
      EXPECT_FALSE(fault_signal_of(*status));
    } else {
      EXPECT_EQ(*status, 128 + SIGILL) << i;
      EXPECT_EQ(fault_signal_of(*status), fault_signal::illegal_instruction);
    }
  }
  EXPECT_EQ(fault_signal_of(128 + SIGSEGV), fault_signal::segmentation);
  EXPECT_FALSE(fault_signal_of(128 + SIGKILL)) << "killed is no fault";
}

TEST(RunCommand, CapturesOutputAndExitCode) {
  auto r = run_command({"sh", "-c", "echo out; echo err >&2; exit 3"}, 10);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.error_output, "err\n");
}

TEST(RunCommand, TimeOutKillsTheCommand) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_command({"sh", "-c", "sleep 20"}, 0.3);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RunCommand, MissingProgramIsNotStarted) {
  auto r = run_command({"scriv-no-such-program"}, 1);
  EXPECT_FALSE(r.started);
}

TEST(Machine, FactsAreSane) {
  EXPECT_TRUE(find_program("sh"));
  EXPECT_FALSE(find_program("scriv-no-such-program"));
  auto mem = query_memory();
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->total_bytes, 0u);
  EXPECT_LE(mem->available_bytes, mem->total_bytes);
  EXPECT_GE(logical_cores(), 1u);
  if (auto p = physical_cores()) {
    EXPECT_LE(*p, logical_cores());
  }
  EXPECT_TRUE(fs::is_directory(program_directory()));
}

TEST(Browser, OnlyHttpSchemesAreOpened) {
  EXPECT_FALSE(open_in_browser("file:///etc/passwd"));
  EXPECT_FALSE(open_in_browser("javascript:alert(1)"));
  EXPECT_FALSE(open_in_browser("; rm -rf /"));
}

TEST(Settings, ReadsPrefixedVariablesAndDriveRoots) {
  ::setenv("YANLAN_SCRIV_TEST_SETTING", "v", 1);
  EXPECT_EQ(setting("SCRIV_TEST_SETTING", "d"), "v");
  EXPECT_EQ(setting("SCRIV_TEST_UNSET", "d"), "d");
  ::setenv("YANLAN_DRIVE_ROOTS", "/mnt/d::/mnt/c", 1);
  EXPECT_EQ(drive_roots(), (std::vector<std::string>{"/mnt/d", "/mnt/c"}));
  ::unsetenv("YANLAN_DRIVE_ROOTS");
  EXPECT_TRUE(drive_roots().empty());
}

// ---- a pid given to another process after our child was reaped ----------

namespace {

// A process started outside the record under test, ended by the caller.
child_process stranger(const char* seconds = "30") {
  auto p = start_process({"sleep", seconds}, "", "");
  EXPECT_TRUE(p);
  return p.value_or(child_process{});
}

}  // namespace

TEST(RecycledPid, AStrangerWithTheDeadChildsPidIsNeverSignalled) {
  // The record of a child that was reaped, whose pid the kernel then gave
  // to an unrelated process: same pid, another start time.
  child_process other = stranger();
  ASSERT_GT(other.start_ticks, 0u);
  const child_process dead{other.pid, other.start_ticks - 1};
  EXPECT_FALSE(is_running(dead));
  EXPECT_TRUE(wait_process(dead, 0).has_value());
  EXPECT_FALSE(kill_process(dead));
  terminate_process(dead, 0.2);
  EXPECT_TRUE(is_running(other)) << "the stranger was signalled";
  EXPECT_FALSE(wait_process(other, 0.2).has_value());
  kill_process(other);
  EXPECT_TRUE(wait_process(other, 5).has_value());
}

// The same with real pid reuse: inside a private pid namespace the next pid
// can be forced, so a new child gets exactly the pid of one that exited.
TEST(RecycledPid, ANewChildWithAReusedPidIsNotTheOldOne) {
  if (std::getenv("SCRIV_TEST_IN_PID_NS") == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
    // What the test needs of the machine, asked first: a pid namespace with
    // a /proc of its own, whose next pid can be set. A machine that refuses
    // any of it (a container without the rights) skips, with its answer;
    // past that, a failure is ours.
    const run_result probe = run_command(
        {"unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", "echo 300 > /proc/sys/kernel/ns_last_pid"},
        60);
    if (!probe.started) GTEST_SKIP() << "no unshare program";
    ASSERT_FALSE(probe.timed_out) << "unshare did not answer within 60 s";
    if (probe.exit_code != 0)
      GTEST_SKIP() << "the machine refuses a pid namespace whose next pid can be set (exit " << probe.exit_code
                   << "): " << probe.error_output;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ::setenv("SCRIV_TEST_IN_PID_NS", "1", 1);
    run_result r = run_command(
        {"unshare", "--pid", "--fork", "--mount-proc", self,
         "--gtest_filter=RecycledPid.ANewChildWithAReusedPidIsNotTheOldOne"},
        60);
    ::unsetenv("SCRIV_TEST_IN_PID_NS");
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timed_out) << "the run in the pid namespace did not end within 60 s\n" << r.output;
    EXPECT_EQ(r.exit_code, 0) << r.output << r.error_output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    return;
  }
  auto old = start_process({"sh", "-c", "exit 3"}, "", "");
  ASSERT_TRUE(old);
  ASSERT_EQ(wait_process(*old, 10), 3);
  // A start time counts clock ticks (10 ms): a child forced onto the same pid
  // within the same tick would be the same process by every mark the system
  // keeps. A real pid comes round again only after millions of others.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << old->pid - 1 << std::flush;
    ASSERT_TRUE(last) << "cannot set the namespace's next pid";
  }
  auto reused = start_process({"sleep", "30"}, "", "");
  ASSERT_TRUE(reused);
  ASSERT_EQ(reused->pid, old->pid) << "the namespace did not hand out the forced pid";
  // The new child is not answered for from the old one's exit status ...
  EXPECT_TRUE(is_running(*reused));
  EXPECT_FALSE(wait_process(*reused, 0.2).has_value());
  // ... and ending the old record leaves it alone.
  EXPECT_FALSE(kill_process(*old));
  terminate_process(*old, 0.2);
  EXPECT_TRUE(is_running(*reused)) << "the process that took the old pid was killed";
  kill_process(*reused);
  EXPECT_EQ(wait_process(*reused, 5), 128 + SIGKILL);
}

// A fault of the program's own (abort() on another thread, a segfault)
// still runs `before_exit` first, and the program then dies of the signal
// itself; a real-time signal ends it through `before_exit` with 128 + it.
TEST(EndSignals, FaultsAndEverySignalThatEndsRunTheStepFirst) {
  temp_dir dir;
  const rlimit no_core{0, 0};
  struct row {
    const char* name;
    std::function<void()> end;
    bool by_signal;
    int sig;
  };
  const row rows[] = {
      {"abort on a thread", [] { std::thread([] { std::abort(); }).join(); }, true, SIGABRT},
      {"SIGSEGV raised", [] { ::raise(SIGSEGV); }, true, SIGSEGV},
      {"SIGBUS sent", [] { ::kill(::getpid(), SIGBUS); }, true, SIGBUS},
      {"SIGRTMIN+3 sent", [] { ::kill(::getpid(), SIGRTMIN + 3); }, false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path marker = dir.path() / "ran";
    fs::remove(marker);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setrlimit(RLIMIT_CORE, &no_core);
      on_end_signals([&marker](int sig) { std::ofstream(marker) << sig; });
      r.end();
      for (;;) ::pause();
    }
    int status = 0;
    ASSERT_TRUE(scriv::testing::wait_child(child, &status, "the child that ends by the row's way"));
    if (r.by_signal) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), r.sig);
      EXPECT_EQ(read_file(marker), std::to_string(r.sig));
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 128 + SIGRTMIN + 3);
      EXPECT_EQ(read_file(marker), std::to_string(SIGRTMIN + 3));
    }
  }
}
