// Engine start, supervision and generation in-process against the engine
// double, on the fixed engine port inside a private network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "container_writer.h"
#include "engine_fixture.h"
#include "inference/completion.h"
#include "inference/cpu_variants.h"
#include "inference/engine_address.h"
#include "inference/engine_start.h"
#include "inference/sizing.h"
#include "inference/testing.h"
#include "inference/thread_watch.h"
#include "inference/yanlan_client.h"
#include "platform/cpu_load.h"
#include "platform/process.h"
#include "platform/process_record.h"
#include "support/standin_server.h"
#include "text/utf8.h"

namespace scriv::testing {
namespace {

using namespace scriv::inference;
using nlohmann::json;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

const std::string PROMPT =
    "<|im_start|>system\n改写<|im_end|>\n<|im_start|>"
    "user\n因此我们进行了12次试验。\n\n但是结果非常好<|im_end|>\n<|im_start|>assistant\n";
const std::u32string ANSWER = U"所以我们开展了12次试验。\n\n不过结果十分好";

class EngineSupervision : public ::testing::Test {
 protected:
  engine_machine m;
  fs::path dir;

  // Every case ends what it started, its own doubles included, so the next
  // case finds the engine port free.
  void TearDown() override {
    reset_engine_start_for_testing();
    if (!dir.empty()) kill_recorded_engines(dir / "engine_double.jsonl");
  }

  // An engine directory holding the double and a plain model.
  void install(const std::string& name = "YanlanAPI_cpu", bool gpu = false) {
    dir = m.engine_dir(name);
    if (gpu) m.make_gpu_machine(dir);
    fs::copy_file(bin_dir() / "YanlanAPI.exe", dir / "YanlanAPI.exe",
                  fs::copy_options::overwrite_existing);
    write_bytes(dir / "Yanlan.lmke", "GGUF-test-model");
    reset_engine_manager_state_for_testing(m.service_dir().string());
    // The machine is taken as idle: the thread count is the rule's.
    set_cpu_load_for_testing([] { return 0.0; });
  }
  void scenario(const std::string& items) { write_bytes(dir / "engine_double.scenario", items); }

  // An engine an earlier run of the service started, as the launcher's
  // process record names it (pid, start time, program), once it answers.
  platform::child_process earlier_engine() {
    auto own = platform::start_process(
        {(dir / "YanlanAPI.exe").string(), "-m", (dir / "Yanlan.lmke").string(), "--host",
         "127.0.0.1", "--port", "5002"},
        dir.string(), "");
    EXPECT_TRUE(own);
    const fs::path pids = m.root() / "launcher.pids";
    EXPECT_TRUE(platform::append_process_record(pids.string(), "engine", own->pid,
                                                (dir / "YanlanAPI.exe").string()));
    m.set_env(platform::PROCESS_RECORD_ENV, pids.string());
    for (int i = 0; i < 50 && !is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return *own;
  }

  std::vector<json> record(const std::string& event) {
    std::vector<json> out;
    std::ifstream in(dir / "engine_double.jsonl");
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line);
      if (j["event"] == event) out.push_back(j);
    }
    return out;
  }
  std::vector<std::string> completion_bodies() {
    std::vector<std::string> out;
    for (const json& r : record("request"))
      if (r["path"] == "/completion") out.push_back(r["body"]);
    return out;
  }
  // A GPU engine whose stream of PROMPT breaks after two pieces as `how`
  // says: the pieces so far and the stream line; returns what was printed.
  std::string break_gpu_stream(const std::string& how) {
    install("YanlanAPI", true);
    start();
    EXPECT_EQ(engine_mode(), "GPU");
    scenario(how);
    CaptureStdout();
    std::u32string got = generate_stream(text::from_utf8(PROMPT));
    std::string out = GetCapturedStdout();
    EXPECT_EQ(got, ANSWER.substr(0, 4)) << how;
    EXPECT_TRUE(last_stream_cut_off()) << how;
    EXPECT_EQ(lines_with(out, "[YanlanAPI] 流式异常: ").size(), 1u) << how << out;
    return out;
  }
  // Starts the engine and returns what was printed meanwhile.
  std::string start(double timeout = 10, bool expected = true) {
    CaptureStdout();
    bool ok = ensure_started(timeout);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(ok, expected) << out;
    return out;
  }
};

std::vector<std::string> argv_of(const json& start_event) { return start_event["argv"]; }

// Gone and reaped: no entry left in /proc, not even a zombie.
bool reaped(int pid) {
  for (int i = 0; i < 50; ++i) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}


bool process_gone(int pid) {
  for (int i = 0; i < 50; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(stat, s);
    if (!stat || s.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The thread count an idle machine gives the engine: the rule's, but never
// more than the processors this process (and so its engine) may run on, as
// under taskset.
int idle_threads() {
  const int allowed = static_cast<int>(platform::allowed_cpus().size());
  return std::max(1, std::min({_cpu_threads(), std::max(1, std::min(_physical_cores(), allowed))}));
}

TEST_F(EngineSupervision, CpuStartPassesTheCommandLineAndIsAdoptedLater) {
  install();
  std::string out = start();
  auto starts = record("start");
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> argv = argv_of(starts[0]);
  std::string slots = std::to_string(_cpu_parallel_slots());
  std::string threads = std::to_string(idle_threads());
  EXPECT_EQ(_cpu_threads(), cpu_threads_rule(platform::logical_cores(), _physical_cores()));
  EXPECT_EQ(argv, (std::vector<std::string>{(dir / "YanlanAPI.exe").string(), "-m",
                                            (dir / "Yanlan.lmke").string(), "--host", "127.0.0.1",
                                            "--port", "5002", "-c", "8192", "-ngl", "0", "-np",
                                            slots, "-t", threads, "-tb", threads, "-b", "512",
                                            "--kv-unified"}));
  EXPECT_EQ(starts[0]["cwd"], dir.string());
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 启动 " + (dir / "YanlanAPI.exe").string() + " (模型 " +
                                (dir / "Yanlan.lmke").string() + ")...")
                .size(),
            1u);
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 推理模式: CPU + 并发x" + slots + " + 线程" + threads +
                                "（内存/核心自适应）")
                .size(),
            1u);
  auto ready = lines_with(out, "[YanlanAPI] 就绪，模型加载耗时 ");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].substr(ready[0].size() - 1), "s");
  EXPECT_EQ(engine_mode(), "CPU");
  EXPECT_TRUE(engine_ready());
  EXPECT_NE(read_file(dir / "engine.log").find("engine double: listening"), std::string::npos);
  // Later calls find the engine answering: no second process.
  EXPECT_TRUE(ensure_started());
  EXPECT_EQ(record("start").size(), 1u);
}

TEST_F(EngineSupervision, ContainerIsDecryptedBeforeTheStart) {
  install();
  fs::remove(dir / "Yanlan.lmke");
  write_container((dir / "Yanlan.enc").string(), "GGUF-encrypted-model");
  m.set_env("YANLAN_ENCRYPT_PASSWORD", TEST_PASSPHRASE);
  reset_engine_manager_state_for_testing(m.service_dir().string());
  std::string out = start();
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 检测到加密模型，解密中...").size(), 1u);
  EXPECT_EQ(argv_of(record("start").at(0)).at(2), (dir / "tmp_model.gguf").string());
  EXPECT_EQ(read_file(dir / "tmp_model.gguf"), "GGUF-encrypted-model");
}

TEST_F(EngineSupervision, AContainerThatCannotBeOpenedStartsNothing) {
  install();
  fs::remove(dir / "Yanlan.lmke");
  write_container((dir / "Yanlan.enc").string(), "GGUF-encrypted-model", "another-passphrase");
  m.set_env("YANLAN_ENCRYPT_PASSWORD", TEST_PASSPHRASE);
  reset_engine_manager_state_for_testing(m.service_dir().string());
  std::string out = start(10, false);
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 解密模型失败: ").size(), 1u);
  EXPECT_TRUE(lines_with(out, "[YanlanAPI] 启动 ").empty());
  EXPECT_TRUE(record("start").empty());
  EXPECT_FALSE(fs::exists(dir / "tmp_model.gguf"));
}

TEST_F(EngineSupervision, MissingExecutableOrModel) {
  fs::path first = m.engine_dir("YanlanAPI_cpu");
  std::string out = start(10, false);
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 未找到 " + (first / "YanlanAPI.exe").string()).size(), 1u);
  CaptureStdout();
  EXPECT_EQ(generate(U"x"), U"");
  EXPECT_EQ(generate_stream(U"x"), U"");
  out = GetCapturedStdout();
  EXPECT_TRUE(lines_with(out, "异常").empty()) << out;

  install();
  fs::remove(dir / "Yanlan.lmke");
  reset_engine_manager_state_for_testing(m.service_dir().string());
  out = start(10, false);
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 未找到模型 " + (dir / "Yanlan.enc").string()).size(), 1u);
  EXPECT_TRUE(record("start").empty());
}

