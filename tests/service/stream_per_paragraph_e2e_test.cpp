// Per-paragraph streaming end to end: the real scrivd in per-paragraph mode
// with the engine double as its engine (a machine without a GPU, so a
// low-end machine with one generation worker) and the chat-completions
// stand-in as the request's reviewer. A five-paragraph article's events, a
// cancel mid-stream, a client that goes away (threads, descriptors and
// engine requests back where they were) and eight streams at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../review/review_fixture.h"
#include "inference/engine_fixture.h"
#include "platform/process.h"
#include "support/scrivd_fixture.h"
#include "support/test_support.h"
#include "text/json.h"

namespace fs = std::filesystem;

namespace scriv::service {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> PARAS = {
    "标题：试验报告",
    "因此我们进行了第一次试验，记录了12组数据，结果非常稳定。",
    "但是第二次试验的条件不同，我们调整了温度，压力也提高了3倍。",
    "然而第三次试验显著提高了效率，耗时缩短到45分钟，达到了预期目标。",
    "通过这些试验，我们可以得出结论，后续将进行更大规模的验证。",
};

std::string article() {
  std::string out;
  for (const auto& p : PARAS) out += p + "\n";
  return out;
}

// scrivd in per-paragraph mode with the engine double, and what the tests
// count of it.
class per_paragraph_service : public testing::scrivd_with_engine_double {
 public:
  // `answers`: the double's scripted answers (its file can be rewritten
  // while the service runs).
  explicit per_paragraph_service(const std::string& scenario, const std::string& answers = "")
      : scrivd_with_engine_double(options_for(scenario, answers)) {}

 private:
  static testing::scrivd_options options_for(const std::string& scenario,
                                             const std::string& answers) {
    testing::scrivd_options o;
    o.scenario = scenario;
    o.full_model = false;
    o.answers = answers;
    return o;
  }

 public:

  // Entries of /proc/<scrivd>/task (threads) or /proc/<scrivd>/fd (descriptors).
  std::size_t count_entries(const std::string& what) const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         fs::directory_iterator("/proc/" + std::to_string(pid()) + "/" + what))
      ++n;
    return n;
  }
};

struct stream_event {
  std::string data;  // after "data: "
  text::json json;
  std::string kind() const {
    if (data == "[DONE]") return "end";
    for (const char* k : {"stream", "done", "update", "final"})
      if (json.contains(k)) return k;
    return "?";
  }
  int index() const { return json.value("index", -1); }
};

// Posts a stream request and hands every event to `on_event` as it arrives;
// `on_event` returning false drops the connection.
bool stream(const text::json& body, const std::function<bool(const stream_event&)>& on_event) {
  httplib::Client client("127.0.0.1", 5005);
  client.set_read_timeout(120, 0);
  std::string buffer;
  bool go_on = true;
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/rewrite/stream";
  req.body = text::write_request_body(body);
  req.set_header("Content-Type", "application/json");
  req.content_receiver = [&](const char* data, std::size_t len, std::uint64_t, std::uint64_t) {
    buffer.append(data, len);
    for (std::size_t end; go_on && (end = buffer.find("\n\n")) != std::string::npos;) {
      stream_event ev;
      ev.data = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      EXPECT_EQ(ev.data.rfind("data: ", 0), 0u) << ev.data;
      ev.data.erase(0, 6);
      if (ev.data != "[DONE]") {
        auto j = text::parse_json(ev.data);
        EXPECT_TRUE(j) << ev.data;
        if (j) ev.json = *j;
      }
      go_on = on_event(ev);
    }
    return go_on;
  };
  auto res = client.send(req);
  // A dropped connection is what the caller asked for.
  if (!go_on) return true;
  return static_cast<bool>(res);
}

std::vector<stream_event> whole_stream(const text::json& body) {
  std::vector<stream_event> evs;
  EXPECT_TRUE(stream(body, [&](const stream_event& e) {
    evs.push_back(e);
    return true;
  }));
  return evs;
}

// Each paragraph's facts, in digits or (after the numeral writing of
// finished low-end texts) in Chinese numerals.
void expect_faithful(const std::string& text, int index) {
  static const std::map<int, std::vector<std::vector<std::string>>> kept = {
      {0, {{"标题：试验报告"}}},
      {1, {{"12", "十二"}, {"试验"}}},
      {2, {{"3", "三"}}},
      {3, {{"45", "四十五"}}},
      {4, {{"试验"}}}};
  for (const auto& forms : kept.at(index)) {
    bool found = false;
    for (const auto& f : forms) found = found || text.find(f) != std::string::npos;
    EXPECT_TRUE(found) << forms.front() << " lost: " << text;
  }
}

