// The review on every road, end to end: the real scrivd with the engine
// double and the chat stand-in as the stored reviewer. Headings never go to
// the reviewer; a reviewer that gives the text back, or answers every call
// with a sentence about something else, leaves the rewrite exactly as it
// stands without a review; with nothing configured the review is skipped
// without a call and the reply says so, not that it failed.
#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "review_fixture.h"
#include "support/scrivd_fixture.h"
#include "fidelity/output_numerals.h"
#include "text/json.h"
#include "text/utf8.h"

namespace scriv::review::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using text::json;

const std::vector<std::string> PARAS = {
    "## 一、重点工作",
    "因此社区今年组织文体活动共52场。服务的老年居民超过三千人次，反响非常好。",
    "## 二、下一步打算",
    "但是明年计划把活动增加到60场。服务范围也要扩大到周边三个小区。",
    "详见附件，谢谢",  // short: fewer than six distinct Han characters
};

std::string article() {
  std::string out;
  for (const auto& p : PARAS) out += p + "\n";
  return out;
}

const char* const ECHO = "/v1/chat/completions ok";
const char* const UNRELATED = "/v1/chat/completions text \"今天天气不错，适合带孩子去公园放风筝。\"";

// The texts the reviewer was asked to correct (after 【降味后】).
std::vector<std::string> texts_sent(const standin& chat) {
  std::vector<std::string> out;
  for (const json& r : chat.requests_to("/v1/chat/completions")) {
    const json body = text::parse_json(r["body"].get<std::string>()).value_or(json::object());
    const std::string user = body["messages"][1]["content"];
    out.push_back(user.substr(user.find("【降味后】\n") + std::string("【降味后】\n").size()));
  }
  return out;
}

class ReviewRoads : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    service_ = std::make_unique<scriv::testing::scrivd_with_engine_double>(
        // Whole-article mode: the double's word table over the article, which
        // keeps its lines (reordering the whole text would run them together).
        scriv::testing::scrivd_options{GetParam() ? "" : "answer=reorder", /*full_model=*/GetParam()});
  }
  void configure(const std::string& key, const std::string& url) {
    auto stored = service_->post("/api/claude/config", json{{"claude_key", key}, {"claude_url", url}});
    ASSERT_TRUE(stored && stored->status == 200) << service_->log();
  }
  using outcome = scriv::testing::scrivd_with_engine_double::rewrite_reply;
  outcome run(const std::string& route, bool skip_review) {
    return service_->rewrite(route, json{{"content", article()}, {"level", 3}, {"skip_review", skip_review}});
  }

  // What a skipped review's text becomes once a review is asked: in
  // per-paragraph mode its numerals, whatever the review came to.
  std::string with_numerals(const std::string& skipped) const {
    if (GetParam()) return skipped;
    return text::to_utf8(fidelity::mix_cn_numbers(text::from_utf8(skipped),
                                                  facts::fact_guard(text::from_utf8(article()))));
  }

  scriv::testing::temp_dir config_;
  std::unique_ptr<scriv::testing::scrivd_with_engine_double> service_;
};

// Whole-article mode (true) and per-paragraph mode (false: on this machine
// without a GPU the stream ends with one closing review of the article).
TEST_P(ReviewRoads, NoAnswerChangesWhatTheReviewerDidNotCorrect) {
  for (const std::string route : {"/api/rewrite", "/api/rewrite/stream"}) {
    SCOPED_TRACE(route);
    const outcome unreviewed = run(route, true);
    ASSERT_TRUE(unreviewed.error.empty()) << unreviewed.error << service_->log();
    ASSERT_THAT(unreviewed.result, HasSubstr("## 一、重点工作"));
    struct row {
      const char* name;
      const char* script;
    };
    for (const row& r : {row{"echo", ECHO}, row{"unrelated", UNRELATED}}) {
      SCOPED_TRACE(r.name);
      standin chat({r.script});
      configure("sk-roads-review-key", chat.url("/v1/chat/completions"));
      const outcome reviewed = run(route, false);
      ASSERT_TRUE(reviewed.error.empty()) << reviewed.error << service_->log();
      // Byte for byte the text without a review, but for the numerals every
      // segment of per-paragraph mode gets once a review is asked.
      EXPECT_EQ(reviewed.result, with_numerals(unreviewed.result)) << service_->log();
      const std::vector<std::string> sent = texts_sent(chat);
      ASSERT_FALSE(sent.empty()) << service_->log();
      for (const std::string& t : sent) {
        EXPECT_THAT(t, Not(HasSubstr("重点工作"))) << "a heading went to the reviewer:\n" << t;
        EXPECT_THAT(t, Not(HasSubstr("下一步打算"))) << "a heading went to the reviewer";
      }
      ASSERT_TRUE(reviewed.review.is_object()) << service_->log();
      if (std::string(r.name) == "echo") {
        EXPECT_GE(reviewed.review.value("reviewed", 0), 1) << reviewed.review;
        EXPECT_EQ(reviewed.review.value("changed", -1), 0) << reviewed.review;
        EXPECT_EQ(reviewed.review.value("failed", -1), 0) << reviewed.review;
      } else {
        EXPECT_EQ(reviewed.review.value("reviewed", -1), 0) << reviewed.review;
        EXPECT_EQ(reviewed.review.value("error", ""), "审校答复与所审文本无关") << reviewed.review;
      }
      // A heading is never marked reviewed.
      if (reviewed.reviewed_paragraphs.is_array()) {
        for (const json& i : reviewed.reviewed_paragraphs) {
          EXPECT_TRUE(i != 0 && i != 2) << reviewed.reviewed_paragraphs;
        }
      }
    }
  }
}

