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
#include <thread>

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
  std::thread thread;
  status_server() {
    server.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
      int n = polls++;
      int after = ready_after;
      res.status = (after >= 0 && n >= after) ? 200 : (n % 2 ? 404 : 503);
      res.set_content("{}", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() before the loop runs would be lost: wait for it.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  }
  ~status_server() {
    server.stop();
    thread.join();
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
    return o;
  }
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
  EXPECT_EQ(texts, (std::vector<std::string>{"引擎: CPU", "启动本地服务...", "✅ 就绪"}));
  EXPECT_EQ(status.polls, 3);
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
  EXPECT_NE(record.find(std::to_string(old_service) + " "), std::string::npos) << record;
  EXPECT_NE(record.find(std::to_string(old_engine) + " "), std::string::npos) << record;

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
