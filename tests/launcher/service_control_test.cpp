// The engine control: starting the service hidden in the product layout,
// polling its status route, the failure texts, and ending exactly the
// processes it started.
#include "launcher/service_control.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "platform/process_record.h"
#include "support/standin_server.h"
#include "support/test_support.h"

namespace scriv::launcher {
namespace {

using scriv::testing::read_file;
using scriv::testing::temp_dir;
using scriv::testing::write_file;

// Alive and not a zombie.
bool process_alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

int read_pid(const std::filesystem::path& p) {
  for (int i = 0; i < 100; ++i) {
    try {
      std::string s = read_file(p);
      if (!s.empty() && s.back() == '\n') return std::stoi(s);
    } catch (...) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

struct status_server {
  httplib::Server server;
  std::atomic<int> polls{0};
  std::atomic<int> ready_after{0};  // answers 503 for this many polls, then 200; -1: never
  int port = 0;
  std::optional<scriv::testing::standin_server> serving;
  status_server() {
    server.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
      int n = polls++;
      int after = ready_after;
      res.status = (after >= 0 && n >= after) ? 200 : (n % 2 ? 404 : 503);
      res.set_content("{}", "application/json");
    });
    port = serving.emplace(server).port();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

struct EngineFixture : ::testing::Test {
  temp_dir t;
  std::filesystem::path base = t.path() / "product";
  status_server status;
  std::vector<std::string> texts;

  // engine/scrivd/scrivd: a stand-in service. It records its working
  // directory, prints to the log, starts an "engine" in a group of its own
  // (as the real service does), and waits.
  void install_service(const std::string& body) {
    auto dir = base / "engine" / "scrivd";
    std::filesystem::create_directories(dir);
    write_file(dir / "scrivd", "#!/bin/sh\n" + body + "\n");
    ::chmod((dir / "scrivd").c_str(), 0755);
  }
  engine_options options() {
    engine_options o;
    o.base = base;
    o.url = status.url();
    o.polls = 4;
    o.poll_wait_s = 0.05;
    o.provisioning = provision_config{};
    o.provisioning->base = base;
    o.provisioning->has_gpu = [] { return false; };
    // The status route is this test's own server, standing for the service
    // (whose stand-in listens nowhere); `squatter` makes it the stranger it is.
    if (!squatter) o.listener_check = [] { return true; };
    return o;
  }
  bool squatter = false;
  status_callback cb() {
    return [this](const std::string& m) { texts.push_back(m); };
  }
};

TEST_F(EngineFixture, ReadyServiceAndItsEngineEndAtStop) {
  install_service(
      "pwd > started_in.txt\necho service-line\nsetsid sleep 300 &\necho $! > engine.pid\nexec sleep 300");
  status.ready_after = 2;  // 503, 404, then 200
  Engine engine(options());
  EXPECT_TRUE(engine.prepare(cb()));
  // The stand-in's status names no engine: only the service is said to be ready.
  EXPECT_EQ(texts, (std::vector<std::string>{"引擎: CPU", "启动本地服务...", "✅ 本地服务就绪",
                                             "⚠️ 引擎未运行：推理引擎没有启动（详见 engine/scrivd.log），现在还不能改写"}));
  EXPECT_EQ(status.polls, 4);  // three polls, then the engine's state
  ASSERT_TRUE(engine.srv_proc());
  int service = engine.srv_proc()->pid;
  int child_engine = read_pid(base / "engine" / "engine.pid");
  ASSERT_GT(child_engine, 0);
  EXPECT_EQ(read_file(base / "engine" / "started_in.txt"), (base / "engine").string() + "\n");
  EXPECT_NE(read_file(base / "engine" / "scrivd.log").find("service-line"), std::string::npos);
  EXPECT_TRUE(process_alive(service));
  EXPECT_TRUE(process_alive(child_engine));

  engine.stop();
  EXPECT_FALSE(process_alive(service));
  EXPECT_FALSE(process_alive(child_engine));
  // Not ours: a process we did not start survives.
}

TEST_F(EngineFixture, NoAnswerInTimeLeavesTheServiceRunningUntilStop) {
  install_service("echo again\nexec sleep 300");
  status.ready_after = -1;
  Engine engine(options());
  EXPECT_FALSE(engine.prepare(cb()));
  EXPECT_EQ(texts.back(), "⚠️ 服务启动超时");
  EXPECT_EQ(status.polls, 4);
  ASSERT_TRUE(engine.srv_proc());
  EXPECT_TRUE(process_alive(engine.srv_proc()->pid));
  engine.stop();
  EXPECT_FALSE(process_alive(engine.srv_proc()->pid));

  // The log is appended to across runs.
  Engine second(options());
  second.prepare(cb());
  second.stop();
  std::string log = read_file(base / "engine" / "scrivd.log");
  EXPECT_NE(log.find("again\nagain"), std::string::npos) << log;
}

TEST_F(EngineFixture, StartFailureIsCutTo50Characters) {
  // No service installed: the start fails with a long reason.
  std::filesystem::create_directories(base / "engine");
  Engine engine(options());
  EXPECT_FALSE(engine.prepare(cb()));
  const std::string& last = texts.back();
  ASSERT_EQ(last.rfind("准备失败: ", 0), 0u) << last;
  EXPECT_EQ(last.size() - std::string("准备失败: ").size(), 50u) << last;
  EXPECT_EQ(status.polls, 0);
  EXPECT_EQ(failure_text("短"), "准备失败: 短");
  EXPECT_EQ(failure_text(std::string(60, 'x') + "砚"), "准备失败: " + std::string(50, 'x'));
  EXPECT_EQ(failure_text(std::string(49, 'x') + "砚澜"), "准备失败: " + std::string(49, 'x') + "砚");
}

// An earlier launcher crashed: its service and engine still run and would
// answer the polls in place of the new service. The record ends exactly
// them; a process that merely has the same program, or a recorded id that now
// names another process, is left alone.
TEST_F(EngineFixture, LeftoverServicesAreNeverEnded) {
  install_service("setsid sleep 300 &\necho $! > engine.pid\nsleep 300");
  status.ready_after = 3;
  auto crashed = std::make_unique<Engine>(options());
  ASSERT_TRUE(crashed->prepare(cb()));
  const int old_service = crashed->srv_proc()->pid;
  const int old_engine = read_pid(base / "engine" / "engine.pid");
  ASSERT_GT(old_engine, 0);
  crashed.reset();  // no stop: the launcher died
  std::string record = read_file(base / "engine" / "launcher.pids");
  EXPECT_NE(record.find("service " + std::to_string(old_service) + " "), std::string::npos) << record;

  // Not ours: the same program started by someone else, and a record line
  // whose id now belongs to a process started later.
  auto stranger = platform::start_process({"sleep", "300"}, "/", "");
  ASSERT_TRUE(stranger);
  {
    std::ofstream more(base / "engine" / "launcher.pids", std::ios::app);
    more << stranger->pid << ' ' << stranger->pid << " 1 /usr/bin/sleep\n";
  }

  status.polls = 0;
  Engine next(options());
  ASSERT_TRUE(next.prepare(cb()));
  EXPECT_FALSE(process_alive(old_service));
  EXPECT_FALSE(process_alive(old_engine));
  EXPECT_TRUE(process_alive(stranger->pid));
  ASSERT_TRUE(next.srv_proc());
  EXPECT_TRUE(process_alive(next.srv_proc()->pid));
  next.stop();
  EXPECT_FALSE(process_alive(next.srv_proc()->pid));
  EXPECT_FALSE(std::filesystem::exists(base / "engine" / "launcher.pids"));
  platform::kill_process(*stranger);
  platform::wait_process(*stranger, 5);
}

// A copy of `sleep` under the given name, started in a group of its own.
platform::child_process start_copy_of_sleep(const std::filesystem::path& program) {
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
  ::chmod(program.c_str(), 0755);
  auto child = platform::start_process({program.string(), "300"}, "/", "");
  EXPECT_TRUE(child);
  return child.value_or(platform::child_process{});
}

// The service adds the engine it starts to the record when it starts it,
// however late (here a second after the launcher's polls ended), and the
// engine outlives its service's end: the next launcher ends it through the
// record, but only that very process running this product's engine program.
TEST_F(EngineFixture, EngineStartedLateIsEndedAfterACrash) {
  const auto engine_exe = t.path() / "YanlanAPI" / "YanlanAPI.exe";
  std::filesystem::create_directories(engine_exe.parent_path());
  std::filesystem::copy_file("/bin/sleep", engine_exe);
  install_service("sleep 1\nsetsid " + engine_exe.string() +
                  " 300 &\npid=$!\nwhile [ ! -e /proc/$pid/exe ] || [ \"$(readlink /proc/$pid/exe)\" != " +
                  engine_exe.string() + " ]; do sleep 0.05; done\n"
                  "echo \"engine $pid $(cut -d' ' -f5 /proc/$pid/stat) $(cut -d' ' -f22 /proc/$pid/stat) " +
                  engine_exe.string() + "\" >> \"$SCRIV_PROCESS_RECORD\"\necho $pid > engine.pid\nsleep 300");
  status.ready_after = 0;
  auto crashed = std::make_unique<Engine>(options());
  ASSERT_TRUE(crashed->prepare(cb()));
  const int service = crashed->srv_proc()->pid;
  const int late_engine = read_pid(base / "engine" / "engine.pid");
  ASSERT_GT(late_engine, 0);
  crashed.reset();                  // the launcher died
  platform::kill_process({service});  // and so did its service, leaving its engine
  platform::wait_process({service}, 5);
  ASSERT_TRUE(process_alive(late_engine));
  EXPECT_NE(read_file(base / "engine" / "launcher.pids").find("engine " + std::to_string(late_engine) + " "),
            std::string::npos);

  // Recorded as engines, but not this product's engine program, or no longer
  // the process that was recorded: left alone.
  auto other_program = start_copy_of_sleep(t.path() / "other" / "llama-server");
  auto reused_id = start_copy_of_sleep(t.path() / "YanlanAPI2" / "YanlanAPI.exe");
  platform::append_process_record((base / "engine" / "launcher.pids").string(), "engine", other_program.pid,
                                  platform::executable_of(other_program.pid));
  {
    std::ofstream more(base / "engine" / "launcher.pids", std::ios::app);
    more << "engine " << reused_id.pid << ' ' << reused_id.pid << " 1 " << platform::executable_of(reused_id.pid)
         << '\n';
  }

  install_service("exec sleep 300");
  Engine next(options());
  ASSERT_TRUE(next.prepare(cb()));
  EXPECT_FALSE(process_alive(late_engine));
  EXPECT_TRUE(process_alive(other_program.pid));
  EXPECT_TRUE(process_alive(reused_id.pid));
  next.stop();
  for (auto c : {other_program, reused_id}) {
    platform::kill_process(c);
    platform::wait_process(c, 5);
  }
}

// While the launcher that started the running service still runs, a second
// launcher on the same product ends nothing and starts nothing: it says so,
// uses that service, and leaves it running when it ends. Once the first
// launcher is gone, its service counts as left behind.
TEST_F(EngineFixture, SecondLauncherUsesTheFirstOnesService) {
  install_service("sleep 300");
  const std::string record = (base / "engine" / "launcher.pids").string();
  auto first_launcher = start_copy_of_sleep(t.path() / "first" / "launcher");
  auto first_service = platform::start_process({(base / "engine" / "scrivd" / "scrivd").string()},
                                               (base / "engine").string(), "");
  ASSERT_TRUE(first_service);
  ASSERT_TRUE(platform::append_process_record(record, "launcher", first_launcher.pid,
                                              platform::executable_of(first_launcher.pid)));
  ASSERT_TRUE(scriv::testing::eventually([&] {
    return platform::runs_program(first_service->pid, (base / "engine" / "scrivd" / "scrivd").string());
  }));
  ASSERT_TRUE(platform::append_process_record(record, "service", first_service->pid,
                                              (base / "engine" / "scrivd" / "scrivd").string()));
  const std::string before = read_file(record);

  status.ready_after = 0;
  Engine second(options());
  EXPECT_TRUE(second.prepare(cb()));
  EXPECT_EQ(texts, (std::vector<std::string>{"已有启动器在运行，直接使用其本地服务", "✅ 本地服务就绪",
                                             "⚠️ 引擎未运行：推理引擎没有启动（详见 engine/scrivd.log），现在还不能改写"}));
  EXPECT_FALSE(second.srv_proc());
  second.stop();
  EXPECT_TRUE(process_alive(first_service->pid));
  EXPECT_EQ(read_file(record), before);

  platform::kill_process(first_launcher);
  platform::wait_process(first_launcher, 5);
  texts.clear();
  Engine third(options());
  EXPECT_TRUE(third.prepare(cb()));
  EXPECT_EQ(texts[texts.size() - 2], "✅ 本地服务就绪");
  EXPECT_FALSE(process_alive(first_service->pid));
  ASSERT_TRUE(third.srv_proc());
  third.stop();
  platform::wait_process(*first_service, 5);
}

// A program of another kind that holds the service's port and answers its
// status route with 200 is no service of ours: no window, and the writer is
// told why. Only the service this control started, one the record names,
// or one running this product's service program counts as ours.
TEST_F(EngineFixture, AnotherProgramOnThePortIsNotTheService) {
  install_service("sleep 300");
  status.ready_after = 0;
  squatter = true;
  Engine engine(options());
  EXPECT_FALSE(engine.prepare(cb()));
  EXPECT_FALSE(engine.service_is_ours());  // the test program holds the port
  EXPECT_EQ(texts.back(), "⚠️ 端口 " + std::to_string(status.port) + "（127.0.0.1:" + std::to_string(status.port) +
                              "）已被其他程序占用，它不是砚澜的本地服务；请关闭占用该端口的程序后重新打开砚澜");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "✅ 本地服务就绪"), 0);
  ASSERT_TRUE(engine.srv_proc());
  EXPECT_TRUE(engine.is_our_service(engine.srv_proc()->pid));
  EXPECT_FALSE(engine.is_our_service(platform::own_process_id()));
  auto stranger = start_copy_of_sleep(t.path() / "other" / "server");
  EXPECT_FALSE(engine.is_our_service(stranger.pid));
  // The product's own service program, started by hand, is ours.
  auto by_hand = platform::start_process({(base / "engine" / "scrivd" / "scrivd").string()},
                                         (base / "engine").string(), "");
  ASSERT_TRUE(by_hand);
  EXPECT_TRUE(scriv::testing::eventually([&] { return engine.is_our_service(by_hand->pid); }));
  engine.stop();
  platform::terminate_process(stranger, 5);
  platform::terminate_process(*by_hand, 5);
}

TEST_F(EngineFixture, StopBeforeTheStartMeansNoService) {
  install_service("exec sleep 300");
  Engine engine(options());
  engine.stop();
  EXPECT_FALSE(engine.prepare(cb()));
  EXPECT_FALSE(engine.srv_proc());
  EXPECT_EQ(texts.back().rfind("准备失败: ", 0), 0u);
}

}  // namespace
}  // namespace scriv::launcher