TEST(PerParagraphStreamEndToEnd, FiveParagraphsOnALowEndMachine) {
  per_paragraph_service service("answer=reorder;piece_delay_ms=5");
  // The reviewer's answer: the article, one line per paragraph, without the
  // heading (which is never sent).
  std::string answer;
  for (std::size_t i = 1; i < PARAS.size(); ++i) answer += (answer.empty() ? "" : "\n") + PARAS[i];
  review::testing::standin reviewer(
      {"/v1/chat/completions text " + text::write_request_body(text::json(answer))});
  text::json body = {{"content", article()},
                     {"level", 3},
                     {"rid", "e2e-five"},
                     {"claude_key", "sk-request-key"},
                     {"claude_url", reviewer.url("/v1/chat/completions")}};
  auto evs = whole_stream(body);
  ASSERT_FALSE(evs.empty()) << service.log();
  EXPECT_EQ(evs.back().kind(), "end") << service.log();
  std::map<int, std::string> done_text;
  std::set<int> updated;
  bool final_seen = false;
  for (const auto& e : evs) {
    const std::string kind = e.kind();
    if (kind == "stream" || kind == "done" || kind == "update") {
      EXPECT_EQ(e.json["total"], 5);
      EXPECT_FALSE(final_seen) << "nothing per paragraph after the final event";
    }
    if (kind == "stream") {
      EXPECT_FALSE(done_text.count(e.index())) << "stream after done";
    }
    if (kind == "done") {
      EXPECT_EQ(e.json["orig"], PARAS[e.index()]);
      done_text[e.index()] = e.json["new"].get<std::string>();
    }
    if (kind == "update") {
      EXPECT_TRUE(done_text.count(e.index())) << "update before its done event";
      updated.insert(e.index());
      expect_faithful(e.json["new"].get<std::string>(), e.index());
    }
    if (kind == "final") {
      final_seen = true;
      const std::string result = e.json["result"].get<std::string>();
      for (int i = 0; i < 5; ++i) expect_faithful(result, i);
    }
  }
  ASSERT_EQ(done_text.size(), 5u) << service.log();
  for (const auto& [i, t] : done_text) {
    expect_faithful(t, i);
    if (i > 0) {
      EXPECT_NE(t, PARAS[i]) << "paragraph " << i << " was not rewritten";
    }
  }
  EXPECT_EQ(done_text[0], PARAS[0]) << "a heading goes out unchanged";
  EXPECT_FALSE(updated.empty()) << "low-end paragraphs are post-processed and updated";
  EXPECT_TRUE(final_seen) << service.log();
  // The closing review went to the request's reviewer with the request's key.
  auto asked = reviewer.requests_to("/v1/chat/completions");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].dump().find("sk-request-key"), std::string::npos);
}

// A paragraph whose every answer is a copy of itself goes through the whole
// retry loop: its first attempt is the stream's own request and is answered
// from what the stream gave, every later attempt has a seed of its own, so
// no request body reaches the engine twice.
TEST(PerParagraphStreamEndToEnd, RetriesNeverResendARequestTheEngineAnswered) {
  text::json script = text::json::array({{{"when", PARAS[1]}, {"answers", {PARAS[1]}}}});
  per_paragraph_service service("answer=reorder", text::write_request_body(script));
  auto evs = whole_stream({{"content", article()}, {"level", 3}, {"skip_review", true}});
  ASSERT_FALSE(evs.empty()) << service.log();
  EXPECT_EQ(evs.back().kind(), "end") << service.log();
  std::set<std::string> bodies;
  std::set<long long> seeds;
  std::size_t copied = 0;
  const auto calls = service.recorded("/completion");
  for (const text::json& call : calls) {
    const std::string body = call["body"].get<std::string>();
    bodies.insert(body);
    const auto parsed = text::parse_json(body);
    ASSERT_TRUE(parsed) << body;
    if (parsed->value("prompt", "").find(PARAS[1]) == std::string::npos) continue;
    ++copied;
    seeds.insert(parsed->value("seed", 0LL));
  }
  EXPECT_EQ(bodies.size(), calls.size()) << "a request body went to the engine twice";
  EXPECT_GE(copied, 2u) << service.log();
  EXPECT_EQ(seeds.size(), copied) << "each attempt of the copied paragraph has its own seed";
  EXPECT_TRUE(seeds.count(1337)) << "the first keeps the usual seed";
}

