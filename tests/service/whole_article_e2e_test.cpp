// Whole-article mode end to end: the real scrivd with the engine double as
// its engine answers both rewrite routes for a multi-paragraph article with
// numbers, units and a heading, and puts back the numbers the engine dropped.
#include <gtest/gtest.h>

#include <string>

#include "support/scrivd_fixture.h"
#include "text/json.h"

namespace scriv::article {
namespace {

const std::string ARTICLE =
    "标题：城市绿化报告\n\n"
    "今年全市新增绿地120公顷，因此空气质量提高了不少。\n\n"
    "全市共有35座公园，但是周末游客非常多，管理压力非常大。\n\n"
    "专家认为，通过持续投入，绿化水平可以进一步提高，预计3年后达到新目标。";

// scrivd with the engine double, in whole-article mode (the default).
class service_with_engine_double : public testing::scrivd_with_engine_double {
 public:
  explicit service_with_engine_double(const std::string& scenario, bool with_engine = true)
      : scrivd_with_engine_double({scenario, true, with_engine}) {}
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

}  // namespace
}  // namespace scriv::article
