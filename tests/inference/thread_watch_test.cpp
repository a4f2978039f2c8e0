// The thread count on a busy machine, on given facts: the system's counters
// read from fake /proc texts, the cap at a start, the setting, and the
// watch's decisions over a history of completion speeds and loads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "inference/thread_watch.h"
#include "platform/cpu_load.h"
#include "platform/process_watch.h"

namespace scriv::inference {
namespace {

using std::chrono::seconds;

// A /proc/stat text of `cpus` processors whose aggregate line holds these
// user, system, idle and iowait ticks.
std::string proc_stat(unsigned long long user, unsigned long long system, unsigned long long idle,
                      unsigned long long iowait, unsigned cpus) {
  std::string s = "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " +
                  std::to_string(idle) + " " + std::to_string(iowait) + " 0 0 0 0 0\n";
  for (unsigned i = 0; i < cpus; ++i) s += "cpu" + std::to_string(i) + " 1 0 1 1 0 0 0 0 0 0\n";
  return s + "intr 12345 0 0\nctxt 999\nbtime 1700000000\n";
}

TEST(CpuLoad, CountersAndTheCoresOthersKeepBusy) {
  // 8 processors over one second (100 ticks each, 800 in all): 400 busy
  // ticks are four busy cores; the engine's own 200 ticks leave two.
  const auto a = platform::parse_cpu_counters(proc_stat(1000, 500, 5000, 100, 8));
  const auto b = platform::parse_cpu_counters(proc_stat(1300, 600, 5380, 120, 8));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->cpus, 8u);
  EXPECT_EQ(a->busy, 1500u);
  EXPECT_EQ(a->total, 6600u);
  EXPECT_DOUBLE_EQ(platform::busy_cores(*a, *b), 4.0);
  EXPECT_DOUBLE_EQ(platform::busy_cores(*a, *b, 200), 2.0);
  EXPECT_DOUBLE_EQ(platform::busy_cores(*a, *b, 5000), 0.0) << "never below none";
  EXPECT_DOUBLE_EQ(platform::busy_cores(*a, *a), 0.0) << "no time between the readings";
  // Held to processors 0 and 1 (taskset): only their lines count.
  const std::string two = "cpu  900 0 100 1000 0 0 0 0 0 0\ncpu0 300 0 50 150 0 0 0 0 0 0\n"
                          "cpu1 100 0 0 400 0 0 0 0 0 0\ncpu2 500 0 50 450 0 0 0 0 0 0\n";
  const auto mine = platform::parse_cpu_counters(two, {0, 1});
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->cpus, 2u);
  EXPECT_EQ(mine->busy, 450u);
  EXPECT_EQ(mine->total, 1000u);
  EXPECT_EQ(platform::parse_cpu_counters(two)->cpus, 3u);
  EXPECT_FALSE(platform::allowed_cpus().empty());
  EXPECT_FALSE(platform::parse_cpu_counters("intr 1 2 3\n"));
  EXPECT_FALSE(platform::parse_cpu_counters("cpu  1 2\n"));
  // The machine's own counters can be read here.
  EXPECT_TRUE(platform::read_cpu_counters());
}

TEST(CpuLoad, ProcessTicksAndTheListeningSocket) {
  // A program name with blanks and parentheses: fields count from the last ")".
  const std::string stat =
      "4242 (llama (server) x) S 1 4242 4242 0 -1 4194560 1000 0 0 0 700 55 0 0 20 0 9 0 123 0 0";
  EXPECT_EQ(platform::parse_process_ticks(stat), 755u);
  EXPECT_FALSE(platform::parse_process_ticks("4242 (cut"));
  EXPECT_TRUE(platform::process_ticks(::getpid()));

  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:138A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 91234 1 0 100 0 0 10 0\n"
      "   1: 0100007F:138D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 91300 1 0 100 0 0 10 0\n"
      "   2: 0100007F:138A 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 91555 1 0 100 0 0 10 0\n"
      "   3: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 777 1 0 100 0 0 10 0\n";
  EXPECT_EQ(platform::parse_listening_socket(tcp, "127.0.0.1", 5002), 91234u);
  EXPECT_EQ(platform::parse_listening_socket(tcp, "127.0.0.1", 5005), 91300u);
  EXPECT_EQ(platform::parse_listening_socket(tcp, "127.0.0.1", 8080), 777u) << "0.0.0.0 counts";
  EXPECT_FALSE(platform::parse_listening_socket(tcp, "127.0.0.1", 5003));
  EXPECT_FALSE(platform::holds_socket(::getpid(), 91234));
}

TEST(StartThreads, TheRuleCappedByTheFreeCores) {
  struct row {
    int rule, physical;
    double busy;
    int threads;
  };
  for (const row r : {row{6, 8, 0.0, 6}, row{6, 8, 0.3, 6}, row{6, 8, 2.0, 6}, row{6, 8, 3.6, 4},
                      row{6, 8, 4.0, 4}, row{6, 8, 7.0, 1}, row{6, 8, 12.0, 1}, row{2, 4, 1.0, 2},
                      row{2, 4, 2.0, 2}, row{2, 4, 3.0, 1}, row{1, 2, 0.0, 1}, row{12, 16, 8.0, 8}})
    EXPECT_EQ(threads_for_free_cores(r.rule, r.physical, r.busy), r.threads)
        << r.rule << " " << r.physical << " " << r.busy;
}