TEST(PerParagraphStreamEndToEnd, CancelEndsTheStreamWithTheEndMarker) {
  per_paragraph_service service("answer=reorder;piece_delay_ms=150");
  text::json body = {{"content", article()}, {"rid", "e2e-cancel"}, {"skip_review", true}};
  std::vector<stream_event> evs;
  bool cancelled = false;
  ASSERT_TRUE(stream(body, [&](const stream_event& e) {
    evs.push_back(e);
    if (!cancelled && e.kind() == "stream") {
      cancelled = true;
      httplib::Client c("127.0.0.1", 5005);
      auto r = c.Post("/api/cancel", "{\"rid\": \"e2e-cancel\"}", "application/json");
      EXPECT_TRUE(r && r->body.find("\"success\":true") != std::string::npos);
    }
    return true;
  }));
  ASSERT_TRUE(cancelled) << service.log();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().kind(), "end");
  std::size_t dones = 0;
  for (const auto& e : evs) {
    EXPECT_NE(e.kind(), "final");
    if (e.kind() == "done") ++dones;
  }
  EXPECT_LT(dones, 5u) << "the stream stopped early";
  EXPECT_NE(service.log().find("[stream] 收到前端取消请求 rid= e2e-canc"), std::string::npos);
}

TEST(PerParagraphStreamEndToEnd, ClientGoingAwayLeavesNothingBehind) {
  per_paragraph_service service("answer=reorder;piece_delay_ms=5", "[]");
  text::json body = {{"content", article()}, {"skip_review", true}};
  // A first whole stream, so that everything the service keeps for good
  // (the engine start, the client's connection cache) is in place.
  ASSERT_EQ(whole_stream(body).back().kind(), "end");
  // The threads and descriptors of that stream end in their own time.
  const std::size_t threads = testing::settled_count([&] { return service.count_entries("task"); });
  const std::size_t fds = testing::settled_count([&] { return service.count_entries("fd"); });

  // From now on every engine call takes 2.5 s: the client leaves while one
  // runs, so any call the double records after the drop (it records a call
  // when it arrives) was started after it. Counting calls that had ended
  // made this test fail on a loaded machine.
  testing::write_file(service.dir() / "answers.json", R"([{"when": "", "delay_ms": 2500}])");
  const std::size_t before = service.engine_calls();
  {
    testing::raw_request leaving("/api/rewrite/stream", text::write_request_body(body));
    ASSERT_TRUE(service.wait_until([&] { return service.engine_calls() > before; })) << service.log();
  }
  const std::size_t at_drop = service.engine_calls();
  EXPECT_TRUE(service.wait_until([&] {
    return service.log().find("[stream] 客户端断开(GeneratorExit)，取消全部生成") != std::string::npos;
  })) << service.log();
  // The running engine call runs to its end; nothing is started after it.
  EXPECT_TRUE(service.wait_until(
      [&] { return service.count_entries("task") == threads && service.count_entries("fd") == fds; }))
      << service.count_entries("task") << " threads (" << threads << " before), "
      << service.count_entries("fd") << " descriptors (" << fds << " before)";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(service.engine_calls(), at_drop) << service.log();
}

TEST(PerParagraphStreamEndToEnd, EightStreamsAtOnceAllFinishWithTheSameTexts) {
  per_paragraph_service service("answer=reorder;piece_delay_ms=2");
  text::json body = {{"content", article()}, {"skip_review", true}};
  std::vector<std::map<int, std::string>> results(8);
  std::vector<std::string> ends(8);
  std::vector<std::thread> clients;
  for (int k = 0; k < 8; ++k) {
    clients.emplace_back([&, k] {
      stream(body, [&](const stream_event& e) {
        if (e.kind() == "done") results[k][e.index()] = e.json["new"].get<std::string>();
        if (e.kind() == "end") ends[k] = "end";
        return true;
      });
    });
  }
  for (auto& c : clients) c.join();
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(ends[k], "end") << "stream " << k;
    ASSERT_EQ(results[k].size(), 5u) << "stream " << k << "\n" << service.log();
    for (const auto& [i, t] : results[k]) expect_faithful(t, i);
    EXPECT_EQ(results[k], results[0]) << "stream " << k << " differs";
  }
}