TEST_F(EngineSupervision, GpuStart) {
  install("YanlanAPI", true);
  std::string out = start();
  std::vector<std::string> argv = argv_of(record("start").at(0));
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 7, argv.end()),
            (std::vector<std::string>{"-c", "4096", "-ngl", "999", "-np", "2", "--kv-unified"}));
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 推理模式: GPU(CUDA) + 并发x2（按显存自适应）").size(), 1u);
  auto ready = lines_with(out, "[YanlanAPI] 就绪，模型加载耗时 ");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_NE(ready[0].find("s (GPU)"), std::string::npos);
  EXPECT_EQ(engine_mode(), "GPU");
}

TEST_F(EngineSupervision, GpuEngineThatNeverAnswersFallsBackToTheCpu) {
  install("YanlanAPI", true);
  scenario("ready_only_cpu=1");
  std::string out = start(3);
  auto starts = record("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(argv_of(starts[0]).at(10), "999");
  std::vector<std::string> cpu = argv_of(starts[1]);
  EXPECT_EQ(std::vector<std::string>(cpu.begin() + 7, cpu.begin() + 11),
            (std::vector<std::string>{"-c", "8192", "-ngl", "0"}));
  // The GPU engine the fall-back ended used to stay a zombie child.
  EXPECT_TRUE(reaped(starts[0]["pid"]));
  EXPECT_EQ(
      lines_with(out, "[YanlanAPI] GPU 模式启动失败/超时，自动降级 CPU（写 nogpu.txt）").size(),
      1u);
  auto ready = lines_with(out, "[YanlanAPI] 就绪，模型加载耗时 ");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_NE(ready[0].find("s (CPU降级)"), std::string::npos);
  EXPECT_EQ(read_file(dir / "nogpu.txt"), "auto-fallback: GPU 模式启动失败，自动降级 CPU");
  EXPECT_EQ(read_file(dir / "nogpu.auto"), "auto");
  EXPECT_EQ(engine_mode(), "CPU");
}

TEST_F(EngineSupervision, ACpuEngineOfOursStaysCpuWhenTheGpuDecisionChanges) {
  // A CPU engine started while nogpu.txt stood was relabelled "GPU" once
  // the file was removed, and a connection reset from it then locked the
  // GPU out as a "GPU crash".
  install("YanlanAPI", true);
  write_bytes(dir / "nogpu.txt", "");
  start();
  EXPECT_EQ(engine_mode(), "CPU");
  fs::remove(dir / "nogpu.txt");
  CaptureStdout();
  EXPECT_TRUE(ensure_started());
  EXPECT_EQ(engine_mode(), "CPU") << "the running engine was started with -ngl 0";
  scenario("reset_after=2");
  EXPECT_TRUE(generate_stream(text::from_utf8(PROMPT)).size() == 4u);
  std::string out = GetCapturedStdout();
  EXPECT_TRUE(lines_with(out, "锁死").empty()) << out;
  EXPECT_FALSE(fs::exists(dir / "nogpu.txt"));
  auto starts = record("start");
  ASSERT_EQ(starts.size(), 1u) << "the running engine is kept";
  EXPECT_EQ(argv_of(starts[0]).at(10), "0");
}

TEST_F(EngineSupervision, AnAdoptedEngineTakesTheGpuDecisionsMode) {
  // An engine of ours from an earlier run: its start is unknown here.
  install("YanlanAPI", true);
  const platform::child_process earlier = earlier_engine();
  start();
  EXPECT_EQ(engine_mode(), "GPU");
  EXPECT_EQ(record("start").size(), 1u) << "no process of its own";
  platform::kill_process(earlier);
  platform::wait_process(earlier, 5);
}

TEST_F(EngineSupervision, ACancelledGpuWaitStillEndsInTheFallBack) {
  // A request cancelled during the GPU start wait used to leave the GPU
  // engine waited for at every later request, never falling back.
  install("YanlanAPI", true);
  scenario("ready_only_cpu=1");
  CaptureStdout();
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    stop = true;
  });
  {
    request_scope request([&] { return stop.load(); });
    EXPECT_FALSE(ensure_started(4));
  }
  stopper.join();
  EXPECT_FALSE(fs::exists(dir / "nogpu.txt")) << "a cancel says nothing about the GPU";
  // With no further request the rest of the GPU engine's 4 s is waited out
  // on its own, and the fall-back follows: the late GPU engine was reported
  // as loading for ever and never replaced until a request came.
  const auto before = std::chrono::steady_clock::now();
  bool up = false;
  for (int i = 0; i < 150 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    up = engine_ready() && is_running();
  }
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_TRUE(up);
  EXPECT_LT(waited, std::chrono::seconds(10));
  const engine_status status = engine_status_now();
  EXPECT_TRUE(status.model_loaded);
  EXPECT_FALSE(status.waiting);
  EXPECT_TRUE(ensure_started(4));
  std::string out = GetCapturedStdout();
  auto starts = record("start");
  ASSERT_EQ(starts.size(), 2u) << out;
  EXPECT_EQ(argv_of(starts[0]).at(10), "999");
  EXPECT_EQ(argv_of(starts[1]).at(10), "0");
  EXPECT_TRUE(reaped(starts[0]["pid"]));
  EXPECT_EQ(lines_with(out, "[YanlanAPI] GPU 模式启动失败/超时，自动降级 CPU（写 nogpu.txt）").size(),
            1u)
      << out;
  EXPECT_EQ(read_file(dir / "nogpu.txt"), "auto-fallback: GPU 模式启动失败，自动降级 CPU");
  EXPECT_EQ(engine_mode(), "CPU");
}

TEST_F(EngineSupervision, AnEngineFileThatCannotRunIsNoGpuCrash) {
  // Without the execute bit the GPU start "failed", nogpu.txt was written,
  // and the GPU stayed off after chmod +x.
  install("YanlanAPI", true);
  const fs::path exe = dir / "YanlanAPI.exe";
  fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
  std::string out = start(3, false);
  EXPECT_FALSE(fs::exists(dir / "nogpu.txt")) << out;
  EXPECT_TRUE(lines_with(out, "自动降级").empty()) << out;
  const std::string text = engine_state_text();
  EXPECT_NE(text.find(exe.string()), std::string::npos) << text;
  EXPECT_NE(text.find("没有执行权限"), std::string::npos) << text;
  EXPECT_EQ(text.find("engine.log"), std::string::npos) << text;
  fs::permissions(exe, fs::perms::owner_all);
  start();
  EXPECT_EQ(engine_mode(), "GPU");
  EXPECT_EQ(argv_of(record("start").at(0)).at(10), "999");
  EXPECT_EQ(engine_state_text().find("无法运行"), std::string::npos);
}

TEST_F(EngineSupervision, AContainerThatCannotBeOpenedIsNamedWithItsCause) {
  install();
  fs::remove(dir / "Yanlan.lmke");
  const fs::path enc = dir / "Yanlan.enc";
  struct row {
    const char* what;
    std::function<void()> make;
    const char* passphrase;  // null: the setting is missing
    const char* cause;
  };
  const row rows[] = {
      {"no passphrase setting", [&] { write_container(enc.string(), "GGUF-model"); }, nullptr,
       "YANLAN_ENCRYPT_PASSWORD"},
      {"wrong passphrase", [&] { write_container(enc.string(), "GGUF-model", "another-passphrase"); },
       TEST_PASSPHRASE, "口令不对或文件已损坏"},
      {"damaged",
       [&] {
         write_container(enc.string(), "GGUF-model");
         std::string bytes = read_file(enc);
         bytes[40] = static_cast<char>(bytes[40] ^ 1);
         write_bytes(enc, bytes);
       },
       TEST_PASSPHRASE, "口令不对或文件已损坏"},
      {"truncated", [&] { write_bytes(enc, "RVTQ" + std::string(20, 'x')); }, TEST_PASSPHRASE,
       "文件不完整"},
  };
  for (const row& r : rows) {
    r.make();
    m.set_env("YANLAN_ENCRYPT_PASSWORD",
              r.passphrase ? std::optional<std::string>(r.passphrase) : std::nullopt);
    reset_engine_manager_state_for_testing(m.service_dir().string());
    start(3, false);
    const std::string text = engine_state_text();
    EXPECT_NE(text.find("无法打开加密模型 " + enc.string()), std::string::npos) << r.what << ": " << text;
    EXPECT_NE(text.find(r.cause), std::string::npos) << r.what << ": " << text;
    EXPECT_EQ(text.find("engine.log"), std::string::npos) << r.what << ": " << text;
    EXPECT_TRUE(record("start").empty()) << r.what;
  }
}