TEST(StartThreads, TheSetting) {
  struct row {
    const char* value;
    std::optional<int> threads;
  };
  for (const row r : {row{"3", 3}, row{"1", 1}, row{"16", 16}, row{"0", std::nullopt},
                      row{"-2", std::nullopt}, row{"four", std::nullopt}, row{"2.5", std::nullopt},
                      row{"", std::nullopt}}) {
    ::setenv("YANLAN_CPU_THREADS", r.value, 1);
    EXPECT_EQ(fixed_cpu_threads(), r.threads) << r.value;
  }
  ::setenv("YANLAN_CPU_THREADS", "3", 1);
  set_cpu_load_for_testing([] { return 100.0; });
  EXPECT_EQ(start_threads(), 3) << "the setting fixes the count whatever the load";
  ::unsetenv("YANLAN_CPU_THREADS");
  set_cpu_load_for_testing({});
}

// The watch over a history: each step a completion (tokens, tokens/s,
// cores others kept busy) or a request that begins (with the load then, at
// a time, during a call or not, on a GPU engine or not) and what it gives.
struct step {
  enum kind { completion, request } what;
  long long tokens = 20;
  double speed = 0;
  double busy = 0;
  int at_s = 100;  // seconds after the engine's start
  bool call_running = false;
  bool gpu = false;
  int restart_to = 0;  // 0: no restart
};

step done(double speed, double busy, long long tokens = 20) {
  return {step::completion, tokens, speed, busy};
}
step begins(int at_s, double busy, int restart_to, bool call_running = false, bool gpu = false) {
  step s{step::request};
  s.at_s = at_s;
  s.busy = busy;
  s.restart_to = restart_to;
  s.call_running = call_running;
  s.gpu = gpu;
  return s;
}

TEST(ThreadWatch, Decisions) {
  struct history {
    const char* what;
    std::vector<step> steps;
  };
  const history histories[] = {
      {"a slow completion while 4 cores are busy: down to the 4 free",
       {done(14, 0), done(0.6, 4), begins(100, 4, 4)}},
      {"a collapse does not wait a minute after the start", {done(14, 0), done(0.6, 4), begins(5, 4, 4)}},
      {"slow, then fast again before the next call: no restart",
       {done(14, 0), done(0.6, 4), done(13, 4), begins(100, 4, 0)}},
      {"slow while nothing else runs is no reason (a long context)",
       {done(14, 0), done(0.6, 0.2), begins(100, 0.2, 0)}},
      {"a quarter of the best is not below it", {done(12, 0), done(3, 4), begins(100, 4, 0)}},
      {"short completions say nothing about speed",
       {done(14, 0), done(0.6, 4, 15), done(0.6, 4, 8), begins(100, 4, 0)}},
      {"never during an engine call, and the next call still restarts",
       {done(14, 0), done(0.6, 4), begins(100, 4, 0, true), begins(101, 4, 4)}},
      {"never for a GPU engine", {done(14, 0), done(0.6, 4), begins(100, 4, 0, false, true)}},
      {"the load went away before the call: no restart",
       {done(14, 0), done(0.6, 4), begins(100, 0, 0), begins(101, 4, 0)}},
      {"all cores busy: one thread at least", {done(14, 0), done(0.2, 9), begins(100, 9, 1)}},
      {"down, then idle again: back to the rule, one minute after the restart",
       {done(14, 0), done(0.6, 4), begins(100, 4, 4), done(9, 0), begins(130, 0, 0), begins(161, 0, 6)}},
      {"down, then two cores free again: up by what is free",
       {done(14, 0), done(0.2, 7), begins(100, 7, 1), done(9, 5), begins(200, 5, 3)}},
      {"at the rule and idle: nothing to do", {done(14, 0), done(14, 0), begins(100, 0, 0)}},
      // The best is the machine's, not the engine's: a count that is slow
      // from its first completion on is measured against it.
      {"slow from the first completion after a restart: down again",
       {done(14, 0), done(0.6, 4), begins(100, 4, 4), done(0.5, 6), begins(110, 6, 2)}},
      {"a restart down that did not raise the speed is not repeated for that load",
       {done(14, 0), done(0.6, 4), begins(100, 4, 4), done(0.6, 4.4), begins(110, 5, 0), done(0.6, 4.2),
        begins(120, 5, 0)}},
      {"one that helped does not hold back the next",
       {done(14, 0), done(0.6, 4), begins(100, 4, 4), done(9, 4), done(0.6, 4.4), begins(110, 5, 3)}},
      {"another load is tried again",
       {done(14, 0), done(0.6, 4), begins(100, 4, 4), done(0.6, 4.4), done(0.3, 6), begins(110, 6, 2)}},
  };
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (const history& h : histories) {
    SCOPED_TRACE(h.what);
    thread_watch watch(6, 8);
    watch.engine_started(6, t0);
    for (std::size_t i = 0; i < h.steps.size(); ++i) {
      const step& s = h.steps[i];
      if (s.what == step::completion) {
        watch.completion({s.tokens, s.speed, s.busy});
        continue;
      }
      const auto now = t0 + seconds(s.at_s);
      const auto plan = watch.restart_due(now, s.call_running, s.gpu, s.busy);
      EXPECT_EQ(plan ? plan->threads : 0, s.restart_to) << "step " << i;
      if (plan) {
        EXPECT_FALSE(plan->why.empty());
        watch.engine_started(plan->threads, now);
      }
    }
  }
}

}  // namespace
}  // namespace scriv::inference
