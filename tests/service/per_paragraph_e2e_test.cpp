// Per-paragraph mode end to end: the real scrivd (YANLAN_FULL_MODEL=0) with
// the engine double answers "/api/rewrite" for a multi-paragraph article
// with a heading, numbers, units, a range and a Latin term: one segment per
// paragraph, the facts the double damaged back in place, the source kept for
// a paragraph the double answers empty, and a clear error when there is no
// engine at all.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/scrivd_fixture.h"
#include "text/json.h"

namespace scriv::service {
namespace {

const std::string HEADING = "标题：城市绿化年度报告";
// Sentences shorter than 25 characters, two or more per paragraph: the
// double's reordered answer clears the copy checks.
const std::string P1 = "今年全市新增绿地120公顷。公园数量达到了35个，周末游客很多。管理处增加了不少人手。";
const std::string P2 = "预计3到5年内，覆盖率达到45%。每年投入约2.5亿元。资金来自市财政和社会捐助。";
const std::string P3 = "市里上线了一个APP，可以查询开放时间。市民也能在线预约导览。大家都说用起来很方便。";
const std::string SILENT = "这一段引擎什么也不回答，它的原文应当原样留下，不能凭空消失。";

std::string article() { return HEADING + "\n" + P1 + "\n" + P2 + "\n" + P3 + "\n" + SILENT; }

text::json rewrite(testing::scrivd_with_engine_double& service, const std::string& content) {
  auto reply = service.post("/api/rewrite", text::json{{"content", content}, {"level", 3},
                                                       {"skip_review", true}});
  EXPECT_TRUE(reply) << service.log();
  if (!reply) return text::json::object();
  EXPECT_EQ(reply->status, 200);
  auto parsed = text::parse_json(reply->body);
  EXPECT_TRUE(parsed) << reply->body;
  return parsed ? *parsed : text::json::object();
}

TEST(PerParagraphEndToEnd, RewriteRouteAnswersWithResultAndOneSegmentPerParagraph) {
  testing::temp_dir scripts;
  const auto answers = scripts.path() / "answers.json";
  testing::write_file(answers, R"([{"when": "这一段引擎什么也不回答", "answers": [""]}])");
  testing::scrivd_with_engine_double service(
      {"answer=reorder;drop_numbers=35,2.5;answers=" + answers.string(), false});
  const text::json reply = rewrite(service, article());
  ASSERT_EQ(reply.value("success", false), true) << reply.dump() << service.log();
  ASSERT_TRUE(reply["segments"].is_array());
  ASSERT_EQ(reply["segments"].size(), 5u) << reply.dump();
  const std::string paras[] = {HEADING, P1, P2, P3, SILENT};
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(reply["segments"][i]["orig"], paras[i]) << i;
  const std::string result = reply["result"].get<std::string>();
  SCOPED_TRACE(reply.dump());
  for (const char* kept : {"城市绿化年度报告", "120公顷", "35个", "45%", "2.5亿元", "APP", "3到5年"})
    EXPECT_NE(result.find(kept), std::string::npos) << kept << " lost in:\n" << result;
  // A rewrite, not the source (the double dropped 35 and 2.5: they came back
  // through the locks); the paragraph the engine left empty keeps its source.
  EXPECT_EQ(result.find(P1), std::string::npos) << result;
  EXPECT_NE(result.find("市民也能在线预约导览"), std::string::npos) << result;
  EXPECT_EQ(reply["segments"][4]["new"], SILENT);
  EXPECT_NE(result.find("不能凭空消失"), std::string::npos) << result;
  EXPECT_NE(service.log().find("保留原文"), std::string::npos) << service.log();
  // The empty paragraph made the route run the article again; no request
  // body reached the engine twice (the answers were kept for the request).
  std::set<std::string> bodies;
  const auto calls = service.recorded("/completion");
  for (const text::json& call : calls) bodies.insert(call["body"].get<std::string>());
  EXPECT_GT(calls.size(), 4u);
  EXPECT_EQ(bodies.size(), calls.size());
}

TEST(PerParagraphEndToEnd, WithTheEngineDownTheReplyIsAnError) {
  testing::scrivd_with_engine_double service({"", false, false});
  const text::json reply = rewrite(service, article());
  EXPECT_EQ(reply.value("success", true), false) << reply.dump();
  EXPECT_TRUE(reply.contains("error") && reply["error"].is_string() &&
              !reply["error"].get<std::string>().empty())
      << reply.dump();
  EXPECT_FALSE(reply.contains("result"));
}

}  // namespace
}  // namespace scriv::service
