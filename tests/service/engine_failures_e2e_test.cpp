// A failing, hung or silent engine, a cancel and a client that leaves, end
// to end: the real scrivd with the engine double, in both modes and on both
// rewrite routes. Every request waits for one engine start at the most (a
// short start time-out stands in for the real 120 s), an engine that gave no
// text is never answered as a rewrite, a cancel ends a start wait, and no
// engine call starts after a request was cancelled or its client went away
// (counted by the double, which records each call when it arrives).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "../review/review_fixture.h"
#include "support/scrivd_fixture.h"
#include "text/json.h"

namespace scriv::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using testing::count_of;

// Paragraphs of two or more sentences: every one of them needs the engine.
const std::string ARTICLE =
    "今年全市新增绿地120公顷。公园数量达到了35个，周末游客很多。\n"
    "预计3到5年内，覆盖率达到45%。每年投入约2.5亿元。\n"
    "市里上线了一个APP，可以查询开放时间。市民也能在线预约导览。";

const char* const ROUTES[] = {"/api/rewrite", "/api/rewrite/stream"};

testing::scrivd_options options(const std::string& scenario, bool full_model,
                                double start_timeout = 0, const std::string& answers = "") {
  testing::scrivd_options o;
  o.scenario = scenario;
  o.full_model = full_model;
  o.start_timeout = start_timeout;
  o.answers = answers;
  return o;
}

double seconds_since(steady::time_point t) {
  return std::chrono::duration<double>(steady::now() - t).count();
}

// The reply of "/api/rewrite" that is no rewrite: success false and an error.
void expect_failure_reply(const httplib::Result& reply, const std::string& error_part = "") {
  ASSERT_TRUE(reply);
  auto parsed = text::parse_json(reply->body);
  ASSERT_TRUE(parsed) << reply->body;
  EXPECT_EQ((*parsed)["success"], false) << reply->body;
  EXPECT_FALSE(parsed->contains("result")) << reply->body;
  ASSERT_TRUE((*parsed)["error"].is_string()) << reply->body;
  const std::string error = (*parsed)["error"].get<std::string>();
  EXPECT_FALSE(error.empty()) << reply->body;
  EXPECT_NE(error.find(error_part), std::string::npos) << error;
}

// A stream that ends with one error event and the end marker; before it only
// done events of paragraphs that pass through unchanged, and of paragraphs
// that kept their source, told as they were decided (each says why).
void expect_error_stream(const httplib::Result& reply, const std::string& error_part = "") {
  ASSERT_TRUE(reply);
  const std::string& body = reply->body;
  const std::string end = "\"}\n\ndata: [DONE]\n\n";
  ASSERT_GE(body.size(), end.size()) << body;
  EXPECT_EQ(body.substr(body.size() - end.size()), end) << body;
  const auto error = body.rfind("data: {\"error\": \"");
  ASSERT_NE(error, std::string::npos) << body;
  EXPECT_NE(body.find(error_part, error), std::string::npos) << body;
  EXPECT_EQ(body.find("\"final\""), std::string::npos) << body;
  const std::string kept = "\"new\": \"\", \"kept\": ";
  for (auto at = body.find("\"new\": \"\""); at != std::string::npos; at = body.find("\"new\": \"\"", at + 1))
    EXPECT_EQ(body.compare(at, kept.size(), kept), 0) << "an empty done event that says no reason\n" << body;
  EXPECT_EQ(body.find("\"stream\""), std::string::npos) << body;
}

// An engine that never answers "/health" (it exits at once, or hangs after
// its start): each request, in either mode and
// on either route, waits for one start (the service's own start at start-up
// for the first, a wait for its still-running engine or a new launch for the
// next) and then answers that there is no rewrite. Per-paragraph requests
// used to wait for a start at every generation and retry: 480 s for one
// paragraph, 11 waits for three. Each row starts a service of its own, so
// the rows run side by side.
struct never_healthy_row {
  const char* name;
  const char* scenario;
  bool full_model;
};

class EngineNeverHealthy : public ::testing::TestWithParam<never_healthy_row> {};

