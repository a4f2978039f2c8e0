// The real scrivd in a temporary product directory brings the engine double
// up in the background and reports it through "/api/status".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "inference/engine_fixture.h"
#include "platform/http_client.h"
#include "platform/process.h"

namespace scriv::testing {
namespace {

class ScrivdEngine : public ::testing::Test {
 protected:
  engine_machine m;
  fs::path service_log = m.root() / "scrivd.log";
  std::optional<platform::child_process> service;

  void SetUp() override {
    fs::copy_file(product_dir() / "scrivd", m.service_dir() / "scrivd");
    if (fs::exists(product_dir() / "webui.html"))
      fs::copy_file(product_dir() / "webui.html", m.service_dir() / "webui.html");
  }
  void TearDown() override {
    if (service) {
      platform::kill_process(*service);
      platform::wait_process(*service, 5);
    }
    scriv::testing::kill_recorded_engines(m.engine_dir() / "engine_double.jsonl");
  }
  void start_service() {
    service = platform::start_process({(m.service_dir() / "scrivd").string()},
                                      m.service_dir().string(), service_log.string());
    ASSERT_TRUE(service);
  }
  // Waits until the service's output holds `needle`; its output so far.
  std::string wait_for_output(const std::string& needle, double seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string out;
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(service_log);
      out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (out.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
  }
  nlohmann::json status() {
    platform::http_request r;
    r.url = "http://127.0.0.1:5005/api/status";
    r.connect_timeout_s = 5;
    r.idle_timeout_s = 10;
    platform::http_response resp = platform::http_send(r);
    EXPECT_TRUE(resp.replied()) << resp.reason;
    return nlohmann::json::parse(resp.body, nullptr, false);
  }
};

TEST_F(ScrivdEngine, EngineComesUpInTheBackground) {
  fs::path dir = m.engine_dir();
  fs::copy_file(bin_dir() / "YanlanAPI.exe", dir / "YanlanAPI.exe");
  write_bytes(dir / "Yanlan.lmke", "GGUF-test-model");
  start_service();
  std::string out = wait_for_output("YanlanAPI 就绪");
  ASSERT_NE(out.find("YanlanAPI 就绪\n"), std::string::npos) << out;
  EXPECT_LT(out.find("启动砚澜引擎服务..."), out.find("[YanlanAPI] 就绪，模型加载耗时"));
  EXPECT_LT(out.find("[YanlanAPI] 就绪，模型加载耗时"), out.find("YanlanAPI 就绪\n"));
  nlohmann::json s = status();
  EXPECT_EQ(s["isModelLoaded"], true);
  EXPECT_EQ(s["engineWaiting"], false);
  EXPECT_EQ(s["engineMode"], "CPU");
  // A model the writer placed is named by its file, not by the product's label.
  EXPECT_EQ(s["modelFile"], "Yanlan.lmke");
  std::ifstream rec(dir / "engine_double.jsonl");
  std::string first;
  std::getline(rec, first);
  auto argv = nlohmann::json::parse(first)["argv"];
  EXPECT_EQ(argv.at(9), "-ngl");
  EXPECT_EQ(argv.at(10), "0");
}

// A service ended from outside (a process manager's SIGTERM, Ctrl+C, Ctrl+\,
// a stray user, I/O, profiling or real-time signal) ends the engine it
// started and reaps it before it exits: nothing is left on the engine's
// port, not even a zombie. A fault signal (its own abort() or bad access as
// much as one sent) ends the engine too, and the service then dies of it.
TEST_F(ScrivdEngine, EndedBySignalEndsAndReapsItsEngine) {
  fs::path dir = m.engine_dir();
  fs::copy_file(bin_dir() / "YanlanAPI.exe", dir / "YanlanAPI.exe");
  write_bytes(dir / "Yanlan.lmke", "GGUF-test-model");
  // The fault signals' default action dumps core: not here.
  const rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGIO, SIGPROF, SIGSTKFLT, SIGRTMIN, SIGRTMAX,
                  SIGSYS, SIGTRAP, SIGABRT, SIGBUS}) {
    fs::remove(dir / "engine_double.jsonl");
    fs::remove(service_log);
    start_service();
    std::string out = wait_for_output("YanlanAPI 就绪");
    ASSERT_NE(out.find("YanlanAPI 就绪\n"), std::string::npos) << out;
    std::ifstream rec(dir / "engine_double.jsonl");
    std::string first;
    std::getline(rec, first);
    const int engine = nlohmann::json::parse(first)["pid"].get<int>();
    ASSERT_GT(engine, 0);
    ::kill(service->pid, sig);
    EXPECT_EQ(platform::wait_process(*service, 15), std::optional<int>(128 + sig)) << sig;
    service.reset();
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(engine))) << "engine left after signal " << sig;
    platform::http_request r;
    r.url = "http://127.0.0.1:5002/health";
    r.connect_timeout_s = 1;
    EXPECT_FALSE(platform::http_send(r).replied());
  }
}

TEST_F(ScrivdEngine, NoEngineDirectoryLeavesTheServiceServing) {
  start_service();
  std::string out = wait_for_output("YanlanAPI 未就绪");
  EXPECT_NE(out.find("[YanlanAPI] 未找到 "), std::string::npos) << out;
  EXPECT_NE(out.find("YanlanAPI 未就绪"), std::string::npos) << out;
  nlohmann::json s = status();
  EXPECT_EQ(s["isModelLoaded"], false);
  EXPECT_EQ(s["engineWaiting"], false) << "the wait is over: no engine, not a slow load";
}

TEST_F(ScrivdEngine, StatusOfAHungEngineMakesOneHealthCheck) {
  // A hung engine holds every health check for its full 3 s. A status read
  // never waits for one: it tells the last known state at once, and one
  // check at a time runs beside the reads, whose end the next reads tell.
  fs::path dir = m.engine_dir();
  fs::copy_file(bin_dir() / "YanlanAPI.exe", dir / "YanlanAPI.exe");
  write_bytes(dir / "Yanlan.lmke", "GGUF-test-model");
  start_service();
  ASSERT_NE(wait_for_output("YanlanAPI 就绪\n").find("YanlanAPI 就绪\n"), std::string::npos);
  write_bytes(dir / "engine_double.scenario", "hang=1");
  auto health_checks = [&] {
    std::ifstream rec(dir / "engine_double.jsonl");
    int n = 0;
    for (std::string line; std::getline(rec, line);)
      n += line.find("\"/health\"") != std::string::npos;
    return n;
  };
  const int before = health_checks();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status()["isModelLoaded"], true) << "the last known state";
  EXPECT_TRUE(eventually([&] { return health_checks() - before >= 1; }));
  EXPECT_EQ(health_checks() - before, 1) << "one check at a time, whatever the reads";
  EXPECT_TRUE(eventually([&] { return status()["isModelLoaded"] == false; }, 1500))
      << "once the check has failed, the reads say so";
  write_bytes(dir / "engine_double.scenario", "");
}

}  // namespace
}  // namespace scriv::testing
