// Whole-article mode end to end: the real scrivd with the engine double as
// its engine answers both rewrite routes for a multi-paragraph article with
// numbers, units and a heading, and puts back the numbers the engine dropped.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scrivd_fixture.h"
#include "text/json.h"
#include "text/utf8.h"

namespace scriv::article {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string ARTICLE =
    "标题：城市绿化报告\n\n"
    "今年全市新增绿地120公顷，因此空气质量提高了不少。\n\n"
    "全市共有35座公园，但是周末游客非常多，管理压力非常大。\n\n"
    "专家认为，通过持续投入，绿化水平可以进一步提高，预计3年后达到新目标。";

// scrivd with the engine double, in whole-article mode (the default).
class service_with_engine_double : public testing::scrivd_with_engine_double {
 public:
  // `answers`: the double's scripted answers file (see its README), if any.
  explicit service_with_engine_double(const std::string& scenario, bool with_engine = true,
                                      const std::string& answers = "")
      : scrivd_with_engine_double({scenario, true, with_engine, answers}) {}
};

void expect_faithful_rewrite(const std::string& result) {
  for (const char* kept : {"120", "35", "3", "城市绿化报告", "公园", "公顷"})
    EXPECT_NE(result.find(kept), std::string::npos) << kept << " lost in:\n" << result;
  // The double's word table ran: the text is a rewrite, not the source.
  EXPECT_EQ(result.find("因此"), std::string::npos) << result;
  EXPECT_EQ(result.find("非常"), std::string::npos) << result;
}

TEST(WholeArticleEndToEnd, RewriteRouteAnswersWithTheFinishedArticle) {
  service_with_engine_double service("drop_numbers=120,35");
  text::json body = {{"content", ARTICLE}, {"level", 3}, {"skip_review", true}};
  auto reply = service.post("/api/rewrite", body);
  ASSERT_TRUE(reply) << service.log();
  EXPECT_EQ(reply->status, 200);
  auto parsed = text::parse_json(reply->body);
  ASSERT_TRUE(parsed) << reply->body;
  EXPECT_EQ((*parsed)["success"], true) << reply->body;
  EXPECT_FALSE(parsed->contains("segments"));
  ASSERT_TRUE((*parsed)["result"].is_string()) << reply->body;
  expect_faithful_rewrite((*parsed)["result"].get<std::string>());
}

TEST(WholeArticleEndToEnd, StreamRouteSendsOneFinalEventAndTheEndMarker) {
  service_with_engine_double service("drop_numbers=120,35");
  text::json body = {{"content", ARTICLE}, {"level", 5}, {"skip_review", true}, {"rid", "r-1"}};
  auto reply = service.post("/api/rewrite/stream", body);
  ASSERT_TRUE(reply) << service.log();
  EXPECT_EQ(reply->status, 200);
  const std::string& raw = reply->body;
  const std::string prefix = "data: {\"final\": true, \"result\": \"";
  ASSERT_EQ(raw.compare(0, prefix.size(), prefix), 0) << raw;
  const std::string end = "\n\ndata: [DONE]\n\n";
  ASSERT_GE(raw.size(), end.size());
  EXPECT_EQ(raw.substr(raw.size() - end.size()), end) << raw;
  const std::string event = raw.substr(6, raw.size() - end.size() - 6);
  EXPECT_EQ(event.find('\n'), std::string::npos);  // one data line
  auto payload = text::parse_json(event);
  ASSERT_TRUE(payload) << event;
  expect_faithful_rewrite((*payload)["result"].get<std::string>());
}

// Without text from the engine the chain would answer the source with the
// engine-free opener; that is a failure naming the engine's state, on both
// routes, never a success or a final event.
TEST(WholeArticleEndToEnd, NoEngineIsReportedAsARewrite) {
  struct row {
    const char* what;
    std::string scenario;
    bool with_engine;
    std::string error_part;
  };
  const row rows[] = {
      {"no engine in place", "", false, "未找到推理引擎"},
      {"every generation fails", "status=500", true, "没有返回任何改写结果"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    service_with_engine_double service(r.scenario, r.with_engine);
    text::json body = {{"content", ARTICLE}, {"skip_review", true}};
    auto reply = service.post("/api/rewrite", body);
    ASSERT_TRUE(reply) << service.log();
    auto parsed = text::parse_json(reply->body);
    ASSERT_TRUE(parsed) << reply->body;
    EXPECT_EQ((*parsed)["success"], false) << reply->body;
    EXPECT_FALSE(parsed->contains("result")) << reply->body;
    ASSERT_TRUE((*parsed)["error"].is_string()) << reply->body;
    EXPECT_NE((*parsed)["error"].get<std::string>().find(r.error_part), std::string::npos)
        << reply->body;

    auto stream = service.post("/api/rewrite/stream", body);
    ASSERT_TRUE(stream) << service.log();
    const std::string prefix = "data: {\"error\": \"";
    const std::string end = "\"}\n\ndata: [DONE]\n\n";
    ASSERT_EQ(stream->body.compare(0, prefix.size(), prefix), 0) << stream->body;
    ASSERT_GE(stream->body.size(), end.size());
    EXPECT_EQ(stream->body.substr(stream->body.size() - end.size()), end) << stream->body;
    EXPECT_NE(stream->body.find(r.error_part), std::string::npos) << stream->body;
  }
}

TEST(WholeArticleEndToEnd, EmptyContentIsRefused) {
  service_with_engine_double service("");
  auto reply = service.post("/api/rewrite", text::json{{"content", "  \n "}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{\"error\":\"\\u5185\\u5bb9\\u4e3a\\u7a7a\",\"success\":false}\n");
}

// ---- the engine's context ------------------------------------------------

// An article of about `chars` characters in paragraphs of about 200.
std::string article_of(std::size_t chars) {
  std::string out;
  std::size_t n = 0;
  for (int i = 1; n < chars; ++i) {
    if (i > 1) out += i % 4 == 1 ? "\n\n" : "";
    const std::string sentence = "第" + std::to_string(i) + "次走访时，社区又新增了" +
                                 std::to_string(i * 3) + "处小花园，居民们都说环境比以前好了很多。";
    out += sentence;
    n += text::from_utf8(sentence).size();
  }
  return out;
}

// An article the engine's context holds with its budget is rewritten in one
// whole-article call; a longer one goes to the paragraph path at once, with
// a line saying why, instead of a call the engine would refuse.
TEST(WholeArticleContext, OneCallWhenItFitsTheParagraphPathWhenNot) {
  struct row {
    std::size_t chars;
    std::size_t whole_article_calls;
  };
  for (const row r : {row{2000, 1}, row{6000, 0}}) {
    SCOPED_TRACE(r.chars);
    service_with_engine_double service("");
    const std::string content = article_of(r.chars);
    auto reply = service.post("/api/rewrite", text::json{{"content", content}, {"skip_review", true}});
    ASSERT_TRUE(reply) << service.log();
    auto parsed = text::parse_json(reply->body);
    ASSERT_TRUE(parsed) << reply->body;
    EXPECT_EQ((*parsed)["success"], true) << reply->body;
    std::size_t whole = 0, paragraph = 0;
    for (const text::json& call : service.recorded("/completion")) {
      auto body = text::parse_json(call["body"].get<std::string>());
      ASSERT_TRUE(body && body->is_object());
      const std::string prompt = body->value("prompt", "");
      (prompt.find("【段落铁律】") != std::string::npos ? whole : paragraph)++;
    }
    EXPECT_EQ(whole, r.whole_article_calls);
    const std::string log = service.log();
    EXPECT_EQ(log.find("生成异常"), std::string::npos) << "no call is refused\n" << log;
    if (r.whole_article_calls == 0) {
      EXPECT_GT(paragraph, 1u);
      EXPECT_NE(log.find("超出引擎上下文 8192，改为逐段改写"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("超出引擎上下文"), std::string::npos) << log;
    }
  }
}

// One paragraph longer than the engine's context is cut into pieces that
// fit, on both routes and in both modes; the engine is asked for its context
// once per paragraph and to count tokens only for pieces near the limit, not
// for every piece of every cut (2 requests per piece, and a health check,
// made a 3 MB paragraph take 18,800 measures).
TEST(WholeArticleContext, ALongParagraphIsMeasuredAFewTimes) {
  std::string paragraph;
  for (int i = 1; i <= 300; ++i)
    paragraph += "第" + std::to_string(i) + "次走访时，社区又新增了" + std::to_string(i * 3) + "处小花园，居民们都说环境好了很多。";
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "whole-article mode" : "per-paragraph mode");
    testing::scrivd_with_engine_double service({"", full, true, ""});
    auto reply = service.post("/api/rewrite/stream", text::json{{"content", paragraph}, {"skip_review", true}});
    ASSERT_TRUE(reply) << service.log();
    EXPECT_NE(reply->body.find("[DONE]"), std::string::npos);
    EXPECT_EQ(service.log().find("exceeds the available context"), std::string::npos) << service.log();
    const std::size_t pieces = service.recorded("/completion").size();
    const std::size_t measures = service.recorded("/tokenize").size() + service.recorded("/props").size();
    EXPECT_GT(pieces, 1u) << "the paragraph was cut";
    // Each rewrite of the paragraph (whole-article mode makes a forced one
    // too) measured it a few times, not every piece of every cut twice.
    EXPECT_LE(2 * measures, pieces) << measures << " measures for " << pieces << " pieces";
  }
}

// An article of many short paragraphs that the engine's context cannot
// hold in one prompt goes to the engine paragraph by paragraph, short ones
// too: it was answered "推理引擎没有返回任何改写结果" without one engine call,
// after the gate had judged the draft that was never made.
TEST(WholeArticleContext, ManyShortParagraphsOverTheContextAskTheEngine) {
  std::string content;
  for (int i = 0; i < 500; ++i) content += std::string(i ? "\n\n" : "") + "公司营收提高到" + std::to_string(3500 + i) + "万元。";
  service_with_engine_double service("");
  auto reply = service.post("/api/rewrite", text::json{{"content", content}, {"skip_review", true}});
  ASSERT_TRUE(reply) << service.log();
  auto parsed = text::parse_json(reply->body);
  ASSERT_TRUE(parsed) << reply->body;
  EXPECT_EQ((*parsed)["success"], true) << reply->body;
  EXPECT_GE(service.recorded("/completion").size(), 500u) << "every paragraph was asked of the engine";
  const std::string log = service.log();
  EXPECT_NE(log.find("改为逐段改写"), std::string::npos) << log;
  EXPECT_EQ(log.find("全文没有生成结果"), std::string::npos) << "a draft was made";
  EXPECT_EQ(reply->body.find("没有返回任何改写结果"), std::string::npos) << reply->body;
}

// An article over the engine's context is judged paragraph by paragraph,
// never by the whole-article gate: one engine call per paragraph (and the
// forced retries of the verbatim repair), and a paragraph whose answer left
// out sentences comes back as the writer wrote it, full stops and all. The
// gate used to judge the joined answers as one draft and send every
// paragraph back to the engine, and the closing steps ran the kept
// paragraph's sentences into one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

TEST(WholeArticleContext, ALongArticleIsJudgedParagraphByParagraph) {
  const std::string content = article_of(6000);
  const std::vector<std::string> blocks = lines_of(content);
  ASSERT_GT(blocks.size(), 10u);
  const std::string kept = blocks[1];
  const std::string first_sentence = kept.substr(0, kept.find("。") + std::string("。").size());
  const std::string answers = text::write_request_body(text::json::array({{{"when", kept}, {"answers", {first_sentence}}}}));
  for (const std::string route : {"/api/rewrite", "/api/rewrite/stream"}) {
    SCOPED_TRACE(route);
    service_with_engine_double service("", true, answers);
    auto reply = service.post(route, text::json{{"content", content}, {"skip_review", true}});
    ASSERT_TRUE(reply) << service.log();
    std::size_t first_calls = 0, forced = 0;
    for (const text::json& call : service.recorded("/completion")) {
      auto body = text::parse_json(call["body"].get<std::string>());
      ASSERT_TRUE(body && body->is_object());
      (body->value("prompt", "").find("【最高优先·强制重写】") != std::string::npos ? forced : first_calls)++;
    }
    EXPECT_EQ(first_calls, blocks.size()) << "one call per paragraph";
    EXPECT_LT(forced, blocks.size()) << "the retries are the verbatim repair's, never every paragraph again";
    const std::string log = service.log();
    EXPECT_EQ(log.find("全文质检未通过"), std::string::npos) << log;
    // The closing event's result, or the reply's.
    const std::string at = route == "/api/rewrite" ? "{" : "data: {\"final\"";
    const auto start = reply->body.find(at);
    ASSERT_NE(start, std::string::npos) << reply->body;
    auto parsed = text::parse_json(reply->body.substr(start + (route == "/api/rewrite" ? 0 : 6),
                                                      reply->body.find('\n', start) - start - (route == "/api/rewrite" ? 0 : 6)));
    ASSERT_TRUE(parsed && (*parsed)["result"].is_string()) << reply->body;
    const std::vector<std::string> out = lines_of((*parsed)["result"].get<std::string>());
    ASSERT_EQ(out.size(), blocks.size());
    EXPECT_EQ(out[1], kept) << "the kept paragraph, byte for byte";
    EXPECT_NE(out[2], blocks[2]) << "the others are rewritten";
    ASSERT_TRUE((*parsed)["kept"].is_array());
    ASSERT_EQ((*parsed)["kept"].size(), 1u) << (*parsed)["kept"].dump();
    EXPECT_EQ((*parsed)["kept"][0]["index"], 1);
  }
}

// ---- paragraphs kept, garbage refused --------------------------------------

const std::vector<std::string> FLOWERS = {
    "春天到了，公园里的桃花开得正旺，游人比往年多了三成。",
    "我们一起去看花吧！",
    "小区门口新开了一家花店，老板说每天能卖出两百多束。",
    "我们一起去看花吧！",
    "周末的天气预报说有小雨，气温在15到20度之间。",
    "我们一起去看花吧！",
};
const std::vector<std::string> FLOWERS_DRAFT = {
    "春天一来，园子里桃花开得最盛，来玩的人比去年多出三成。",
    "咱们结伴赏花去！",
    "小区大门边开了间花铺，店主讲一天能卖掉两百多束。",
    "咱们结伴赏花去！",
    "听说周末可能飘点雨，最低15度，最高20度。",
    "咱们结伴赏花去！",
};

std::string joined(const std::vector<std::string>& paras, const std::string& sep) {
  std::string out;
  for (const auto& p : paras) out += (out.empty() ? "" : sep) + p;
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      if (!line.empty()) out.push_back(line);
      line.clear();
    } else {
      line += text[i];
    }
  }
  return out;
}

// The result of a whole-article rewrite on either route, or its error.
struct route_answer {
  bool success = false;
  std::string text;  // the result, or the error
};
route_answer rewrite_on(service_with_engine_double& service, const std::string& route,
                        const std::string& content) {
  auto reply = service.post(route, {{"content", content}, {"skip_review", true}});
  route_answer out;
  if (!reply) return out;
  if (route == "/api/rewrite") {
    auto parsed = text::parse_json(reply->body);
    if (!parsed) return out;
    out.success = (*parsed)["success"] == true;
    out.text = out.success ? (*parsed)["result"].get<std::string>() : (*parsed)["error"].get<std::string>();
    return out;
  }
  const std::string& raw = reply->body;
  if (raw.rfind("data: ", 0) != 0) return out;
  auto payload = text::parse_json(raw.substr(6, raw.find("\n\n") - 6));
  if (!payload) return out;
  out.success = payload->contains("final");
  out.text = out.success ? (*payload)["result"].get<std::string>() : (*payload)["error"].get<std::string>();
  return out;
}

TEST(WholeArticleParagraphsEndToEnd, RepeatedParagraphsComeBackWithOneEngineCall) {
  // A 6-paragraph text whose paragraphs 2, 4 and 6 are the same came back
  // with 4; a draft apart by single line breaks cost 7 engine calls.
  const std::string source = joined(FLOWERS, "\n\n");
  for (const std::string sep : {"\n\n", "\n"}) {
    SCOPED_TRACE(sep == "\n" ? "single breaks" : "blank lines");
    const text::json answers = text::json::array(
        {{{"when", FLOWERS[0] + "\n\n" + FLOWERS[1]}, {"answers", {joined(FLOWERS_DRAFT, sep)}}}});
    service_with_engine_double service("", true, text::write_request_body(answers));
    ASSERT_TRUE(service.engine_ready()) << service.log();
    for (const std::string route : {"/api/rewrite", "/api/rewrite/stream"}) {
      SCOPED_TRACE(route);
      const std::size_t before = service.engine_calls();
      const route_answer got = rewrite_on(service, route, source);
      ASSERT_TRUE(got.success) << got.text << service.log();
      EXPECT_EQ(lines(got.text), FLOWERS_DRAFT) << got.text;
      EXPECT_EQ(service.engine_calls(), before + 1);
    }
  }
}

TEST(WholeArticleParagraphsEndToEnd, EngineGarbageIsNoSuccess) {
  // An engine answering "x" gave {"result":"x\n\nx\n\nx","success":true}.
  for (const std::string scenario : {"content=x", "content=甲\\n\\n乙\\n\\n丙"}) {
    SCOPED_TRACE(scenario);
    service_with_engine_double service(scenario);
    for (const std::string route : {"/api/rewrite", "/api/rewrite/stream"}) {
      SCOPED_TRACE(route);
      const route_answer got = rewrite_on(service, route, ARTICLE);
      EXPECT_FALSE(got.success) << got.text;
      EXPECT_NE(got.text.find("不是原文的改写"), std::string::npos) << got.text;
    }
    EXPECT_NE(service.log().find("改写过短或与原文无关，丢失了原文的数字，保留原文"), std::string::npos)
        << service.log();
  }
  // An engine that drops every number: the write-back puts them back.
  service_with_engine_double service("drop_numbers=120,35,3");
  for (const std::string route : {"/api/rewrite", "/api/rewrite/stream"}) {
    SCOPED_TRACE(route);
    const route_answer got = rewrite_on(service, route, ARTICLE);
    ASSERT_TRUE(got.success) << got.text;
    EXPECT_EQ(lines(got.text).size(), 4u) << got.text;
    for (const char* kept : {"120公顷", "35座", "3年"})
      EXPECT_NE(got.text.find(kept), std::string::npos) << kept << " lost in:\n" << got.text;
  }
}

// ---- cancel, client gone, one start, reaping -----------------------------

// Zombie children of `parent`: ended, never reaped.
int zombie_children(int parent) {
  int zombies = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
        state == 'Z')
      ++zombies;
  }
  return zombies;
}