TEST_P(EngineNeverHealthy, CostsOneStartWaitPerRequest) {
  const never_healthy_row& r = GetParam();
  constexpr double START_TIMEOUT = 4;
  // One wait, and the health checks around it, which a hung engine answers
  // only by their 3 s time-out; the old per-paragraph waits were many more.
  constexpr double BOUND = START_TIMEOUT + 12;
  testing::scrivd_with_engine_double service(options(r.scenario, r.full_model, START_TIMEOUT));
  const text::json body = {{"content", ARTICLE}, {"skip_review", true}};
  for (const char* route : ROUTES) {
    SCOPED_TRACE(route);
    const auto start = steady::now();
    const auto reply = service.post(route, body);
    EXPECT_LT(seconds_since(start), BOUND) << service.log();
    if (std::string(route) == "/api/rewrite")
      expect_failure_reply(reply);
    else
      expect_error_stream(reply);
  }
  EXPECT_LE(service.recorded("start").size(), 2u) << "one launch per attempt at the most";
}

INSTANTIATE_TEST_SUITE_P(
    ExitsOrHangsInEitherMode, EngineNeverHealthy,
    ::testing::Values(never_healthy_row{"exits_at_once_whole_article", "exit_at_once=1", true},
                      never_healthy_row{"exits_at_once_per_paragraph", "exit_at_once=1", false},
                      never_healthy_row{"hangs_whole_article", "hang=1", true},
                      never_healthy_row{"hangs_per_paragraph", "hang=1", false}),
    [](const ::testing::TestParamInfo<never_healthy_row>& info) { return info.param.name; });