TEST_P(ReviewRoads, NothingConfiguredSkipsTheReviewWithoutACall) {
  standin chat({ECHO});
  for (const auto& [key, url] : std::vector<std::pair<std::string, std::string>>{
           {"", chat.url("/v1/chat/completions")}, {"sk-roads-review-key", ""}}) {
    configure(key, url);
    for (const std::string route : {"/api/rewrite", "/api/rewrite/stream"}) {
      SCOPED_TRACE(route + " key " + key + " url " + url);
      const outcome out = run(route, false);
      ASSERT_TRUE(out.error.empty()) << out.error << service_->log();
      ASSERT_TRUE(out.review.is_object()) << service_->log();
      EXPECT_EQ(out.review.value("skipped", false), true) << out.review;
      EXPECT_EQ(out.review.value("failed", -1), 0) << out.review;
      EXPECT_EQ(out.result, with_numerals(run(route, true).result));
    }
  }
  EXPECT_TRUE(chat.requests().empty());
  EXPECT_THAT(service_->log(), HasSubstr("[review] 未配置审校地址，跳过智能校对"));
}

INSTANTIATE_TEST_SUITE_P(Modes, ReviewRoads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WholeArticle") : std::string("PerParagraph");
                         });

// "再次审校": the page sends the finished text to /api/review, paragraph by
// paragraph when the counts agree and whole otherwise.
TEST(ReviewRouteRoad, HeadingsStayOutAndAnEchoLeavesTheTextByteForByte) {
  scriv::testing::temp_dir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  scriv::testing::scrivd_with_engine_double service(scriv::testing::scrivd_options{"answer=reorder", false});
  const std::string deai =
      "## 一、重点工作\n服务的老年居民超过三千人次，反响很好。社区今年组织文体活动共52场。\n## 二、下一步打算\n"
      "服务范围也要扩大到周边三个小区。明年计划把活动增加到60场。\n谢谢，详见附件";
  // The same text with one paragraph less: reviewed whole.
  const std::string shorter = deai.substr(0, deai.rfind('\n'));
  auto review = [&](const std::string& text) {
    auto reply = service.post("/api/review", json{{"content", article()}, {"deai", text}});
    EXPECT_TRUE(reply && reply->status == 200) << service.log();
    return reply ? text::parse_json(reply->body).value_or(json::object()) : json::object();
  };
  auto use = [&](const standin& chat) {
    auto stored = service.post("/api/claude/config", json{{"claude_key", "sk-roads-review-key"},
                                                          {"claude_url", chat.url("/v1/chat/completions")}});
    ASSERT_TRUE(stored && stored->status == 200);
  };
  {
    standin chat({ECHO});
    use(chat);
    for (const std::string& text : {deai, shorter}) {
      const json reply = review(text);
      ASSERT_EQ(reply.value("success", false), true) << reply;
      // As sent, line for line, but for its numerals.
      const std::string numerals = scriv::text::to_utf8(fidelity::mix_cn_numbers(
          scriv::text::from_utf8(text), facts::fact_guard(scriv::text::from_utf8(article()))));
      EXPECT_EQ(reply["result"], numerals);
      EXPECT_NE(numerals, text);
      EXPECT_EQ(reply["failed"], 0);
      for (const json& i : reply["reviewed_paragraphs"]) EXPECT_TRUE(i != 0 && i != 2) << reply;
    }
    const std::vector<std::string> sent = texts_sent(chat);
    ASSERT_EQ(sent.size(), 4u) << "three paragraphs one by one, then the shorter text once";
    for (const std::string& t : sent) EXPECT_THAT(t, Not(HasSubstr("重点工作")));
    EXPECT_EQ(sent[3], "服务的老年居民超过三千人次，反响很好。社区今年组织文体活动共52场。\n\n"
                       "服务范围也要扩大到周边三个小区。明年计划把活动增加到60场。");
  }
  {
    standin chat({UNRELATED});
    use(chat);
    for (const std::string& text : {deai, shorter}) {
      const json reply = review(text);
      EXPECT_EQ(reply.value("success", true), false) << reply;
      EXPECT_EQ(reply.value("error", ""), "审校答复与所审文本无关") << reply;
      EXPECT_FALSE(reply.contains("result")) << reply;
    }
  }
}

}  // namespace
}  // namespace scriv::review::testing
