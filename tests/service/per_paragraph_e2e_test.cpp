// Per-paragraph mode end to end: the real scrivd (YANLAN_FULL_MODEL=0) with
// the engine double answers "/api/rewrite" for a multi-paragraph article
// with a heading, numbers, units, a range and a Latin term: one segment per
// paragraph, the facts the double damaged back in place, the source kept for
// a paragraph the double answers empty, and a clear error when there is no
// engine at all.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/clause_paragraph.h"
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

// The faithful rewrites of tests/service/data/faithful_rewrites.txt: source
// paragraph -> rewrite.
std::map<std::string, std::string> faithful_rewrites() {
  std::istringstream in(testing::read_file(testing::test_data_dir() / "service/data/faithful_rewrites.txt"));
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (!line.empty() && line[0] != '#' && tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

// Paragraphs the output checks used to retry however faithful the answer:
// long Latin runs blanked out of the prompt, a source with many letters, a
// recurring-word article (global terms), a short sentence passed through on
// purpose, and a paragraph over 260 characters that segment mode cuts at
// commas.
TEST(PerParagraphEndToEnd, FaithfulAnswersTakeOneEngineCallPerParagraph) {
  const auto rewrites = faithful_rewrites();
  const std::vector<std::string> paras = {
      "我平时用Visual Studio Code写代码，插件装了不少。最近又换了新电脑，配置高了很多。",
      "我用Python写了个Flask API，部署在AWS EC2上面，跑得挺稳。",
      "手机换成了iPhone 15 Pro Max，拍照效果比以前好多了。",
      "明代官员分为九品十八级。最高为正一品。",
      "海瑞曾任应天巡抚。其品级为从四品。",
      "一名知县的年俸约为九十石米。折合白银四十五两。",
      "总之，官员俸禄普遍偏低。清廉之士生活清苦。",
      "大家都很满意。",
  };
  const auto& clauses = testing::TWENTY_CLAUSES;
  // Its rewrite: the clauses in reverse order, as one answer (the stream's
  // unit) and as two (segment mode's two pieces of ten clauses).
  auto reversed = [&](int from, int to, const char* mark) {
    std::string out;
    for (int i = to - 1; i >= from; --i) out += std::string(clauses[i]) + (i > from ? "，" : mark);
    return out;
  };
  const std::string long_para = testing::twenty_clause_paragraph();
  text::json script = text::json::array();
  script.push_back({{"when", long_para}, {"answers", {reversed(0, 20, "。")}}});
  script.push_back({{"when", clauses[0]}, {"answers", {reversed(0, 10, "，")}}});
  script.push_back({{"when", clauses[10]}, {"answers", {reversed(10, 20, "。")}}});
  std::string content;
  for (const auto& p : paras) {
    if (rewrites.contains(p)) script.push_back({{"when", p}, {"answers", {rewrites.at(p)}}});
    content += p + "\n";
  }
  content += long_para;
  const std::size_t needing = paras.size();  // every paragraph but the short sentence, and the long one

  testing::scrivd_with_engine_double service({"answer=paragraph", false, true, text::write_request_body(script)});
  ASSERT_TRUE(service.engine_ready()) << service.log();

  // The non-streaming route: segment mode, the long paragraph in two pieces.
  const text::json reply = rewrite(service, content);
  ASSERT_EQ(reply.value("success", false), true) << reply.dump() << service.log();
  EXPECT_EQ(service.engine_calls(), needing + 1) << reply.dump();
  const std::string result = reply["result"].get<std::string>();
  for (const char* kept : {"Visual Studio Code", "iPhone 15 Pro Max", "Flask API", "AWS EC2", "Python", "海瑞", "知县"})
    EXPECT_NE(result.find(kept), std::string::npos) << kept << " lost in:\n" << result;
  EXPECT_EQ(reply["segments"][7]["new"], "大家都很满意。") << reply.dump();
  EXPECT_EQ(result.find("，。"), std::string::npos) << result;

  // The stream: one unit per paragraph.
  const std::size_t before = service.engine_calls();
  auto streamed = service.post("/api/rewrite/stream", text::json{{"content", content}, {"level", 2}, {"skip_review", true}});
  ASSERT_TRUE(streamed) << service.log();
  std::map<int, std::string> done;
  std::istringstream events(streamed->body);
  for (std::string line; std::getline(events, line);) {
    if (line.rfind("data: {", 0) != 0) continue;
    auto ev = text::parse_json(line.substr(6));
    if (ev && (ev->contains("done") || ev->contains("update")) && (*ev)["new"].is_string())
      done[ev->value("index", -1)] = (*ev)["new"].get<std::string>();
  }
  EXPECT_EQ(service.engine_calls() - before, needing) << streamed->body;
  ASSERT_EQ(done.size(), paras.size() + 1) << streamed->body;
  EXPECT_EQ(done[7], "大家都很满意。");
  std::string all;
  for (const auto& [i, t] : done) all += t + "\n";
  for (const char* kept : {"Visual Studio Code", "iPhone 15 Pro Max", "Flask API", "AWS EC2", "海瑞", "知县"})
    EXPECT_NE(all.find(kept), std::string::npos) << kept << " lost in:\n" << all;
}

}  // namespace
}  // namespace scriv::service
