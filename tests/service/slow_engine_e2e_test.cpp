// A slow engine and a silent one, end to end: the real scrivd with the
// engine double, the silence limit set to 3 s (120 s in use). A generation
// that keeps producing tokens, however slowly, is never cut, on either
// route in either mode; one that goes silent after its first token is
// replaced once; the status route tells a loaded engine from one that is
// still coming up, and says when the engine is generating.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/scrivd_fixture.h"
#include "text/json.h"

namespace scriv::service {
namespace {

using steady = std::chrono::steady_clock;
using testing::count_of;

// A short article and a fixed answer of about 12 pieces of two characters:
// at a piece a second each generation takes about 12 s, four times the
// limit (the double's own rule would rewrite the whole prompt, rules and
// all, a piece a second). The answer reorders and rewords the article, so
// the checks take it at once: an answer too close to its source is asked
// for again, and every extra generation costs another 12 s.
const std::string ARTICLE = "今年全市新增绿地120公顷。周末游客非常多。";
const std::string SLOW =
    "piece_delay_ms=1000;content=周末的游客十分多。全市今年新增了120公顷绿地。";

constexpr double SILENCE_LIMIT = 3;

testing::scrivd_options slow_options(const std::string& scenario, bool full_model) {
  testing::scrivd_options o;
  o.scenario = scenario;
  o.full_model = full_model;
  o.silence_limit = SILENCE_LIMIT;
  return o;
}

text::json status() {
  httplib::Client client("127.0.0.1", 5005);
  auto r = client.Get("/api/status");
  if (!r) return text::json::object();
  return text::parse_json(r->body).value_or(text::json::object());
}

// Each row starts a service of its own, so the four slow generations run
// side by side rather than one after another.
struct route_row {
  const char* name;
  bool full_model;
  const char* route;
};

class SlowEngineOnEveryRoute : public ::testing::TestWithParam<route_row> {};

TEST_P(SlowEngineOnEveryRoute, ATokenASecondIsNeverCut) {
  const route_row& r = GetParam();
  testing::scrivd_with_engine_double service(slow_options(SLOW, r.full_model));
  ASSERT_TRUE(service.engine_ready()) << service.log();
  std::atomic<bool> saw_generating{false}, done{false};
  std::thread watcher([&] {
    while (!done) {
      if (status().value("engineGenerating", false)) saw_generating = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  const auto start = steady::now();
  std::string error, result;
  if (r.full_model && std::string(r.route) == "/api/rewrite/stream") {
    // One final event after a generation longer than the keep-alive
    // interval: the connection heard a keep-alive comment before it.
    auto reply = service.post(r.route, text::json{{"content", ARTICLE}, {"level", 3}, {"skip_review", true}});
    ASSERT_TRUE(reply && reply->status == 200);
    const std::string& body = reply->body;
    const auto final_at = body.find("data: {\"final\": true");
    ASSERT_NE(final_at, std::string::npos) << body;
    EXPECT_LT(body.find(": keep-alive\n\n"), final_at) << body;
    EXPECT_EQ(body.substr(body.size() - 14), "data: [DONE]\n\n");
    result = body.substr(final_at);
  } else {
    result = service.rewrite_result(r.route, ARTICLE, &error);
  }
  const double took = std::chrono::duration<double>(steady::now() - start).count();
  done = true;
  watcher.join();
  EXPECT_FALSE(result.empty()) << error << "\n" << service.log();
  EXPECT_GT(took, 3 * SILENCE_LIMIT) << "the generation outlasts the limit";
  const std::string log = service.log();
  EXPECT_EQ(service.recorded("start").size(), 1u) << "no engine ended\n" << log;
  EXPECT_EQ(count_of(log, "结束并重新启动"), 0u) << log;
  EXPECT_EQ(count_of(log, "异常"), 0u) << log;
  EXPECT_TRUE(saw_generating) << "/api/status reports the engine generating";
  // Every road's first attempt reports its progress, as a retry does.
  EXPECT_GE(count_of(log, "[YanlanAPI] 生成中：已生成 "), 1u) << "progress every 10 s\n" << log;
  EXPECT_FALSE(status().value("engineGenerating", true)) << "nothing generates afterwards";
}

INSTANTIATE_TEST_SUITE_P(
    EitherModeEitherRoute, SlowEngineOnEveryRoute,
    ::testing::Values(route_row{"whole_article_rewrite", true, "/api/rewrite"},
                      route_row{"whole_article_stream", true, "/api/rewrite/stream"},
                      route_row{"per_paragraph_rewrite", false, "/api/rewrite"},
                      route_row{"per_paragraph_stream", false, "/api/rewrite/stream"}),
    [](const ::testing::TestParamInfo<route_row>& info) { return info.param.name; });

TEST(SlowEngineEndToEnd, SilentAfterItsFirstTokenIsReplacedOnce) {
  testing::scrivd_with_engine_double service(slow_options("silent_after_first=1", true));
  ASSERT_TRUE(service.engine_ready()) << service.log();
  const auto reply = service.post("/api/rewrite", {{"content", ARTICLE}, {"skip_review", true}});
  ASSERT_TRUE(reply);
  const auto parsed = text::parse_json(reply->body);
  ASSERT_TRUE(parsed) << reply->body;
  EXPECT_EQ((*parsed)["success"], false) << reply->body;
  // Named as what happened, not as an engine still loading.
  const std::string error = (*parsed).value("error", "");
  EXPECT_NE(error.find("无响应"), std::string::npos) << error;
  EXPECT_EQ(error.find("仍在加载"), std::string::npos) << error;
  const std::string log = service.log();
  EXPECT_EQ(count_of(log, "未返回生成数据，结束并重新启动"), 1u) << log;
  EXPECT_EQ(service.recorded("start").size(), 2u) << log;
}

TEST(SlowEngineEndToEnd, StatusIsOneConsistentLook) {
  // "engineWaiting" and "isModelLoaded" were once both true.
  testing::scrivd_options o;
  o.scenario = "load_delay=2";
  testing::scrivd_with_engine_double service(o);
  bool saw_waiting = false, saw_loaded = false;
  const auto until = steady::now() + std::chrono::seconds(20);
  while (steady::now() < until && !saw_loaded) {
    const text::json s = status();
    const bool waiting = s.value("engineWaiting", false), loaded = s.value("isModelLoaded", false);
    EXPECT_FALSE(waiting && loaded) << s.dump();
    saw_waiting = saw_waiting || waiting;
    saw_loaded = saw_loaded || loaded;
    EXPECT_TRUE(s.contains("engineGenerating")) << s.dump();
  }
  EXPECT_TRUE(saw_waiting);
  EXPECT_TRUE(saw_loaded) << service.log();
}

}  // namespace
}  // namespace scriv::service
