// An engine that answers a paragraph with only some of its sentences (a
// small model that stops early, or runs out of its token budget): on both
// routes and in both modes that paragraph keeps its source, the log names
// what the answer left out, and the other paragraph keeps its rewrite.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../review/review_fixture.h"
#include "support/scrivd_fixture.h"
#include "text/json.h"

namespace scriv::service {
namespace {

const std::string FIRST = "张大爷今年65岁，是社区的志愿者。他每周三上午到活动中心教老人用手机。去年他一共带了12个班。";
const std::string FIRST_CUT = "张大爷已经65岁了，在社区做志愿者。";
const std::string SECOND = "社区今年新建了一个图书角，藏书超过3000册。居民凭借阅证就能免费借书。";
const std::string SECOND_DRAFT = "社区今年建起了一个图书角，藏书超过3000册。居民拿着借阅证就能免费把书借走。";

// The result on either route, or the error.
struct answer {
  bool success = false;
  std::string text;
  // Why paragraphs kept their source, "INDEX:REASON", as the reply, the
  // final event or the done events name them; and the passed-through ones.
  std::vector<std::string> kept, passed;
};

// The kept list of a reply or a final event.
void read_kept(const text::json& list, std::vector<std::string>& into) {
  if (!list.is_array()) return;
  for (const auto& k : list)
    into.push_back((k["index"].is_number() ? std::to_string(k["index"].get<int>()) : "all") + ":" +
                   k["reason"].get<std::string>());
}
answer rewrite_on(testing::scrivd_with_engine_double& service, const std::string& route, const std::string& content) {
  auto reply = service.post(route, {{"content", content}, {"skip_review", true}, {"level", 2}});
  answer out;
  if (!reply) return out;
  std::string body = reply->body;
  if (route != "/api/rewrite") {
    // The stream's final event holds the article (whole-article mode), or
    // each paragraph's done event holds it, its source when it says "kept".
    std::string found, paragraphs;
    for (std::size_t at = body.find("data: "); at != std::string::npos; at = body.find("data: ", at + 6)) {
      const std::string event = body.substr(at + 6, body.find("\n\n", at) - at - 6);
      if (event.find("\"final\"") != std::string::npos || event.find("\"error\"") != std::string::npos) found = event;
      auto e = text::parse_json(event);
      if (!e || !e->is_object()) continue;
      if (e->contains("final")) read_kept((*e)["kept"], out.kept);
      if (!e->contains("done")) continue;
      const std::string index = std::to_string((*e)["index"].get<int>());
      if (e->contains("kept")) out.kept.push_back(index + ":" + (*e)["kept"].get<std::string>());
      if (e->contains("passed")) out.passed.push_back(index + ":" + (*e)["passed"].get<std::string>());
      paragraphs += (paragraphs.empty() ? "" : "\n\n") + (*e)[e->contains("kept") ? "orig" : "new"].get<std::string>();
    }
    if (found.empty() && !paragraphs.empty()) {
      out.success = true;
      out.text = paragraphs;
      return out;
    }
    if (found.empty()) {
      out.text = body;
      return out;
    }
    body = found;
  }
  auto parsed = text::parse_json(body);
  if (!parsed || !parsed->is_object()) return out;
  out.success = parsed->contains("result") && (*parsed)["result"].is_string() &&
                (route == "/api/rewrite" ? (*parsed)["success"] == true : parsed->contains("final"));
  out.text = out.success ? (*parsed)["result"].get<std::string>() : parsed->dump();
  if (route == "/api/rewrite") {
    // The reply's marks, in either mode; the segments say the same.
    read_kept((*parsed)["kept"], out.kept);
    read_kept((*parsed)["passed"], out.passed);
    if ((*parsed)["segments"].is_array()) {
      std::vector<std::string> kept, passed;
      int i = 0;
      for (const auto& seg : (*parsed)["segments"]) {
        if (seg.contains("kept")) kept.push_back(std::to_string(i) + ":" + seg["kept"].get<std::string>());
        if (seg.contains("passed")) passed.push_back(std::to_string(i) + ":" + seg["passed"].get<std::string>());
        ++i;
      }
      EXPECT_EQ(kept, out.kept);
      EXPECT_EQ(passed, out.passed);
    }
  }
  return out;
}

const std::string ARTICLE = "## 社区简报\n\n" + FIRST + "\n\n" + SECOND;

// The engine double's answers: the first paragraph cut to one sentence. The
// whole article's prompt holds both paragraphs; a paragraph's prompt holds
// one: the first entry whose text the prompt holds answers.
std::string first_cut_answers() {
  return text::write_request_body(text::json::array({
      {{"when", FIRST + "\n\n" + SECOND}, {"answers", {"## 社区简报\n\n" + FIRST_CUT + "\n\n" + SECOND_DRAFT}}},
      {{"when", FIRST}, {"answers", {FIRST_CUT}}},
      {{"when", SECOND}, {"answers", {SECOND_DRAFT}}},
  }));
}

// Until the service says its engine is loaded (at most 20 s).
void wait_for_model() {
  httplib::Client probe("127.0.0.1", 5005);
  for (int i = 0; i < 400; ++i) {
    if (auto s = probe.Get("/api/status"); s && s->body.find("\"isModelLoaded\":true") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// An article whose engine answers some paragraphs with what is no finished
// rewrite, and what every mode and route must make of it.
struct kept_case {
  std::string article;
  // The double's script: the first entry whose text the prompt holds
  // answers (a paragraph's prompt may carry those before it).
  text::json answers;
  std::vector<std::string> stand, gone;  // in the result, and never in it
  std::vector<std::string> kept;         // "INDEX:REASON", as every route names them
  std::vector<std::string> log_lines;    // in both modes
  std::string retry_line;                // in per-paragraph mode, if any
};

void expect_kept_everywhere(const kept_case& c) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole-article mode" : "per-paragraph mode");
    testing::scrivd_with_engine_double service({"", whole, true, text::write_request_body(c.answers)});
    wait_for_model();
    for (const std::string route : {"/api/rewrite", "/api/rewrite/stream"}) {
      SCOPED_TRACE(route);
      const answer got = rewrite_on(service, route, c.article);
      ASSERT_TRUE(got.success) << got.text << "\n" << service.log();
      for (const std::string& w : c.stand) EXPECT_NE(got.text.find(w), std::string::npos) << w << " lost in:\n" << got.text;
      for (const std::string& w : c.gone) EXPECT_EQ(got.text.find(w), std::string::npos) << w << " stands in:\n" << got.text;
      // Every route names the paragraphs that kept their source, and why;
      // the per-paragraph routes also name the heading passed through.
      EXPECT_EQ(got.kept, c.kept) << got.text;
      if (!whole) {
        EXPECT_EQ(got.passed, std::vector<std::string>{"0:标题"});
      }
    }
    const std::string log = service.log();
    for (const std::string& line : c.log_lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    if (!whole && !c.retry_line.empty()) {
      EXPECT_NE(log.find(c.retry_line), std::string::npos) << log;
    }
  }
}

// A kept paragraph is no rewrite: no review on any road is sent it, and it
// stands in the result as the writer wrote it.
TEST(OmissionEndToEnd, NoKeptParagraphReachesTheReview) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole-article mode" : "per-paragraph mode");
    testing::scrivd_with_engine_double service({"", whole, true, first_cut_answers()});
    ASSERT_TRUE(service.engine_ready()) << service.log();
    for (const std::string route : {"/api/rewrite", "/api/rewrite/stream"}) {
      SCOPED_TRACE(route);
      review::testing::standin reviewer({"/v1/chat/completions ok"});
      const text::json body = {{"content", ARTICLE},
                               {"level", 2},
                               {"claude_key", "sk-request-key"},
                               {"claude_url", reviewer.url("/v1/chat/completions")}};
      auto reply = service.post(route, body);
      ASSERT_TRUE(reply) << service.log();
      // The kept paragraph, byte for byte, in what the writer gets (the
      // reply's result, or the stream's events, written as UTF-8).
      std::string got = reply->body;
      if (route == "/api/rewrite") {
        const auto parsed = text::parse_json(reply->body);
        ASSERT_TRUE(parsed && (*parsed)["result"].is_string()) << reply->body;
        got = (*parsed)["result"].get<std::string>();
      }
      EXPECT_NE(got.find(FIRST), std::string::npos) << got;
      const auto asked = reviewer.requests_to("/v1/chat/completions");
      EXPECT_FALSE(asked.empty()) << "the rewritten paragraph is reviewed\n" << service.log();
      for (const auto& r : asked) {
        const std::string sent = r.dump();
        for (const char* kept : {"每周三上午到活动中心教老人用手机", "一共带了12个班", "65岁"})
          EXPECT_EQ(sent.find(kept), std::string::npos) << kept << " sent to the review:\n" << sent;
        // What goes is the text the writer gets: never the engine's cut answer.
        EXPECT_EQ(sent.find("在社区做志愿者"), std::string::npos) << sent;
      }
    }
  }
}

TEST(OmissionEndToEnd, AParagraphAnsweredWithOneOfItsSentencesKeepsItsSourceInEveryModeAndRoute) {
  expect_kept_everywhere({
      "## 社区简报\n\n" + FIRST + "\n\n" + SECOND,
      text::json::array({
          {{"when", FIRST + "\n\n" + SECOND}, {"answers", {"## 社区简报\n\n" + FIRST_CUT + "\n\n" + SECOND_DRAFT}}},
          {{"when", FIRST}, {"answers", {FIRST_CUT}}},
          {{"when", SECOND}, {"answers", {SECOND_DRAFT}}},
      }),
      // The left-out sentences stand: the paragraph kept its source; the
      // other paragraph is the engine's rewrite.
      {"每周三上午到活动中心教老人用手机", "12个班", "65岁", "建起了一个图书角"},
      {},
      {"1:推理引擎的回答漏掉了这一段的 2 句，保留原文"},
      {"[rewrite] 第2段的改写漏掉了原文的 2 句（…12个班…），保留原文"},
      "",
  });
}

// An engine that changes one fact of a paragraph (a prohibition lifted, a
// rise said as a fall): that paragraph keeps its source, named with what
// changed; per-paragraph mode asks again first and says why; the faithful
// paragraph keeps its rewrite, and the article is no failure.
TEST(OmissionEndToEnd, AParagraphWhoseAnswerChangedAFactKeepsItsSourceInEveryModeAndRoute) {
  const std::string rule = "景区湖边不许钓鱼，也不许游泳。违者将被处以罚款。";
  const std::string prices = "今年一季度全市房价上涨，成交量也明显回升。";
  const std::string rule_changed = "景区湖边可以钓鱼，也不许游泳。违反规定的人会被罚款。";
  const std::string prices_changed = "今年一季度全市房价下跌，成交量也明显回升。";
  expect_kept_everywhere({
      "## 社区简报\n\n" + rule + "\n\n" + prices + "\n\n" + SECOND,
      text::json::array({
          {{"when", rule + "\n\n" + prices},
           {"answers", {"## 社区简报\n\n" + rule_changed + "\n\n" + prices_changed + "\n\n" + SECOND_DRAFT}}},
          {{"when", SECOND}, {"answers", {SECOND_DRAFT}}},
          {{"when", prices}, {"answers", {prices_changed}}},
          {{"when", rule}, {"answers", {rule_changed}}},
      }),
      {rule, prices, "建起了一个图书角"},
      {"可以钓鱼", "房价下跌"},
      {"1:推理引擎的回答改动了原文的「不许」，保留原文", "2:推理引擎的回答改动了原文的「上涨」，保留原文"},
      {"[rewrite] 第2段的改写改动了原文的「不许」，保留原文", "[rewrite] 第3段的改写改动了原文的「上涨」，保留原文"},
      "第2次：改动了原文的「不许」",
  });
}

}  // namespace
}  // namespace scriv::service