TEST_F(EngineSupervision, CpuStartThatTimesOutAndTheNextAttempt) {
  install();
  scenario("never_ready=1");
  std::string out = start(2, false);
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 启动超时").size(), 1u);
  EXPECT_FALSE(engine_ready());
  int first_pid = record("start").at(0)["pid"];
  EXPECT_FALSE(process_gone(first_pid)) << "the engine whose wait ran out is left loading";
  // Our engine dies while loading: only then does an attempt launch another.
  ::kill(-first_pid, SIGKILL);
  ASSERT_TRUE(process_gone(first_pid));
  scenario("");
  start(10, true);
  EXPECT_EQ(record("start").size(), 2u);
}

// Three calls on a machine slower than the wait: the first leaves its engine
// loading, the second waits for that same engine and adopts it, the third
// finds it ready. Ending the slow engine before each launch would never let
// the model come up.
TEST_F(EngineSupervision, StillLoadingEngineIsKilledBeforeEveryNewLaunch) {
  install();
  scenario("load_delay=2.5");  // longer than one wait, shorter than two
  std::string out = start(2, false);
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 启动超时").size(), 1u) << out;
  int first_pid = record("start").at(0)["pid"];
  out = start(2, true);
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 启动 ").size(), 0u) << out;
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 就绪，模型加载耗时 ").size(), 1u) << out;
  EXPECT_TRUE(engine_ready());
  start(2, true);
  auto starts = record("start");
  ASSERT_EQ(starts.size(), 1u) << "one engine, never a second one on the same port";
  EXPECT_EQ(starts[0]["pid"], first_pid);
}

TEST_F(EngineSupervision, AdoptsTheEngineTheLauncherRecorded) {
  // An engine an earlier run of the service started, as the launcher's
  // process record names it (pid, start time, program).
  install();
  const std::optional<platform::child_process> own = earlier_engine();
  std::string out = start();
  EXPECT_TRUE(engine_status_now().model_loaded);
  EXPECT_EQ(record("start").size(), 1u) << "no process of its own";
  EXPECT_TRUE(lines_with(out, "[YanlanAPI] 启动 ").empty());
  EXPECT_EQ(engine_mode(), "CPU");
  platform::kill_process(*own);
  platform::wait_process(*own, 5);
}

TEST_F(EngineSupervision, AStrangerOnTheEnginePortGetsNoArticle) {
  // Any program listening on 127.0.0.1:5002 was taken for the engine.
  install();
  struct row {
    const char* what;
    bool llama;
    bool our_model;  // its "/props" names the model path we would start it with
  };
  // Even a process that the record does not name is no engine of ours when it
  // names our model: anyone can.
  const fs::path pids = m.root() / "launcher.pids";
  write_bytes(pids, "");
  m.set_env(platform::PROCESS_RECORD_ENV, pids.string());
  for (const row r : {row{"a program that answers /health", false, false},
                      row{"an engine holding another model", true, false},
                      row{"an engine the record does not name, holding our model", true, true}}) {
    std::optional<platform::child_process> other_engine;
    httplib::Server stranger;
    std::atomic<int> completions{0};
    std::optional<scriv::testing::standin_server> serving;
    if (r.llama) {
      write_bytes(m.root() / "other.gguf", "GGUF-other");
      const fs::path model = r.our_model ? dir / "Yanlan.lmke" : m.root() / "other.gguf";
      other_engine = platform::start_process(
          {(dir / "YanlanAPI.exe").string(), "-m", model.string(), "--host",
           "127.0.0.1", "--port", "5002"},
          m.root().string(), "");
      ASSERT_TRUE(other_engine);
    } else {
      stranger.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"status\": \"ok\"}", "application/json");
      });
      stranger.Post("/completion", [&](const httplib::Request&, httplib::Response& res) {
        ++completions;
        res.set_content("{\"content\": \"x\"}", "application/json");
      });
      ASSERT_TRUE(serving.emplace(stranger, YANLAN_HOST, YANLAN_PORT).running());
    }
    for (int i = 0; i < 50 && !is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string out = start(3, false);
    CaptureStdout();
    EXPECT_TRUE(generate(text::from_utf8(PROMPT)).empty()) << r.what;
    GetCapturedStdout();
    const engine_status status = engine_status_now();
    EXPECT_FALSE(status.model_loaded) << r.what;
    EXPECT_FALSE(status.model_loaded && status.waiting) << r.what;
    EXPECT_EQ(lines_with(out, "127.0.0.1:5002 上的程序不是本产品的推理引擎").size(), 1u)
        << r.what << out;
    const std::string text = engine_state_text();
    EXPECT_NE(text.find("127.0.0.1:5002"), std::string::npos) << r.what << text;
    EXPECT_NE(text.find("其他程序占用"), std::string::npos) << r.what << text;
    EXPECT_EQ(completions.load(), 0) << r.what;
    if (other_engine) {
      std::ifstream rec(m.root() / "engine_double.jsonl");
      std::string all((std::istreambuf_iterator<char>(rec)), std::istreambuf_iterator<char>());
      EXPECT_EQ(all.find("\"/completion\""), std::string::npos) << r.what;
      platform::kill_process(*other_engine);
      platform::wait_process(*other_engine, 5);
    } else {
      serving->stop();
    }
    EXPECT_TRUE(record("start").empty()) << r.what;
    reset_engine_start_for_testing();
  }
}

TEST_F(EngineSupervision, ConcurrentFirstCallsStartOneEngine) {
  install();
  scenario("load_delay=1.5");
  CaptureStdout();
  bool a = false, b = false;
  std::thread t1([&] { a = ensure_started(10); });
  std::thread t2([&] { b = ensure_started(10); });
  t1.join();
  t2.join();
  GetCapturedStdout();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(record("start").size(), 1u);
}

// ---- one request, one start at the most ------------------------------