// Every engine answer takes a while, so a request is caught mid-chain.
const std::string SLOW_ANSWERS = R"([{"when": "", "delay_ms": 700}])";

TEST(WholeArticleHardening, CancelStopsTheChainBeforeItsNextEngineCall) {
  // "/api/cancel" answered success, and the stream made six more engine
  // calls after it.
  service_with_engine_double service("", true, SLOW_ANSWERS);
  ASSERT_TRUE(service.engine_ready()) << service.log();
  std::optional<std::string> reply;
  std::thread stream([&] {
    auto r = service.post("/api/rewrite/stream",
                          {{"content", ARTICLE}, {"skip_review", true}, {"rid", "cancel-me"}});
    if (r) reply = r->body;
  });
  ASSERT_TRUE(service.wait_until([&] { return service.engine_calls() >= 1; }));
  std::this_thread::sleep_for(200ms);
  const std::size_t at_cancel = service.engine_calls();
  auto cancelled = service.post("/api/cancel", {{"rid", "cancel-me"}});
  stream.join();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->body, "{\"success\":true}\n");
  ASSERT_TRUE(reply) << service.log();
  EXPECT_EQ(*reply, "data: [DONE]\n\n");  // as a cancelled stream ends
  std::this_thread::sleep_for(1s);
  EXPECT_LE(service.engine_calls(), at_cancel + 1) << service.log();
}