// A GPU machine (fake driver and nvidia-smi with a 12 GiB card): four
// workers unless YANLAN_SERIAL is "1", and each finished paragraph reviewed
// with the review configuration's key and endpoint, not the request's.
class gpu_machine_service {
 public:
  gpu_machine_service(const std::optional<std::string>& serial, const std::string& reviewer_url) {
    const fs::path dir = m_.engine_dir("YanlanAPI");
    m_.make_gpu_machine(dir);
    fs::copy_file(testing::bin_dir() / "YanlanAPI.exe", dir / "YanlanAPI.exe");
    testing::write_bytes(dir / "Yanlan.lmke", "GGUF-test-model");
    testing::write_file(dir / "engine_double.scenario", "answer=reorder;piece_delay_ms=100");
    fs::copy_file(testing::product_dir() / "scrivd", m_.service_dir() / "scrivd");
    m_.set_env("XDG_CONFIG_HOME", (m_.root() / "config").string());
    m_.set_env("ENGINE_DOUBLE_RECORD", record().string());
    m_.set_env("YANLAN_FULL_MODEL", "0");
    m_.set_env("YANLAN_SERIAL", serial);
    child_ = platform::start_process({(m_.service_dir() / "scrivd").string()},
                                     m_.service_dir().string(), (m_.root() / "scrivd.log").string());
    // The engine mode reads "GPU" once the start thread has seen the engine up.
    EXPECT_TRUE(testing::eventually([&] { return log().find("YanlanAPI 就绪\n") != std::string::npos; }, 2000))
        << log();
    httplib::Client c("127.0.0.1", 5005);
    auto saved = c.Post("/api/claude/config",
                        text::write_request_body({{"claude_key", "sk-config-key-123456"},
                                                  {"claude_url", reviewer_url}}),
                        "application/json");
    EXPECT_TRUE(saved && saved->body.find("\"success\":true") != std::string::npos) << log();
  }
  ~gpu_machine_service() {
    if (child_) platform::terminate_process(*child_, 2);
    testing::kill_recorded_engines(record());
  }
  fs::path record() const { return m_.root() / "engine.jsonl"; }
  std::string log() const {
    try {
      return testing::read_file(m_.root() / "scrivd.log");
    } catch (...) {
      return "";
    }
  }
  std::size_t engine_calls() const {
    std::size_t n = 0;
    std::istringstream in(testing::read_file(record()));
    for (std::string line; std::getline(in, line);)
      if (auto j = text::parse_json(line); j && j->value("path", "") == "/completion") ++n;
    return n;
  }

 private:
  testing::engine_machine m_;
  std::optional<platform::child_process> child_;
};

// Four workers (YANLAN_SERIAL unset) or one (YANLAN_SERIAL=1), each through a
// service of its own, so the two run side by side.
class GpuMachineStream : public ::testing::TestWithParam<bool> {};

TEST_P(GpuMachineStream, ReviewsEachParagraphWithFourWorkersOrOne) {
  const std::optional<std::string> serial =
      GetParam() ? std::optional<std::string>("1") : std::optional<std::string>();
  review::testing::standin reviewer({"/v1/chat/completions ok"});
  gpu_machine_service service(serial, reviewer.url("/v1/chat/completions"));
  text::json body = {{"content", article()},
                     {"claude_key", "sk-request-other"},
                     {"claude_url", "http://127.0.0.1:9/v1/chat/completions"}};
  std::optional<std::size_t> calls_at_first_done;
  std::vector<stream_event> evs;
  ASSERT_TRUE(stream(body, [&](const stream_event& e) {
    if (e.kind() == "done" && e.index() > 0 && !calls_at_first_done)
      calls_at_first_done = service.engine_calls();
    evs.push_back(e);
    return true;
  })) << service.log();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().kind(), "end") << service.log();
  std::set<int> done, updated;
  for (const auto& e : evs) {
    EXPECT_NE(e.kind(), "final") << "no closing review off a low-end machine";
    if (e.kind() == "done") done.insert(e.index());
    if (e.kind() == "update") {
      updated.insert(e.index());
      expect_faithful(e.json["new"].get<std::string>(), e.index());
    }
  }
  EXPECT_EQ(done.size(), 5u) << service.log();
  EXPECT_FALSE(updated.empty()) << service.log();
  ASSERT_TRUE(calls_at_first_done);
  // The heading passes through; four workers have the next three paragraphs
  // (and the fourth after the heading's place freed) at the engine at once.
  // One worker has at most the finished paragraph's call and the next one,
  // which it may start before the done event reaches the client.
  if (serial) {
    EXPECT_LE(*calls_at_first_done, 2u);
  } else {
    EXPECT_GE(*calls_at_first_done, 3u);
  }
  // Paragraph reviews use the configuration's key at its endpoint.
  auto asked = reviewer.requests_to("/v1/chat/completions");
  EXPECT_FALSE(asked.empty()) << service.log();
  for (const auto& r : asked) {
    EXPECT_NE(r.dump().find("sk-config-key-123456"), std::string::npos);
    EXPECT_EQ(r.dump().find("sk-request-other"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(PerParagraphStreamEndToEnd, GpuMachineStream, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "one_worker" : "four_workers");
                         });

}  // namespace
}  // namespace scriv::service
