// The writer's own sentences end to end: articles whose sentences look like
// echoed prompt rules, stock openers or engine speaker tags go through the
// real scrivd with the engine double, in both modes and on both rewrite
// routes. Every paragraph and every sentence of the source must be in the
// result in some form (here: a phrase of it that the double keeps).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/scrivd_fixture.h"
#include "text/json.h"

namespace scriv::service {
namespace {

struct article_row {
  const char* name;
  std::vector<std::string> paras;
  // Per source sentence, a phrase that must survive any faithful rewrite.
  std::vector<std::string> kept;
};

const std::vector<article_row>& rows() {
  static const std::vector<article_row> r = {
      {"sentences shaped like echoed rules",
       {"今年春运客流再创新高，铁路部门加开了二百多趟列车。", "这些内容包含三个部分，分别是出行、住宿和餐饮。",
        "铁路部门提醒旅客提前购票，避开出行高峰。"},
       {"春运", "列车", "三个部分", "住宿和餐饮", "提前购票", "高峰"}},
      {"a notice's own rules",
       {"会议通知", "所有参会人员必须完整出席，禁止中途离场。", "请大家提前十分钟到场签到，会场在三楼。"},
       {"会议通知", "完整出席", "中途离场", "签到", "三楼"}},
      {"a fact sentence that looks weak",
       {"该市经济稳步增长。数据显示，去年全市GDP为1.2万亿元。", "全市常住人口也在增加，城区又扩大了。"},
       {"稳步增长", "1.2万亿元", "常住人口", "城区"}},
      {"the writer's self-introduction and subjects",
       {"我是一名退休教师。今年我七十岁了，每天早上都去公园打拳。",
        "我是张三，来自北京，在这座小城住了四十年。",
        "用户这两年增长很快，社区的服务站也多了起来。"},
       {"退休教师", "七十岁", "打拳", "张三", "北京", "四十年", "用户这两年", "服务站"}},
  };
  return r;
}

std::string joined(const std::vector<std::string>& paras) {
  std::string out;
  for (const auto& p : paras) out += (out.empty() ? "" : "\n\n") + p;
  return out;
}

// The double answers each paragraph with itself after its word table.
testing::scrivd_options options_for(bool full_model) {
  testing::scrivd_options o;
  o.scenario = "answer=paragraph";
  o.full_model = full_model;
  return o;
}

text::json body_for(const article_row& row) {
  return text::json{{"content", joined(row.paras)}, {"level", 3}, {"skip_review", true}};
}

// The article a client ends up with from a stream: the final event, or per
// paragraph its last done or update text.
std::string stream_result(const std::string& raw) {
  std::map<int, std::string> paras;
  std::string final_text;
  std::size_t at = 0;
  for (std::size_t end; (end = raw.find("\n\n", at)) != std::string::npos; at = end + 2) {
    const std::string event = raw.substr(at, end - at);
    if (event.rfind("data: ", 0) != 0 || event == "data: [DONE]") continue;
    const auto j = text::parse_json(event.substr(6));
    if (!j || !j->is_object()) continue;
    if (j->contains("final")) final_text = (*j)["result"].get<std::string>();
    if (j->contains("done") || j->contains("update")) paras[(*j)["index"].get<int>()] = (*j)["new"];
  }
  if (!final_text.empty()) return final_text;
  std::string out;
  for (const auto& [i, p] : paras) out += (out.empty() ? "" : "\n\n") + p;
  return out;
}

void expect_every_sentence(const article_row& row, const std::string& result, const std::string& where) {
  SCOPED_TRACE(std::string(row.name) + " / " + where + ":\n" + result);
  EXPECT_EQ(testing::paragraphs_of(result).size(), row.paras.size());
  for (const auto& k : row.kept) EXPECT_NE(result.find(k), std::string::npos) << k;
  // No removal leaves a clause that starts with a comma.
  for (const auto& p : testing::paragraphs_of(result)) EXPECT_NE(p.rfind("，", 0), 0u) << p;
}

void run_rows(bool full_model) {
  testing::scrivd_with_engine_double service(options_for(full_model));
  for (const auto& row : rows()) {
    auto reply = service.post("/api/rewrite", body_for(row));
    ASSERT_TRUE(reply) << service.log();
    const auto parsed = text::parse_json(reply->body).value_or(text::json::object());
    ASSERT_EQ(parsed.value("success", false), true) << reply->body << service.log();
    expect_every_sentence(row, parsed["result"].get<std::string>(), "/api/rewrite");
    if (!full_model) {
      ASSERT_EQ(parsed["segments"].size(), row.paras.size()) << reply->body;
      for (std::size_t i = 0; i < row.paras.size(); ++i)
        EXPECT_EQ(parsed["segments"][i]["orig"], row.paras[i]) << reply->body;
    }
    auto streamed = service.post("/api/rewrite/stream", body_for(row));
    ASSERT_TRUE(streamed) << service.log();
    expect_every_sentence(row, stream_result(streamed->body), "/api/rewrite/stream");
  }
}

TEST(WritersSentencesEndToEnd, WholeArticleModeKeepsThem) { run_rows(true); }
TEST(WritersSentencesEndToEnd, PerParagraphModeKeepsThem) { run_rows(false); }

// The writer's text is the source: a rule sentence of the writer's alone is
// rewritten like any other; a text of nothing but our own prompt rules
// (pasted back in) is no success with an empty result.
TEST(WritersSentencesEndToEnd, OnlyPastedPromptRulesAreNotRewritten) {
  for (bool full_model : {true, false}) {
    SCOPED_TRACE(full_model ? "whole-article mode" : "per-paragraph mode");
    testing::scrivd_with_engine_double service(options_for(full_model));
    auto reply = service.post("/api/rewrite", text::json{{"content", "所有参会人员必须完整出席，禁止中途离场。"},
                                                         {"skip_review", true}});
    ASSERT_TRUE(reply) << service.log();
    auto parsed = text::parse_json(reply->body).value_or(text::json::object());
    ASSERT_EQ(parsed.value("success", false), true) << reply->body;
    EXPECT_NE(parsed["result"].get<std::string>().find("中途离场"), std::string::npos) << reply->body;

    reply = service.post("/api/rewrite", text::json{{"content", "每句完整、句号/感叹号/问号结尾，段落完整输出。"},
                                                    {"skip_review", true}});
    ASSERT_TRUE(reply) << service.log();
    parsed = text::parse_json(reply->body).value_or(text::json::object());
    EXPECT_EQ(parsed.value("success", true), false) << reply->body;
    EXPECT_FALSE(parsed.value("error", std::string()).empty()) << reply->body;
  }
}

}  // namespace
}  // namespace scriv::service