TEST(WholeArticleHardening, AClientThatLeavesStopsTheChain) {
  // A client that went away left its chain running: six more engine calls
  // over 17 s.
  for (const std::string path : {"/api/rewrite/stream", "/api/rewrite"}) {
    SCOPED_TRACE(path);
    service_with_engine_double service("", true, SLOW_ANSWERS);
    ASSERT_TRUE(service.engine_ready()) << service.log();
    const std::string body = text::write_request_body(
        text::json{{"content", ARTICLE}, {"skip_review", true}});
    httplib::Client client("127.0.0.1", 5005);
    std::thread gone([&] {
      client.set_read_timeout(1, 500000);  // gives up (and closes) mid-chain
      client.Post(path, body, "application/json");
    });
    gone.join();
    client.stop();
    const std::size_t at_close = service.engine_calls();
    ASSERT_GE(at_close, 1u) << service.log();
    std::this_thread::sleep_for(3s);
    EXPECT_LE(service.engine_calls(), at_close + 1) << service.log();
    if (path == "/api/rewrite/stream") {
      EXPECT_NE(service.log().find("[stream] 客户端断开(GeneratorExit)，取消全部生成"),
                std::string::npos)
          << service.log();
    }
  }
}

TEST(WholeArticleHardening, ARequestWaitsForOneStartAttemptAtTheMost) {
  // Every generation of one request used to run a start attempt of its own
  // (seven waits of 120 s for a three-paragraph article).
  service_with_engine_double service("", false);
  ASSERT_TRUE(service.wait_until(
      [&] { return service.log().find("YanlanAPI 未就绪") != std::string::npos; }));
  auto count = [&] {
    const std::string log = service.log();
    std::size_t n = 0;
    for (auto at = log.find("[YanlanAPI] 未找到 "); at != std::string::npos;
         at = log.find("[YanlanAPI] 未找到 ", at + 1))
      ++n;
    return n;
  };
  const std::size_t before = count();
  auto reply = service.post("/api/rewrite", {{"content", ARTICLE}, {"skip_review", true}});
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("\"success\":false"), std::string::npos) << reply->body;
  EXPECT_EQ(count(), before + 1) << service.log();
}

TEST(WholeArticleHardening, EnginesThatEndAreReaped) {
  // An engine that ended stayed a zombie child of the service.
  service_with_engine_double service("");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The start that brought this engine up has finished.
    ASSERT_TRUE(service.wait_until([&] {
      const std::string log = service.log();
      int ready = 0;
      for (auto at = log.find("[YanlanAPI] 就绪"); at != std::string::npos;
           at = log.find("[YanlanAPI] 就绪", at + 1))
        ++ready;
      return ready > round;
    })) << service.log();
    const auto starts = service.recorded("start");
    ASSERT_EQ(starts.size(), static_cast<std::size_t>(round + 1));
    const int engine = starts.back()["pid"];
    ::kill(-engine, SIGKILL);
    EXPECT_TRUE(service.wait_until([&] { return !fs::exists("/proc/" + std::to_string(engine)); },
                                   5s));
    EXPECT_EQ(zombie_children(service.pid()), 0);
    // The next rewrite starts a new engine.
    auto reply = service.post("/api/rewrite", {{"content", ARTICLE}, {"skip_review", true}});
    ASSERT_TRUE(reply);
  }
}

}  // namespace
}  // namespace scriv::article