// An engine that answers, but never with text: no rewrite on either route,
// and the low-end stream's closing review is not paid for with the sources.
TEST(EngineFailuresEndToEnd, AnEngineThatGivesNothingIsNoRewrite) {
  struct row {
    const char* what;
    const char* scenario;
    const char* answers;
  };
  const row rows[] = {{"HTTP 500 on every call", "status=500", ""},
                      {"empty answers", "", R"([{"when": "", "answers": [""]}])"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    review::testing::standin reviewer({"/v1/chat/completions ok"});
    testing::scrivd_with_engine_double service(options(r.scenario, false, 0, r.answers));
    ASSERT_TRUE(service.engine_ready()) << service.log();
    const text::json body = {{"content", ARTICLE},
                             {"claude_key", "sk-request-key"},
                             {"claude_url", reviewer.url("/v1/chat/completions")}};
    expect_failure_reply(service.post("/api/rewrite", body), "没有返回任何改写结果");
    expect_error_stream(service.post("/api/rewrite/stream", body), "没有返回任何改写结果");
    EXPECT_TRUE(reviewer.requests_to("/v1/chat/completions").empty())
        << "no review of untouched sources";
  }
}

// The engine's program removed after start and the engine gone: a short
// one-sentence article, which needs no engine call, was answered with the
// engine-free opener ("说白了，今天的会议讨论了三个问题。") as a success.
TEST(EngineFailuresEndToEnd, WithTheEngineGoneAShortArticleIsNoRewrite) {
  testing::scrivd_with_engine_double service(options("", false));
  ASSERT_TRUE(service.engine_ready()) << service.log();
  fs::remove(service.dir() / "YanlanAPI_cpu" / "YanlanAPI.exe");
  const int engine = service.recorded("start").at(0)["pid"];
  ::kill(-engine, SIGKILL);
  ASSERT_TRUE(service.wait_until([] {
    httplib::Client client("127.0.0.1", 5005);
    auto r = client.Get("/api/status");
    return r && r->body.find("\"isModelLoaded\":false") != std::string::npos;
  })) << service.log();
  const text::json body = {{"content", "今天的会议讨论了三个问题。"}, {"skip_review", true}};
  const auto reply = service.post("/api/rewrite", body);
  expect_failure_reply(reply, "未找到推理引擎");
  EXPECT_EQ(reply->body.find("\\u8bf4\\u767d\\u4e86"), std::string::npos) << "说白了";
  expect_error_stream(service.post("/api/rewrite/stream", body), "未找到推理引擎");
}

// Every engine call takes a while, so a request is caught with one call
// running: the drop or cancel comes while it runs, and any call the double
// records after that was started after the request had stopped.
constexpr int CALL_MS = 2500;
const std::string SLOW_ANSWERS =
    R"([{"when": "", "delay_ms": )" + std::to_string(CALL_MS) + "}]";

TEST(EngineFailuresEndToEnd, NoEngineCallStartsAfterTheClientLeftOrCancelled) {
  // The per-paragraph /api/rewrite went on calling the engine (27 calls in
  // the 40 s after its client closed); the stream noticed only at its next
  // write, and its pool jobs' retries not at all.
  testing::scrivd_with_engine_double service(options("answer=reorder", false, 0, SLOW_ANSWERS));
  ASSERT_TRUE(service.engine_ready()) << service.log();
  int round = 0;
  for (const char* route : ROUTES) {
    const bool is_stream = std::string(route) == "/api/rewrite/stream";
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE(std::string(route) + (cancel ? ", cancelled" : ", client gone"));
      const std::string rid = "stop-" + std::to_string(++round);
      const std::string body = text::write_request_body(
          text::json{{"content", ARTICLE}, {"skip_review", true}, {"rid", rid}});
      const std::size_t before = service.engine_calls();
      std::optional<std::string> answer;
      std::thread client;
      std::optional<testing::raw_request> leaving;
      if (cancel) {
        client = std::thread([&] {
          httplib::Client c("127.0.0.1", 5005);
          c.set_read_timeout(120, 0);
          if (auto r = c.Post(route, body, "application/json")) answer = r->body;
        });
      } else {
        leaving.emplace(route, body);
      }
      ASSERT_TRUE(service.wait_until([&] { return service.engine_calls() > before; }))
          << service.log();
      const auto stopped_at = steady::now();
      if (cancel) {
        auto r = service.post("/api/cancel", {{"rid", rid}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "{\"success\":true}\n");
      } else {
        leaving->close();
      }
      const std::size_t at_stop = service.engine_calls();
      if (cancel) {
        client.join();
        ASSERT_TRUE(answer) << service.log();
        // The answer comes once the running call has ended.
        EXPECT_LT(seconds_since(stopped_at), CALL_MS / 1000.0 + 5) << service.log();
        if (is_stream) {
          EXPECT_EQ(answer->substr(answer->size() - 14), "data: [DONE]\n\n") << *answer;
          EXPECT_EQ(answer->find("\"error\""), std::string::npos) << *answer;
        } else {
          EXPECT_NE(answer->find("\"success\":false"), std::string::npos) << *answer;
          EXPECT_NE(answer->find("\\u5df2\\u53d6\\u6d88"), std::string::npos) << "已取消: " << *answer;
        }
      } else if (is_stream) {
        EXPECT_TRUE(service.wait_until([&] {
          return count_of(service.log(), "[stream] 客户端断开(GeneratorExit)，取消全部生成") ==
                 static_cast<std::size_t>(1);
        })) << service.log();
      }
      // Past the end of the call that was running.
      std::this_thread::sleep_for(std::chrono::milliseconds(CALL_MS + 1500));
      EXPECT_EQ(service.engine_calls(), at_stop) << service.log();
    }
  }
}

// A cancel ends the wait for an engine start within a second or two, in
// both modes and on both routes: it used to be answered at the end of the
// 120 s wait. The start it waited for is not its own to end: the engine
// still loads, and the next request waits for that same engine.
TEST(EngineFailuresEndToEnd, ACancelEndsTheStartWait) {
  for (bool full_model : {true, false}) {
    SCOPED_TRACE(full_model ? "whole-article" : "per-paragraph");
    testing::scrivd_with_engine_double service(options("never_ready=1", full_model, 60));
    int round = 0;
    for (const char* route : ROUTES) {
      SCOPED_TRACE(route);
      const std::string rid = "wait-" + std::to_string(++round);
      std::optional<std::string> answer;
      std::thread client([&] {
        httplib::Client c("127.0.0.1", 5005);
        c.set_read_timeout(120, 0);
        auto r = c.Post(route,
                        text::write_request_body(
                            text::json{{"content", ARTICLE}, {"skip_review", true}, {"rid", rid}}),
                        "application/json");
        if (r) answer = r->body;
      });
      std::this_thread::sleep_for(1500ms);
      const auto cancelled_at = steady::now();
      ASSERT_TRUE(service.post("/api/cancel", {{"rid", rid}}));
      client.join();
      EXPECT_LT(seconds_since(cancelled_at), 5.0) << service.log();
      ASSERT_TRUE(answer) << service.log();
      if (std::string(route) == "/api/rewrite") {
        EXPECT_NE(answer->find("\\u5df2\\u53d6\\u6d88"), std::string::npos) << "已取消: " << *answer;
      } else {
        // A per-paragraph stream says first that it has begun; then nothing
        // but the end.
        std::string rest = *answer;
        if (rest.rfind("data: {\"start\": true", 0) == 0) rest = rest.substr(rest.find("\n\n") + 2);
        EXPECT_EQ(rest, "data: [DONE]\n\n") << *answer;
      }
    }
    EXPECT_EQ(service.recorded("start").size(), 1u) << "no second engine for a cancelled wait";
    EXPECT_EQ(service.engine_calls(), 0u);
  }
}

// An engine whose health check answers but whose completions never do: a
// request waited 300 s per call, with no replacement. A completion silent for
// the start wait's length (4 s here, 120 s in use) counts as a hung engine,
// which is ended and started again once for the request.
TEST(EngineFailuresEndToEnd, AnEngineWhoseCompletionsNeverAnswerIsReplaced) {
  constexpr double START_TIMEOUT = 4;
  testing::scrivd_with_engine_double service(options("hang_completion=1", true, START_TIMEOUT));
  ASSERT_TRUE(service.engine_ready()) << service.log();
  const auto start = steady::now();
  const auto reply = service.post("/api/rewrite", {{"content", ARTICLE}, {"skip_review", true}});
  // Two silent calls (one per engine) and a start: far below the old 300 s.
  EXPECT_LT(seconds_since(start), 60.0) << service.log();
  expect_failure_reply(reply);
  EXPECT_EQ(count_of(service.log(), "未返回生成数据，结束并重新启动"), 1u) << service.log();
  EXPECT_EQ(service.recorded("start").size(), 2u) << service.log();
}

// A cancel, or a client that leaves, ends the engine call that is running:
// a cancel was answered only after 295-382 s, when the silent call gave up.
TEST(EngineFailuresEndToEnd, ACancelOrADropEndsTheRunningCall) {
  for (bool full_model : {true, false}) {
    SCOPED_TRACE(full_model ? "whole-article" : "per-paragraph");
    testing::scrivd_with_engine_double service(options("hang_completion=1", full_model, 100));
    ASSERT_TRUE(service.engine_ready()) << service.log();
    int round = 0;
    for (const char* route : ROUTES) {
      SCOPED_TRACE(route);
      const std::string rid = "silent-" + std::to_string(++round);
      const std::string body = text::write_request_body(
          text::json{{"content", ARTICLE}, {"skip_review", true}, {"rid", rid}});
      const std::size_t before = service.engine_calls();
      std::optional<std::string> answer;
      std::thread client([&] {
        httplib::Client c("127.0.0.1", 5005);
        c.set_read_timeout(200, 0);
        if (auto r = c.Post(route, body, "application/json")) answer = r->body;
      });
      ASSERT_TRUE(service.wait_until([&] { return service.engine_calls() > before; }))
          << service.log();
      const auto cancelled_at = steady::now();
      ASSERT_TRUE(service.post("/api/cancel", {{"rid", rid}}));
      client.join();
      EXPECT_LT(seconds_since(cancelled_at), 20.0) << service.log();
      ASSERT_TRUE(answer) << service.log();
      if (std::string(route) == "/api/rewrite")
        EXPECT_NE(answer->find("\\u5df2\\u53d6\\u6d88"), std::string::npos) << "已取消: " << *answer;
      else
        EXPECT_EQ(answer->substr(answer->size() - 14), "data: [DONE]\n\n") << *answer;
    }
    // A client that leaves: the stream ends as soon as its call does.
    {
      const std::size_t before = service.engine_calls();
      const std::size_t gone_before = count_of(service.log(), "[stream] 客户端断开(GeneratorExit)");
      testing::raw_request leaving("/api/rewrite/stream",
                                   text::write_request_body(text::json{{"content", ARTICLE}, {"skip_review", true}}));
      ASSERT_TRUE(service.wait_until([&] { return service.engine_calls() > before; }))
          << service.log();
      leaving.close();
      EXPECT_TRUE(service.wait_until([&] {
        return count_of(service.log(), "[stream] 客户端断开(GeneratorExit)") > gone_before;
      })) << service.log();
    }
    EXPECT_EQ(service.log().find("生成异常: stopped"), std::string::npos) << "a stop is no engine fault";
    EXPECT_EQ(service.recorded("start").size(), 1u) << "a cancel replaces no engine";
  }
}


// Review calls belong to their request: a reviewer that answers slowly
// must not receive calls after the client cancelled or left, and nothing
// the request started calls the engine after it answered. (10 of 12 review
// calls went out after a drop or a cancel; per-paragraph /api/rewrite sent
// two more engine calls 6 s after its "已取消".)
TEST(EngineFailuresEndToEnd, NoReviewCallGoesOutAfterACancelOrADrop) {
  const std::string slow_fail = "/v1/chat/completions hang 3 status 500";
  const auto reviews_of = [](const review::testing::standin& r) {
    return r.requests_to("/v1/chat/completions").size();
  };
  {
    SCOPED_TRACE("per-paragraph /api/rewrite, cancelled while two reviews run");
    review::testing::standin reviewer({slow_fail});
    testing::scrivd_with_engine_double service(options("answer=reorder", false));
    ASSERT_TRUE(service.engine_ready()) << service.log();
    const text::json body = {{"content", ARTICLE + "\n另外还有一段文字需要改写。最后一句话。"},
                             {"rid", "review-cancel"},
                             {"claude_key", "sk-request-key"},
                             {"claude_url", reviewer.url("/v1/chat/completions")}};
    std::optional<std::string> answer;
    std::thread client([&] {
      httplib::Client c("127.0.0.1", 5005);
      c.set_read_timeout(120, 0);
      if (auto r = c.Post("/api/rewrite", text::write_request_body(body), "application/json"))
        answer = r->body;
    });
    ASSERT_TRUE(service.wait_until([&] { return reviews_of(reviewer) > 0; })) << service.log();
    auto cancelled = service.post("/api/cancel", {{"rid", "review-cancel"}});
    ASSERT_TRUE(cancelled);
    client.join();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\\u5df2\\u53d6\\u6d88"), std::string::npos) << "已取消: " << *answer;
    std::this_thread::sleep_for(500ms);
    const std::size_t reviews = reviews_of(reviewer), calls = service.engine_calls();
    EXPECT_LE(reviews, 2u) << "only those of the pool's two workers";
    std::this_thread::sleep_for(7s);  // past two rounds of the slow reviewer
    EXPECT_EQ(reviews_of(reviewer), reviews) << service.log();
    EXPECT_EQ(service.engine_calls(), calls) << service.log();
  }
  {
    SCOPED_TRACE("low-end stream, the client leaves during the closing review");
    review::testing::standin reviewer({slow_fail});
    testing::scrivd_with_engine_double service(options("answer=reorder", false));
    ASSERT_TRUE(service.engine_ready()) << service.log();
    const std::string body = text::write_request_body(
        text::json{{"content", ARTICLE},
                   {"claude_key", "sk-request-key"},
                   {"claude_url", reviewer.url("/v1/chat/completions")}});
    {
      testing::raw_request leaving("/api/rewrite/stream", body);
      ASSERT_TRUE(service.wait_until([&] { return reviews_of(reviewer) > 0; })) << service.log();
    }
    std::this_thread::sleep_for(7s);  // past the attempts a slow reviewer would get
    EXPECT_EQ(reviews_of(reviewer), 1u) << "the running attempt was broken off, no other made";
  }
  {
    SCOPED_TRACE("/api/review of three paragraphs, the client leaves during the first");
    review::testing::standin reviewer({slow_fail});
    testing::scrivd_with_engine_double service(options("", false));
    const std::string body = text::write_request_body(
        text::json{{"content", "第一段原文。\n第二段原文。\n第三段原文。"},
                   {"deai", "第一段改写。\n第二段改写。\n第三段改写。"},
                   {"claude_key", "sk-request-key"},
                   {"claude_url", reviewer.url("/v1/chat/completions")}});
    {
      testing::raw_request leaving("/api/review", body);
      ASSERT_TRUE(service.wait_until([&] { return reviews_of(reviewer) > 0; })) << service.log();
    }
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(reviews_of(reviewer), 1u) << service.log();
  }
}

}  // namespace
}  // namespace scriv::service
