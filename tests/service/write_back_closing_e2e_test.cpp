// The whole-article write-back, the closing chain and the dropped-unit step
// end to end: the real scrivd with the engine double answering scripted
// paraphrases, in whole-article mode (the default) and in per-paragraph
// mode. A correct paraphrase keeps its own
// words (三万户 for 3万户, sentences in another order keep their grade
// words), the closing chain keeps a signed range bound and the value of a
// short percent numeral, and a unit the engine dropped comes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/answer_cases.h"
#include "support/scrivd_fixture.h"
#include "text/json.h"

namespace scriv::service {
namespace {

// Each source one paragraph of two short sentences.
using e2e_case = testing::answer_case;

// Whole-article mode: the number write-back and the grade words (and the
// closing chain, and the dropped unit, further below).
const std::vector<e2e_case> WHOLE_ARTICLE_ONLY = {
    {"三万 for 3万",
     "全县共有3万户居民。近年来人口增长很快。",
     "近年来人口增长迅速。全县一共有三万户居民。",
     {"三万户"},
     {"3万", "三万3"}},
    {"两千 for 2000",
     "公司共有2000名员工。大多数来自本地。",
     "大多数人来自本地。公司的员工共有两千名。",
     {"两千名"},
     {"2000"}},
    {"二十万 for 20万",
     "当天来了20万人。现场秩序良好。",
     "现场秩序井然。当天到场的有二十万人。",
     {"二十万人"},
     {"20万"}},
    {"grade words with their sentences",
     "他获得了一等奖。她获得了二等奖。",
     "她拿到了二等奖。他拿到了一等奖。",
     {"她拿到了二等奖", "他拿到了一等奖"},
     {"她拿到了一等奖"}},
};

// Both modes: the closing chain and the dropped unit; numbers of merged,
// reordered and parallel clauses stay with what they count.
const std::vector<e2e_case> BOTH_MODES = {
    {"two clauses merged into one",
     "他跑了5公里，用了30分钟。这是他的新纪录。",
     "他用30分钟跑完了5公里。这是他新的纪录。",
     {"分钟跑完了"},
     {"用5公里", "用五公里"}},
    {"a phrase moved before its noun",
     "小王今年25岁，身高180厘米。他喜欢打篮球。",
     "身高180厘米的小王今年25岁。他很喜欢打篮球。",
     {"的小王今年"},
     {"今年180岁", "今年一百八十岁", "身高25厘米", "身高二十五厘米"}},
    {"parallel sentences",
     "上半年公司赚了200万元。下半年公司的利润达到了350万元。",
     "上半年公司的利润达到了200万元。下半年公司的利润达到了350万元。",
     {"上半年公司的利润达到了"},
     {"上半年公司的利润达到了350", "上半年公司的利润达到了三百五十"}},
    {"two counts with one measure word, reordered",
     "老张有2个儿子和3个女儿。一家人住在城里。",
     "老张有3个女儿和2个儿子。一家人都住在城里。",
     {"个女儿和"},
     {"2个女儿", "两个女儿", "二个女儿", "3个儿子", "三个儿子"}},
    {"signed second bound",
     "夜间气温-5~-3℃。白天天气晴朗。",
     "白天阳光明媚。夜里气温在-5~-3℃之间。",
     {"-5~-3℃"},  // the source's own form stays as it writes it
     {"-5到3℃"}},
    {"signed second bound after two hyphens",
     "昼夜温差为-10--5度。早晚要注意保暖。",
     "早晚需要注意保暖。昼夜温差在-10--5度。",
     {"-10--5度"},
     {"-10到5度"}},
    {"signed bounds with the minus sign",
     "夜间气温−5~−3℃。白天天气晴朗。",
     "白天阳光明媚。夜里气温在−5~−3℃之间。",
     {"−5~−3℃"},
     {"−5−3℃"}},
    {"short percent numeral",
     "今年产量增长了150%。工厂扩建了两条产线。",
     "工厂扩建了两条产线。今年产量增长了百分之一百五。",
     {"150%"},
     {"105%"}},
    {"short percent numeral with 千",
     "股价累计上涨1200%。投资者十分惊讶。",
     "投资者感到十分意外。股价累计涨了一千二%。",
     {"1200%"},
     {"1002%"}},
    {"dropped unit",
     "这片林地有120公顷。树木长得十分茂盛。",
     "树木生长得格外茂盛。这片林地有120。",
     {"120公顷"},
     {}},
};

void run_cases(bool whole) {
  std::vector<const std::vector<e2e_case>*> tables = {&BOTH_MODES};
  if (whole) tables.push_back(&WHOLE_ARTICLE_ONLY);
  testing::scrivd_with_engine_double service(
      {"answer=paragraph", whole, true, text::write_request_body(testing::answer_script(tables))});
  ASSERT_TRUE(service.engine_ready()) << service.log();
  for (const auto* table : tables) {
    for (const auto& c : *table) {
      auto reply = service.post(
          "/api/rewrite", text::json{{"content", c.source}, {"level", 3}, {"skip_review", true}});
      ASSERT_TRUE(reply) << c.name << "\n" << service.log();
      ASSERT_EQ(reply->status, 200) << c.name;
      auto parsed = text::parse_json(reply->body);
      ASSERT_TRUE(parsed && (*parsed)["result"].is_string()) << c.name << ": " << reply->body;
      testing::expect_result_of(c, (*parsed)["result"].get<std::string>(),
                                whole ? "whole-article" : "per-paragraph");
    }
  }
}

TEST(WriteBackAndClosingEndToEnd, WholeArticleMode) { run_cases(true); }
TEST(WriteBackAndClosingEndToEnd, PerParagraphMode) { run_cases(false); }

}  // namespace
}  // namespace scriv::service