TEST_F(EngineSupervision, ARequestWaitsForOneStartAttemptAtTheMost) {
  install();
  scenario("exit_at_once=1");
  CaptureStdout();
  {
    // An engine that exits at once used to be waited for at every
    // generation of the request.
    request_scope request;
    EXPECT_FALSE(ensure_started(1.5));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(ensure_started(1.5));
    EXPECT_TRUE(generate(text::from_utf8(PROMPT)).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  }
  EXPECT_EQ(record("start").size(), 1u);
  {
    request_scope next_request;  // a new request may try again
    EXPECT_FALSE(ensure_started(1.5));
  }
  GetCapturedStdout();
  EXPECT_EQ(record("start").size(), 2u);
}

TEST_F(EngineSupervision, ACallerThatWaitedForAFailedAttemptRunsNoneOfItsOwn) {
  install();
  scenario("exit_at_once=1");
  CaptureStdout();
  bool first = true, second = true;
  std::thread a([&] { first = ensure_started(2); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto before = std::chrono::steady_clock::now();
  std::thread b([&] { second = ensure_started(2); });
  b.join();
  const auto waited = std::chrono::steady_clock::now() - before;
  a.join();
  std::string out = GetCapturedStdout();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_LT(waited, std::chrono::seconds(4)) << "one wait, not two";
  EXPECT_EQ(record("start").size(), 1u) << out;
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 刚结束的启动未成功，不再等待新的启动").size(), 1u);
}

TEST_F(EngineSupervision, AHungEngineIsReplacedOncePerRequest) {
  // An engine of ours that answered and then stops answering for longer
  // than the start time-out hangs rather than loads: it is ended and a new
  // one started, once for the request.
  install();
  start();
  const int hung_pid = record("start").at(0)["pid"];
  scenario("first_hang=1");  // the first engine takes every request, answers none
  bool replaced = false;
  std::u32string answer;
  CaptureStdout();
  {
    request_scope request;
    replaced = ensure_started(5);
    answer = generate(text::from_utf8(PROMPT));
  }
  std::string out = GetCapturedStdout();
  EXPECT_TRUE(replaced) << out;
  EXPECT_EQ(answer, ANSWER);
  EXPECT_EQ(lines_with(out, "无响应，结束并重新启动").size(), 1u) << out;
  EXPECT_EQ(record("start").size(), 2u) << out;
  EXPECT_TRUE(process_gone(hung_pid)) << "the hung engine is ended";

  // Every engine hangs: the request replaces the first once, waits for the
  // second's start, and then gives up without a third.
  scenario("hang=1");
  std::chrono::steady_clock::duration later_generation{};
  CaptureStdout();
  {
    request_scope request;
    replaced = ensure_started(5);
    const auto before = std::chrono::steady_clock::now();
    answer = generate(text::from_utf8(PROMPT));
    later_generation = std::chrono::steady_clock::now() - before;
  }
  out = GetCapturedStdout();
  EXPECT_FALSE(replaced) << out;
  EXPECT_TRUE(answer.empty());
  EXPECT_LT(later_generation, std::chrono::milliseconds(500)) << "the request gave up";
  scenario("");  // lets the doubles' hung handlers go
  EXPECT_EQ(record("start").size(), 3u) << out;
  EXPECT_EQ(lines_with(out, "无响应，结束并重新启动").size(), 1u) << out;
}

TEST_F(EngineSupervision, AHungEngineIsNamedAsHungNotAsLoading) {
  install();
  start();
  scenario("hang=1");
  EXPECT_FALSE(is_running());
  EXPECT_NE(engine_state_text().find("推理引擎已停止响应"), std::string::npos)
      << engine_state_text();
  scenario("");
  EXPECT_TRUE(is_running());
  EXPECT_EQ(engine_state_text().find("停止响应"), std::string::npos);
}

TEST_F(EngineSupervision, AnEngineThatNeverAnsweredIsNotTakenForHung) {
  // Loading takes as long as it takes: an engine that has not answered yet
  // is waited for, never replaced.
  install();
  scenario("never_ready=1");
  start(1, false);
  CaptureStdout();
  const bool ok = ensure_started(1);
  const std::string out = GetCapturedStdout();
  EXPECT_FALSE(ok);
  EXPECT_EQ(record("start").size(), 1u) << out;
  EXPECT_EQ(lines_with(out, "无响应").size(), 0u) << out;
}

TEST_F(EngineSupervision, TheThreadsOfOneRequestShareItsStartWait) {
  // The pool jobs of a per-paragraph request each made a start attempt of
  // their own: four launches for one paragraph.
  install();
  scenario("exit_at_once=1");
  CaptureStdout();
  request_scope request;
  bool first = true, second = true;
  std::thread([&, shared = request.share()] {
    request_scope job(shared);
    first = ensure_started(1.5);
  }).join();
  std::chrono::steady_clock::duration waited{};
  std::thread([&, shared = request.share()] {
    request_scope job(shared);
    const auto before = std::chrono::steady_clock::now();
    second = ensure_started(1.5);
    waited = std::chrono::steady_clock::now() - before;
  }).join();
  EXPECT_FALSE(ensure_started(1.5));  // the request's own thread too
  GetCapturedStdout();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_LT(waited, std::chrono::milliseconds(500));
  EXPECT_EQ(record("start").size(), 1u);
}

TEST_F(EngineSupervision, AStopEndsTheStartWaitWithinASecond) {
  // A cancel used to be seen only at the end of the 120 s wait.
  install();
  scenario("never_ready=1");
  CaptureStdout();
  std::atomic<bool> stop{false};
  auto stopped_after = [&](auto&& wait) {
    stop = false;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      stop = true;
    });
    const auto before = std::chrono::steady_clock::now();
    request_scope request([&] { return stop.load(); });
    EXPECT_FALSE(wait());
    stopper.join();
    return std::chrono::steady_clock::now() - before;
  };
  // The request's own launch and wait.
  EXPECT_LT(stopped_after([] { return ensure_started(30); }), std::chrono::milliseconds(2500));
  // Waiting behind another caller's start (which goes on: it is not this
  // request's to end).
  bool other = true;
  std::thread starter([&] { other = ensure_started(4); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(stopped_after([] { return ensure_started(30); }), std::chrono::milliseconds(2500));
  starter.join();
  const std::string out = GetCapturedStdout();
  EXPECT_FALSE(other);
  EXPECT_EQ(record("start").size(), 1u) << "the stopped wait's engine is adopted\n" << out;
}

TEST_F(EngineSupervision, AStoppedRequestMakesNoEngineCall) {
  install();
  start();
  bool stop = false;
  request_scope request([&] { return stop; });
  EXPECT_EQ(generate(text::from_utf8(PROMPT)), ANSWER);
  stop = true;
  EXPECT_TRUE(generate(text::from_utf8(PROMPT)).empty());
  EXPECT_TRUE(generate_stream(text::from_utf8(PROMPT)).empty());
  EXPECT_EQ(completion_bodies().size(), 1u);
}

TEST_F(EngineSupervision, AnEngineThatDiesIsReapedWithoutACall) {
  install();
  start();
  const int pid = record("start").at(0)["pid"];
  ::kill(-pid, SIGKILL);  // lost, not ended by us: still nobody waits for it
  EXPECT_TRUE(reaped(pid));
}

TEST_F(EngineSupervision, GenerateSendsTheCompletionRequest) {
  install();
  start();
  EXPECT_EQ(generate(text::from_utf8(PROMPT), {.max_new = 50}), ANSWER);
  EXPECT_EQ(generate(text::from_utf8(PROMPT), {.max_new = 60, .sample = true, .temperature = 0.7}),
            ANSWER);
  auto bodies = completion_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  std::string prompt_json = json(PROMPT).dump(-1, ' ', true);
  EXPECT_EQ(
      bodies[0],
      "{\"prompt\": " + prompt_json +
          ", \"n_predict\": 50, \"temperature\": 0.0, \"repeat_penalty\": 1.12, \"seed\": 1337, "
          "\"cache_prompt\": true, \"stream\": true, \"return_progress\": true, "
          "\"timings_per_token\": true, \"stop\": [\"<|eot_id|>\", \"<|end_of_text|>\"]}");
  EXPECT_EQ(
      bodies[1],
      "{\"prompt\": " + prompt_json +
          ", \"n_predict\": 60, \"temperature\": 0.7, \"repeat_penalty\": 1.12, \"seed\": 1337, "
          "\"cache_prompt\": true, \"stream\": true, \"return_progress\": true, "
          "\"timings_per_token\": true, \"stop\": [\"<|eot_id|>\", \"<|end_of_text|>\"], \"top_p\": "
          "1.0, "
          "\"top_k\": 0}");
  for (unsigned char c : bodies[0]) EXPECT_LT(c, 0x80) << "the body is ASCII";
  scenario("content=  见下文\\n");
  EXPECT_EQ(generate(U"x"), U"见下文");
}

// Within one request a body the engine answered is not sent again; a failed
// call keeps nothing, and without a memo every call reaches the engine.
TEST_F(EngineSupervision, AnswerMemoSendsEachBodyOnce) {
  install();
  start();
  {
    answer_memo answers;
    EXPECT_EQ(generate(text::from_utf8(PROMPT), {.max_new = 50}), ANSWER);
    EXPECT_EQ(generate(text::from_utf8(PROMPT), {.max_new = 50}), ANSWER);
    EXPECT_EQ(completion_bodies().size(), 1u);
    EXPECT_EQ(generate(text::from_utf8(PROMPT), {.max_new = 51}), ANSWER)
        << "another budget is another body";
    EXPECT_EQ(
        generate(text::from_utf8(PROMPT), {.max_new = 50, .sample = true, .temperature = 0.01}),
        ANSWER);
    EXPECT_EQ(completion_bodies().size(), 3u);
    scenario("status=500");
    CaptureStdout();
    EXPECT_EQ(generate(U"x"), U"");
    GetCapturedStdout();
    scenario("content=好");
    EXPECT_EQ(generate(U"x"), U"好") << "the failed call is asked again";
    EXPECT_EQ(generate(U"x"), U"好");
    EXPECT_EQ(completion_bodies().size(), 5u);
    {
      answer_memo inner;
      EXPECT_EQ(generate(U"x"), U"好");
      EXPECT_EQ(completion_bodies().size(), 6u) << "a nested memo starts empty";
    }
  }
  generate(U"x");
  generate(U"x");
  EXPECT_EQ(completion_bodies().size(), 8u);
}

// The retry loop's first attempt is the stream's own request: it is answered
// from what the stream gave. A stream cut off keeps nothing.
TEST_F(EngineSupervision, AnswerMemoServesTheStreamsRequestToAnyCaller) {
  install();
  start();
  answer_memo answers;
  const generation_options options{.max_new = 50, .sample = true, .temperature = 0.01};
  EXPECT_EQ(generate_stream(text::from_utf8(PROMPT), options), ANSWER);
  EXPECT_EQ(generate(text::from_utf8(PROMPT), options), ANSWER);
  std::vector<std::u32string> seen;
  EXPECT_EQ(generate_stream(text::from_utf8(PROMPT), options,
                            [&](const std::u32string& p) { seen.push_back(p); }),
            ANSWER);
  EXPECT_EQ(seen, std::vector<std::u32string>{ANSWER}) << "the kept answer comes as one piece";
  EXPECT_EQ(completion_bodies().size(), 1u);
  scenario("reset_after=2");
  CaptureStdout();
  generate_stream(U"y", options);
  GetCapturedStdout();
  scenario("");
  EXPECT_EQ(generate(U"y", options), U"y") << "the cut-off stream is asked again";
  EXPECT_EQ(completion_bodies().size(), 3u);
}

// A CPU variant whose instructions the processor reports but the process
// may not use: the engine dies of the fault signal. The variant is named and
// set aside, the engine started again without it, and the request that met
// the crash is answered by the new engine.
TEST_F(EngineSupervision, AnEngineThatDiesOfItsCpuVariantIsStartedAgainWithoutIt) {
  struct row {
    const char* what;
    const char* scenario;
    const char* crash;  // in the line that names the crash
    bool stream;
  };
  for (const row r : {row{"illegal instruction in the first completion", "", "（非法指令）", false},
                      row{"the same in a stream", "", "（非法指令）", true},
                      row{"illegal instruction while loading, named by the log", ";fault_at=load;log_variant=1",
                          "（非法指令）", false},
                      row{"segfault in the first completion", ";fault_signal=11", "（段错误）", false}}) {
    SCOPED_TRACE(r.what);
    install();
    for (const char* v : {"sapphirerapids", "zen4", "x64"}) write_bytes(dir / ("libggml-cpu-" + std::string(v) + ".so"), "ELF");
    scenario(std::string("cpu_variants=sapphirerapids,zen4,x64;fault_variant=sapphirerapids") + r.scenario);
    CaptureStdout();
    const bool up = ensure_started(20);
    const std::u32string got = r.stream ? generate_stream(text::from_utf8(PROMPT), {.max_new = 50})
                                        : generate(text::from_utf8(PROMPT), {.max_new = 50});
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(up) << out;
    EXPECT_EQ(got, ANSWER) << out;
    // The flag speaks of the thread's last stream: a row without one would
    // read what an earlier case's stream left.
    if (r.stream) {
      EXPECT_FALSE(last_stream_cut_off());
    }
    const auto named = lines_with(out, std::string("[YanlanAPI] 推理引擎在当前处理器上崩溃") + r.crash);
    ASSERT_EQ(named.size(), 1u) << out;
    EXPECT_NE(named[0].find("libggml-cpu-sapphirerapids.so"), std::string::npos) << named[0];
    EXPECT_FALSE(fs::exists(dir / "libggml-cpu-sapphirerapids.so"));
    EXPECT_TRUE(fs::exists(dir / "cpu-variants-off" / "libggml-cpu-sapphirerapids.so"));
    EXPECT_TRUE(fs::exists(dir / "libggml-cpu-zen4.so"));
    EXPECT_EQ(record("start").size(), 2u) << "one engine more, not a loop";
    EXPECT_EQ(mapped_cpu_variant(record("start").at(1)["pid"].get<int>(), (dir / "YanlanAPI.exe").string()),
              fs::weakly_canonical(dir / "libggml-cpu-zen4.so").string());
    // A later start on this machine keeps the variant aside.
    reset_engine_start_for_testing();
    start();
    EXPECT_TRUE(fs::exists(dir / "cpu-variants-off" / "libggml-cpu-sapphirerapids.so"));
    reset_engine_start_for_testing();
    kill_recorded_engines(dir / "engine_double.jsonl");
    fs::remove(dir / "engine_double.jsonl");
  }
}

// The build's check before it places an engine (scripts/engine-check) and
// the service agree: a variant that dies here is set aside by the check, and
// the service starting here leaves it aside.
TEST_F(EngineSupervision, TheBuildsCheckSetsAsideAVariantThatDiesAndTheServiceLeavesItAside) {
  install();
  for (const char* v : {"sapphirerapids", "zen4"}) write_bytes(dir / ("libggml-cpu-" + std::string(v) + ".so"), "ELF");
  m.set_env("ENGINE_DOUBLE_SCENARIO", "cpu_variants=sapphirerapids,zen4;fault_variant=sapphirerapids");
  const platform::run_result check =
      platform::run_command({"python3", SCRIV_SOURCE_DIR "/scripts/engine-check", dir.string()}, 100);
  m.set_env("ENGINE_DOUBLE_SCENARIO", std::nullopt);
  EXPECT_EQ(check.exit_code, 0) << check.output << check.error_output;
  EXPECT_NE(check.output.find("libggml-cpu-sapphirerapids.so dies here (非法指令)"), std::string::npos)
      << check.output;
  EXPECT_NE(check.output.find("computes on this machine (CPU variant libggml-cpu-zen4.so)"), std::string::npos)
      << check.output;
  ASSERT_TRUE(fs::exists(dir / "cpu-variants-off" / "libggml-cpu-sapphirerapids.so"));
  scenario("cpu_variants=sapphirerapids,zen4");
  start();
  EXPECT_TRUE(fs::exists(dir / "cpu-variants-off" / "libggml-cpu-sapphirerapids.so"));
  EXPECT_FALSE(fs::exists(dir / "libggml-cpu-sapphirerapids.so"));
}

// A product copied to another machine: what was set aside elsewhere comes
// back, and this machine's engine chooses among every variant again.
TEST_F(EngineSupervision, VariantsSetAsideOnAnotherMachineComeBack) {
  install();
  fs::create_directories(dir / "cpu-variants-off");
  write_bytes(dir / "cpu-variants-off" / "libggml-cpu-sapphirerapids.so", "ELF");
  write_bytes(dir / "cpu-variants-off" / "machine.txt", "vendor_id\t: SomeoneElse\n");
  write_bytes(dir / "libggml-cpu-x64.so", "ELF");
  scenario("cpu_variants=sapphirerapids,x64");
  start();
  EXPECT_TRUE(fs::exists(dir / "libggml-cpu-sapphirerapids.so"));
  EXPECT_FALSE(fs::exists(dir / "cpu-variants-off" / "libggml-cpu-sapphirerapids.so"));
}

// An engine that dies of a fault signal with no variant to blame (a build
// without variants) is named, and nothing is moved.
TEST_F(EngineSupervision, AFaultWithoutAVariantIsNamed) {
  install();
  scenario("cpu_variants=none;fault_variant=none");
  start();
  scenario("");
  CaptureStdout();
  ::kill(record("start").at(0)["pid"].get<int>(), SIGILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(recover_from_engine_fault());
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 推理引擎在当前处理器上崩溃（非法指令），engine.log 没有写明").size(), 1u)
      << out;
  EXPECT_NE(engine_state_text().find("推理引擎在当前处理器上崩溃（非法指令）"), std::string::npos)
      << engine_state_text();
}

// The engine measures a prompt with its own tokeniser against the tokens
// one request may hold: with the unified cache, the whole context.
TEST_F(EngineSupervision, MeasurePromptAsksTheEngine) {
  EXPECT_FALSE(measure_prompt(U"x")) << "no engine in place";
  install();
  start();
  auto m1 = measure_prompt(U"甲乙丙abc");
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->prompt_tokens, 6);
  EXPECT_EQ(m1->context_tokens, 8192);
  // A prompt that fills the context is refused by the engine, as the real
  // server refuses it.
  CaptureStdout();
  EXPECT_EQ(generate(std::u32string(8192, U'甲'), {.max_new = 10}), U"");
  std::string out = GetCapturedStdout();
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 生成异常: HTTP Error 400").size(), 1u) << out;
  EXPECT_EQ(generate(std::u32string(8000, U'甲'), {.max_new = 10}).size(), 8000u);
}

TEST_F(EngineSupervision, GenerateFailuresGiveEmptyTextAndALine) {
  install();
  start();
  // Read as a stream: an event that is not JSON is skipped like any other
  // line of the stream, one that is JSON but no object is a failure.
  for (const char* s : {"status=500", "non_object=1", "reset_after=1", "close_after=1"}) {
    scenario(s);
    CaptureStdout();
    std::u32string got = generate(U"x");
    std::string out = GetCapturedStdout();
    EXPECT_EQ(got, U"") << s;
    auto lines = lines_with(out, "[YanlanAPI] 生成异常: ");
    ASSERT_EQ(lines.size(), 1u) << s << out;
    EXPECT_LE(text::from_utf8(lines[0]).size(),
              std::u32string(U"[YanlanAPI] 生成异常: ").size() + 100);
    // The writer is pointed at the engine's log by its folder.
    EXPECT_NE(engine_state_text().find("（详见 " + (dir / "engine.log").string() + "）"),
              std::string::npos)
        << s << engine_state_text();
  }
  EXPECT_TRUE(engine_ready());
}

TEST_F(EngineSupervision, GenerateStreamDeliversPiecesInOrder) {
  install();
  start();
  std::vector<std::u32string> seen;
  std::u32string got =
      generate_stream(text::from_utf8(PROMPT), {.max_new = 80, .temperature = 0.01},
                      [&](const std::u32string& p) { seen.push_back(p); });
  EXPECT_EQ(got, ANSWER);
  EXPECT_FALSE(last_stream_cut_off());
  ASSERT_GT(seen.size(), 3u);
  std::u32string joined;
  for (const auto& p : seen) joined += p;
  EXPECT_EQ(joined, ANSWER);
  generate_stream(U"x", {.max_new = 10});
  auto bodies = completion_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find("\"cache_prompt\": true, \"stream\": true, \"return_progress\": true, "
                            "\"timings_per_token\": true, \"stop\": "),
            std::string::npos);
  EXPECT_NE(bodies[0].find("\"top_p\": 1.0, \"top_k\": 0}"), std::string::npos)
      << "a positive temperature samples";
  EXPECT_EQ(bodies[1].find("top_p"), std::string::npos);
}

TEST_F(EngineSupervision, StreamEventParsing) {
  install();
  start();
  struct row {
    const char* what;
    std::string bytes;
    std::size_t chunk;
    std::u32string expected;
  };
  const std::string stop = "data: {\"content\": \"\", \"stop\": true}\n\n";
  const row rows[] = {
      {"two pieces then stop",
       "data: {\"content\": \"甲\"}\n\ndata: {\"content\": \"乙\"}\n\n" + stop, 4096, U"甲乙"},
      {"stop 1 is no stop",
       "data: {\"content\": \"a\", \"stop\": 1}\n\ndata: {\"content\": \"b\"}\n\n" + stop, 4096,
       U"ab"},
      {"invalid JSON is skipped", "data: {\"content\": \n\ndata: {\"content\": \"b\"}\n\n" + stop,
       4096, U"b"},
      {"a block led by another field is ignored",
       "id: 1\ndata: {\"content\": \"x\"}\n\ndata: {\"content\": \"y\"}\n\n" + stop, 4096, U"y"},
      {"characters split across reads", "data: {\"content\": \"中文字\"}\n\n" + stop, 1, U"中文字"},
      {"invalid bytes become U+FFFD",
       "data: {\"content\": \"a\xff"
       "b\"}\n\n" +
           stop,
       4096, U"a\uFFFDb"},
      {"content of the stop event is not used",
       "data: {\"content\": \"a\"}\n\ndata: {\"content\": \"z\", \"stop\": true}\n\n", 4096, U"a"},
      {"bytes after the last empty line are dropped",
       "data: {\"content\": \"a\"}\n\ndata: {\"content\": \"b\"}", 4096, U"a"},
  };
  for (const row& r : rows) {
    write_bytes(dir / "raw.txt", r.bytes);
    scenario("raw_stream=" + (dir / "raw.txt").string() + ";raw_chunk=" + std::to_string(r.chunk));
    CaptureStdout();
    std::u32string got = generate_stream(U"x");
    std::string out = GetCapturedStdout();
    EXPECT_EQ(text::to_utf8(got), text::to_utf8(r.expected)) << r.what;
    EXPECT_TRUE(lines_with(out, "流式异常").empty()) << r.what << out;
  }
}

TEST_F(EngineSupervision, StreamFailuresReturnThePiecesSoFar) {
  install();
  start();
  scenario("non_object=1");
  CaptureStdout();
  EXPECT_EQ(generate_stream(U"x"), U"");
  EXPECT_EQ(lines_with(GetCapturedStdout(), "[YanlanAPI] 流式异常: ").size(), 1u);

  scenario("");
  int calls = 0;
  CaptureStdout();
  std::u32string got =
      generate_stream(text::from_utf8(PROMPT), {.max_new = 80}, [&](const std::u32string&) {
        if (++calls == 2) throw std::runtime_error("the reader went away");
      });
  std::string out = GetCapturedStdout();
  EXPECT_EQ(got, ANSWER.substr(0, 4));
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 流式异常: the reader went away").size(), 1u);
  EXPECT_EQ(engine_mode(), "CPU");
}

TEST_F(EngineSupervision, ResetMidStreamLocksTheGpuOut) {
  std::string out = break_gpu_stream("reset_after=2");
  EXPECT_EQ(
      lines_with(out, "[YanlanAPI] GPU 运行时崩溃，已写 nogpu.txt 锁死 CPU（避免崩溃-重启死循环）")
          .size(),
      1u);
  EXPECT_EQ(read_file(dir / "nogpu.txt"), "auto-fallback: GPU 运行时 CUDA 崩溃，锁死 CPU 推理");
  EXPECT_EQ(read_file(dir / "nogpu.auto"), "auto");
  EXPECT_FALSE(engine_ready());
  EXPECT_EQ(engine_mode(), "CPU");
  // The writer learns that it crashed, not that it "could not start".
  EXPECT_NE(engine_state_text().find("GPU 上运行时崩溃"), std::string::npos) << engine_state_text();
  // The engine still answers: it is adopted as a CPU engine, not restarted.
  scenario("");
  EXPECT_TRUE(ensure_started());
  EXPECT_EQ(engine_mode(), "CPU");
  EXPECT_EQ(record("start").size(), 1u);
}

TEST_F(EngineSupervision, MarkerThatCannotBeWrittenIsReportedAndTheSecondIsNotWritten) {
  fs::create_directory(dir / "nogpu.txt");
  const auto written = write_nogpu_markers("reason");
  EXPECT_FALSE(written.ok());
  const std::string& why = written.message();
  EXPECT_TRUE(why.size() > 10 && why.compare(why.size() - 10, 10, "nogpu.txt'") == 0) << why;
  EXPECT_FALSE(fs::exists(dir / "nogpu.auto"));
}

TEST_F(EngineSupervision, BrokenConnectionsInCpuModeChangeNothing) {
  install();
  start();
  scenario("reset_after=2");
  CaptureStdout();
  EXPECT_EQ(generate(U"x"), U"");
  std::string out = GetCapturedStdout();
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 生成异常: ").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "nogpu.txt"));
  EXPECT_TRUE(engine_ready());
}

TEST_F(EngineSupervision, RefusedConnectionIsNoCrash) {
  install("YanlanAPI", true);
  start();
  ASSERT_EQ(engine_mode(), "GPU");
  // The engine goes away between the health probe and the completion request.
  scenario("refuse_after_health=2");
  CaptureStdout();
  std::u32string got = generate(U"x");
  std::string out = GetCapturedStdout();
  EXPECT_EQ(got, U"");
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 生成异常: ").size(), 1u) << out;
  EXPECT_FALSE(fs::exists(dir / "nogpu.txt"));
  EXPECT_EQ(engine_mode(), "GPU");
}

TEST_F(EngineSupervision, WhichFailuresCountAsACrash) {
  install();
  start();
  struct row {
    const char* scenario;
    bool stream;
    double timeout;
    bool crash;
  };
  const row rows[] = {
      {"reset_after=0", false, 300, true},          // reset before any reply
      {"close_after=0", false, 300, true},          // closed without any reply
      {"reset_after=2", true, 300, true},           // reset while the reply is read
      {"close_after=2", true, 300, false},          // orderly close: the body ends early
      {"status=500", false, 300, false},            // an error status
      {"invalid_json=1", false, 300, false},        // a malformed reply
      {"piece_delay_ms=3000", true, 1, false},      // no data within the time-out
  };
  for (const row& r : rows) {
    scenario(r.scenario);
    text::json payload = text::json::object();
    payload["prompt"] = PROMPT;
    if (r.stream) payload["stream"] = true;
    post_result got = _http_post("/completion", payload, r.timeout);
    ASSERT_TRUE(got.failure) << r.scenario;
    EXPECT_EQ(_is_engine_crashed(*got.failure), r.crash) << r.scenario << ": " << got.failure->text;
  }
}

TEST_F(EngineSupervision, OrderlyCloseMidStreamKeepsTheGpu) {
  std::string out = break_gpu_stream("close_after=2");
  EXPECT_TRUE(lines_with(out, "锁死").empty()) << out;
  EXPECT_FALSE(fs::exists(dir / "nogpu.txt"));
  EXPECT_EQ(engine_mode(), "GPU");
  EXPECT_TRUE(engine_ready());
}

TEST_F(EngineSupervision, AnEngineThatDiesMidStreamIsAGpuCrash) {
  // The kernel closes a dead engine's sockets in order (FIN): the body
  // merely ended early, and the GPU was tried again after every crash.
  std::string out = break_gpu_stream("exit_after=2");
  EXPECT_EQ(
      lines_with(out, "[YanlanAPI] GPU 运行时崩溃，已写 nogpu.txt 锁死 CPU（避免崩溃-重启死循环）")
          .size(),
      1u)
      << out;
  EXPECT_EQ(read_file(dir / "nogpu.txt"), "auto-fallback: GPU 运行时 CUDA 崩溃，锁死 CPU 推理");
  EXPECT_EQ(engine_mode(), "CPU");
  scenario("");
  CaptureStdout();
  EXPECT_TRUE(ensure_started(10));
  GetCapturedStdout();
  auto starts = record("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(argv_of(starts[1]).at(10), "0") << "the next start is a CPU start";
}

// A one-shot server on the engine port that answers every connection with
// `reply` and closes it.
class raw_engine {
 public:
  explicit raw_engine(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // The doubles of earlier cases bind the port with SO_REUSEPORT (their
    // HTTP library's choice); a connection they closed first lingers in
    // TIME_WAIT on the port, which only a socket with the same option may
    // share.
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5002);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~raw_engine() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    }
  }
  std::string reply_;
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

TEST(EngineHealth, OnlyTheStatusOfTheHealthReplyCounts) {
  EXPECT_FALSE(is_running()) << "nothing listens";
  struct row {
    const char* what;
    std::string reply;
    bool running;
  };
  const row rows[] = {
      {"ready", "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\": \"ok\"}", true},
      {"loading", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2\r\n\r\n{}", false},
      {"body cut short after a 200 status",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"sta", true},
      {"closed without a reply", "", false},
  };
  for (const row& r : rows) {
    raw_engine engine(r.reply);
    ASSERT_TRUE(engine.ok()) << r.what;
    EXPECT_EQ(is_running(), r.running) << r.what;
  }
}

TEST(EngineHealth, ChecksReuseOneConnectionPerThread) {
  // Every status poll opened a new connection: under 64 clients the
  // engine's listen queue overflowed.
  httplib::Server engine;
  std::mutex m;
  std::set<int> ports;
  engine.Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(m);
    ports.insert(req.remote_port);
    res.set_content("{\"status\": \"ok\"}", "application/json");
  });
  engine.set_keep_alive_max_count(100);  // httplib's own default closes after 5
  scriv::testing::standin_server serving(engine, YANLAN_HOST, YANLAN_PORT);
  ASSERT_TRUE(serving.running());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(is_running());
  std::thread other([] {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(is_running());
  });
  other.join();
  serving.stop();
  EXPECT_EQ(ports.size(), 2u);
}

// ---- an engine that ends while it loads, a silent one, a slow one ------

TEST_F(EngineSupervision, AnEngineThatEndsWhileLoadingIsSeenAtOnceAndNamed) {
  // It used to cost the whole start wait and be reported as "启动超时".
  struct row {
    const char* what;
    const char* scenario;
    bool kill_it;          // killed by a signal a moment after its launch
    const char* how;       // in the exit line
    const char* log_line;  // the last line of engine.log it names
  };
  for (const row r : {row{"exits at once", "exit_at_once=1", false, "退出状态 1",
                          "error: scripted exit at start"},
                      row{"dies while loading", "never_ready=1", true, "被信号 9 结束",
                          "engine double: listening"}}) {
    SCOPED_TRACE(r.what);
    install();
    scenario(r.scenario);
    std::thread killer;
    if (r.kill_it)
      killer = std::thread([&] {
        for (int i = 0; i < 50 && record("start").empty(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (!record("start").empty()) ::kill(record("start").at(0)["pid"].get<int>(), SIGKILL);
      });
    const auto before = std::chrono::steady_clock::now();
    std::string out = start(60, false);
    const auto waited = std::chrono::steady_clock::now() - before;
    if (killer.joinable()) killer.join();
    EXPECT_LT(waited, std::chrono::seconds(8)) << out;
    const auto lines = lines_with(out, "[YanlanAPI] 推理引擎在加载模型时退出（");
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_NE(lines[0].find(r.how), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(r.log_line), std::string::npos) << lines[0];
    EXPECT_TRUE(lines_with(out, "启动超时").empty()) << out;
    const std::string text = engine_state_text();
    EXPECT_NE(text.find(r.how), std::string::npos) << text;
    reset_engine_start_for_testing();
    kill_recorded_engines(dir / "engine_double.jsonl");
    fs::remove(dir / "engine_double.jsonl");
  }
  // A GPU engine that exits at once goes to the fall-back at once, not
  // after its 45 s.
  install("YanlanAPI", true);
  scenario("exit_at_once=1");
  const auto before = std::chrono::steady_clock::now();
  std::string out = start(45, false);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(8)) << out;
  EXPECT_EQ(lines_with(out, "[YanlanAPI] GPU 模式启动失败/超时，自动降级 CPU").size(), 1u) << out;
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 推理引擎在加载模型时退出（").size(), 2u) << out;
  EXPECT_TRUE(lines_with(out, "CPU 降级也启动超时").empty()) << out;
}

TEST_F(EngineSupervision, ASlowEngineIsNotSilentASilentOneIsNamedAsHung) {
  install();
  start();
  set_silence_limit_for_testing(2);
  struct row {
    const char* what;
    const char* scenario;
  };
  // Each longer than the 2 s limit in all, never that long without data.
  for (const row r : {row{"a token every 0.7 s", "piece_delay_ms=700"},
                      row{"a prompt read for 4 s, reported every 0.5 s", "prompt_ms=4000"}}) {
    SCOPED_TRACE(r.what);
    scenario(r.scenario);
    CaptureStdout();
    const auto before = std::chrono::steady_clock::now();
    const std::u32string got = generate(text::from_utf8(PROMPT));
    const std::string out = GetCapturedStdout();
    EXPECT_GT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_EQ(got, ANSWER) << out;
    EXPECT_TRUE(lines_with(out, "异常").empty()) << out;
  }
  EXPECT_EQ(record("start").size(), 1u);
  // Silent after its first token for longer than the limit: hung, and so
  // named for the writer (it used to read "still loading").
  scenario("silent_after_first=1");
  CaptureStdout();
  EXPECT_TRUE(generate(text::from_utf8(PROMPT)).empty());
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 生成异常: 推理引擎长时间没有任何进展").size(), 1u) << out;
  const std::string text = engine_state_text();
  EXPECT_NE(text.find("没有任何进展"), std::string::npos) << text;
  EXPECT_EQ(text.find("仍在加载"), std::string::npos) << text;
  scenario("");
  EXPECT_EQ(generate(text::from_utf8(PROMPT)), ANSWER);
  EXPECT_EQ(engine_state_text().find("没有任何进展"), std::string::npos) << "a good answer clears it";
}

// ---- the thread count on a busy machine ---------------------------------

TEST_F(EngineSupervision, TheStartTakesTheFreeCoresAndTheSettingFixesTheCount) {
  const int rule = idle_threads(), physical = _physical_cores();
  if (rule < 2) GTEST_SKIP() << "one thread is all the rule gives here";
  struct row {
    const char* what;
    double busy;
    const char* setting;  // YANLAN_CPU_THREADS, or null
    int threads;
  };
  for (const row r : {row{"idle", 0.0, nullptr, rule},
                      row{"all but one core busy", physical - 1.0, nullptr, 1},
                      row{"every core busy: still one thread", physical + 2.0, nullptr, 1},
                      row{"the setting wins over the load", physical - 1.0, "3", 3}}) {
    SCOPED_TRACE(r.what);
    install();
    m.set_env("YANLAN_CPU_THREADS", r.setting ? std::optional<std::string>(r.setting) : std::nullopt);
    const double busy = r.busy;
    set_cpu_load_for_testing([busy] { return busy; });
    start();
    const std::vector<std::string> argv = argv_of(record("start").at(0));
    EXPECT_EQ(argv.at(14), std::to_string(r.threads));
    reset_engine_start_for_testing();
    kill_recorded_engines(dir / "engine_double.jsonl");
    fs::remove(dir / "engine_double.jsonl");
  }
  m.set_env("YANLAN_CPU_THREADS", std::nullopt);
}

TEST_F(EngineSupervision, TheWatchRestartsBetweenRequestsWithTheCoresFree) {
  const int rule = idle_threads(), physical = _physical_cores();
  if (rule < 2) GTEST_SKIP() << "one thread is all the rule gives here";
  install();
  std::atomic<double> busy{0.0};
  set_cpu_load_for_testing([&] { return busy.load(); });
  set_restart_spacing_for_testing(std::chrono::seconds(0));
  start();
  auto threads_of = [&](std::size_t launch) { return argv_of(record("start").at(launch)).at(14); };
  EXPECT_EQ(threads_of(0), std::to_string(rule));
  auto request = [&](const std::string& items, int calls = 1) {
    scenario(items + ";predicted_n=20");
    request_scope one_request;
    for (int i = 0; i < calls; ++i) EXPECT_EQ(generate(text::from_utf8(PROMPT)), ANSWER);
  };
  CaptureStdout();
  request("speed=40");  // the best this machine reached
  busy = physical - 1.0;
  {
    // One slow completion: the restart comes before the request's next
    // call, once the load sample taken beside the work is there.
    scenario("speed=5;predicted_n=20");
    request_scope one_request;
    EXPECT_EQ(generate(text::from_utf8(PROMPT)), ANSWER);
    EXPECT_EQ(record("start").size(), 1u);
    ASSERT_TRUE(wait_for_load_sample_for_testing(10));
    // Another body: the same one would be answered from the request's memo.
    EXPECT_FALSE(generate(text::from_utf8(PROMPT + std::string("二"))).empty());
    EXPECT_EQ(record("start").size(), 2u) << "restarted between the request's two calls";
  }
  std::string out = GetCapturedStdout();
  EXPECT_EQ(threads_of(1), "1");
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 引擎线程数 " + std::to_string(rule) + " → 1（").size(), 1u)
      << out;
  // Idle again: a good completion, and the next request goes back up.
  busy = 0.0;
  CaptureStdout();
  request("speed=12");
  ASSERT_TRUE(wait_for_load_sample_for_testing(10));
  request("speed=12");
  out = GetCapturedStdout();
  ASSERT_EQ(record("start").size(), 3u) << out;
  EXPECT_EQ(threads_of(2), std::to_string(rule));
  // Slow without others keeping cores busy is no reason.
  CaptureStdout();
  request("speed=40");
  request("speed=1", 3);
  request("speed=1");
  out = GetCapturedStdout();
  EXPECT_EQ(record("start").size(), 3u) << out;
}

// The load sample a pending restart decides by is taken beside the work:
// a request never waits for it, and the restart comes with a later request.
TEST_F(EngineSupervision, NoRequestWaitsForTheLoadSample) {
  const int physical = _physical_cores();
  if (idle_threads() < 2) GTEST_SKIP() << "one thread is all the rule gives here";
  install();
  std::atomic<double> busy{0.0};
  set_cpu_load_for_testing([&] { return busy.load(); });
  set_restart_spacing_for_testing(std::chrono::seconds(0));
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  set_load_sample_gate_for_testing([&] {
    std::unique_lock<std::mutex> lock(gate_mu);
    if (!gate_cv.wait_for(lock, std::chrono::seconds(120), [&] { return gate_open; }))
      ADD_FAILURE() << "the load sample's gate was not opened within 120 s";
  });
  start();
  auto request = [&](const std::string& items, int calls = 1) {
    scenario(items + ";predicted_n=20");
    request_scope one_request;
    for (int i = 0; i < calls; ++i) EXPECT_EQ(generate(text::from_utf8(PROMPT)), ANSWER);
  };
  CaptureStdout();
  request("speed=40");
  busy = physical - 1.0;
  request("speed=5");
  ASSERT_TRUE(watch_restart_pending());
  request("speed=5");  // answered while the sample is held back
  EXPECT_EQ(record("start").size(), 1u) << "no restart without a fresh sample";
  {
    std::lock_guard<std::mutex> lock(gate_mu);
    gate_open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(wait_for_load_sample_for_testing(10));
  request("speed=5");
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(record("start").size(), 2u) << out;
}

// A restart between calls never cuts a call of another request: it holds
// new calls back, waits for the running one to end, and then restarts.
TEST_F(EngineSupervision, APendingRestartWaitsForTheCallUnderWay) {
  const int physical = _physical_cores();
  if (idle_threads() < 2) GTEST_SKIP() << "one thread is all the rule gives here";
  install();
  std::atomic<double> busy{0.0};
  set_cpu_load_for_testing([&] { return busy.load(); });
  start();
  busy = physical - 1.0;
  // The running call is as slow as the others (a fast one would show the
  // count is fine after all).
  scenario("predicted_n=20;speed=1;hang_completion=1");
  std::u32string first;
  std::thread running([&] {
    request_scope one_request;
    first = generate(text::from_utf8(PROMPT));
  });
  for (int i = 0; i < 200 && completion_bodies().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(completion_bodies().size(), 1u);
  // Meanwhile another request's completion was slow while cores were busy.
  watch_completion({20, 40.0, 0.0});
  watch_completion({20, 1.0, physical - 1.0});
  ASSERT_TRUE(watch_restart_pending());
  ASSERT_TRUE(wait_for_load_sample_for_testing(10));
  CaptureStdout();
  std::u32string second;
  std::thread next([&] {
    request_scope one_request;
    second = generate(text::from_utf8(PROMPT + std::string("二")));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(record("start").size(), 1u) << "not while a call runs";
  EXPECT_EQ(completion_bodies().size(), 1u) << "the new call waits for the restart";
  scenario("predicted_n=20;speed=1");  // the running call ends
  running.join();
  next.join();
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(first, ANSWER) << "answered whole by the old engine";
  EXPECT_FALSE(second.empty()) << out;
  ASSERT_EQ(record("start").size(), 2u) << out;
  EXPECT_EQ(argv_of(record("start").at(1)).at(14), "1");
}

// A CPU variant that kills the engine in its own start, before the engine
// names it: each variant is started alone, the one that dies is set aside,
// and the engine comes up with the best of the rest.
TEST_F(EngineSupervision, AVariantThatDiesInItsOwnStartIsFoundAlone) {
  install();
  for (const char* v : {"standin", "sapphirerapids", "x64"})
    write_bytes(dir / ("libggml-cpu-" + std::string(v) + ".so"), "ELF");
  // In the environment, so that the starts alone (elsewhere) see it too.
  m.set_env("ENGINE_DOUBLE_SCENARIO", "cpu_variants=standin,sapphirerapids,x64;fault_variant=standin;fault_at=init");
  CaptureStdout();
  const bool up = ensure_started(20);
  const std::u32string got = generate(text::from_utf8(PROMPT));
  const std::string out = GetCapturedStdout();
  m.set_env("ENGINE_DOUBLE_SCENARIO", std::nullopt);
  EXPECT_TRUE(up) << out;
  EXPECT_EQ(got, ANSWER) << out;
  EXPECT_EQ(lines_with(out, "CPU 变体 libggml-cpu-standin.so 单独启动时就让引擎崩溃（非法指令）").size(), 1u) << out;
  EXPECT_TRUE(fs::exists(dir / "cpu-variants-off" / "libggml-cpu-standin.so"));
  EXPECT_TRUE(fs::exists(dir / "libggml-cpu-sapphirerapids.so")) << "one that lives alone stays";
  EXPECT_TRUE(fs::exists(dir / "libggml-cpu-x64.so"));
  EXPECT_EQ(record("start").size(), 2u) << "the engine once more, not a loop";
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().rfind(".variant-probe", 0), std::string::npos) << entry.path();

  // The build's check finds it the same way.
  fs::rename(dir / "cpu-variants-off" / "libggml-cpu-standin.so", dir / "libggml-cpu-standin.so");
  reset_engine_start_for_testing();
  kill_recorded_engines(dir / "engine_double.jsonl");
  const std::string relative = fs::relative(dir, fs::current_path()).string();
  m.set_env("ENGINE_DOUBLE_SCENARIO", "cpu_variants=standin,sapphirerapids,x64;fault_variant=standin;fault_at=init");
  const platform::run_result check =
      platform::run_command({"python3", SCRIV_SOURCE_DIR "/scripts/engine-check", relative}, 100);
  m.set_env("ENGINE_DOUBLE_SCENARIO", std::nullopt);
  EXPECT_EQ(check.exit_code, 0) << check.output << check.error_output;
  EXPECT_NE(check.output.find("libggml-cpu-standin.so kills the engine in its own start (非法指令)"),
            std::string::npos)
      << check.output;
  EXPECT_NE(check.output.find("the engine computes on this machine"), std::string::npos) << check.output;
  EXPECT_TRUE(fs::exists(dir / "cpu-variants-off" / "libggml-cpu-standin.so"));
  EXPECT_TRUE(fs::exists(dir / "libggml-cpu-sapphirerapids.so"));
}

TEST_F(EngineSupervision, StartThreadReportsTheOutcome) {
  m.engine_dir("YanlanAPI_cpu");
  CaptureStdout();
  engine_start_thread_main();
  std::string out = GetCapturedStdout();
  EXPECT_EQ(lines_with(out, "YanlanAPI 未就绪").size(), 1u);

  install();
  CaptureStdout();
  engine_start_thread_main();
  out = GetCapturedStdout();
  auto ready = out.find("[YanlanAPI] 就绪，模型加载耗时");
  auto line = out.find("YanlanAPI 就绪\n");
  ASSERT_NE(ready, std::string::npos);
  ASSERT_NE(line, std::string::npos);
  EXPECT_LT(ready, line);
}

}  // namespace
}  // namespace scriv::testing
