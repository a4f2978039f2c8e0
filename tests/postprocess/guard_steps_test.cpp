// Every text step after the engine runs under the fact guard. One row per
// step, by the name the chain gives it: the step alone (its rule as it
// stood, with no evidence of the source) would lose a fact, a protected span
// or a heading of the source, and under the guard that edit is put back and
// one log line names the step.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "facts/facts.h"
#include "postprocess/cleanup.h"
#include "postprocess/internal.h"
#include "postprocess/postprocess.h"
#include "postprocess/punctuation.h"
#include "pp_test_util.h"
#include "text/regex.h"

namespace scriv::postprocess {
namespace {

using testing::u32;
using testing::u8;

using step_fn = std::function<std::u32string(std::u32string_view)>;

// A rule of the chain as a plain pattern deletion (what the step did alone).
step_fn deleting(const char32_t* pattern, unsigned flags = text::regex::none) {
  auto re = std::make_shared<text::regex>(pattern, flags);
  return [re](std::u32string_view t) { return re->sub(U"", t); };
}

struct guard_row {
  std::string step;    // the name the chain gives the step
  bool outside;        // a replacing step: it runs outside the protected spans
  step_fn alone;       // the step without the source's evidence
  std::string text;    // a correct rewrite
  std::string source;  // its source
  std::string kept;    // what the step alone loses and the guard keeps
};

TEST(GuardedSteps, EachStepsLossIsPutBack) {
  const guard_row rows[] = {
      {"hard_replacements「众所周知」", true, [](std::u32string_view t) { return reduce_ai_hard_replace(t); },
       "他说：“众所周知，地球是圆的。”", "他说：“众所周知，地球是圆的。”", "“众所周知，地球是圆的。”"},
      {"reduce_ai_hard_replace 当…时", true, [](std::u32string_view t) { return reduce_ai_hard_replace(t); },
       "她写道：“当他回来时，天黑了。”", "她写道：“当他回来时，天黑了。”", "“当他回来时，天黑了。”"},
      {"clean_english_punctuation", false, [](std::u32string_view t) { return clean_english_punctuation(t); },
       "如文献[1]所述，该方法有效。", "正如文献[1]所指出的，该方法有效。", "[1]"},
      {"strip_echo_blocks", false, [](std::u32string_view t) { return strip_echo_blocks(t, facts::no_guard()); },
       "本段包含以下数字：3、5。\n\n今天天气很好。", "本段包含以下数字：3、5。\n\n今天天气不错。", "3、5"},
      {"strip_echoed_rules", false, [](std::u32string_view t) { return strip_echoed_rules(t, facts::no_guard()); },
       "该市经济稳步增长。数据显示，GDP为1.2万亿元。", "该市经济稳步增长，数据显示GDP为1.2万亿元。", "1.2万亿元"},
      {"reduce_ai_stage4_visual", false, [](std::u32string_view t) { return reduce_ai_stage4_visual(t, facts::no_guard()); },
       "他说：“甲。乙。丙。丁。”", "他说：“甲。乙。丙。丁。”", "“甲。乙。丙。丁。”"},
      {"heading_marks", false, deleting(UR"(^#{1,6}\s*)", text::regex::multiline), "# 项目简介\n\n本项目用于数据分析。",
       "# 项目简介\n\n本项目用来做数据分析。", "# 项目简介"},
      {"drop_underscores", false, deleting(UR"(_{1,3})"), "日志里的字段名是user_id。", "日志字段名为user_id。", "user_id"},
      {"drop_tildes", false, deleting(UR"(~{1,2})"), "利润率大约在10%~20%。", "利润率约为10%~20%。", "10%~20%"},
      {"number_placeholders", true, deleting(UR"([｛{_【\[\s]*NUM[_]?\d+[｝}_】\]\s]*)"), "报错码是NUM_12。",
       "报错码为NUM_12。", "NUM_12"},
      {"braces", true, deleting(UR"([{｛｝}])"), "模板里写{name}即可。", "模板中写{name}就行。", "{name}"},
      {"speaker_tags", false, deleting(UR"(^用户(?=\s))", text::regex::multiline), "用户 须知\n\n请先阅读以下条款。",
       "用户 须知\n\n请先阅读以下各项条款。", "用户 须知"},
      {"edit_notes", false, [](std::u32string_view t) {
         return text::regex(UR"((^|\n)\s*(?:修改说明)[：:][^\n]*)").sub(U"\n", t);
       },
       "修改说明：第3版\n正文如下。", "修改说明：第3版\n正文如下。", "第3版"},
      {"openers", false, deleting(UR"(^\s*我是[^\n，。！]{1,12}[。．]?\s*)"), "我是坐G1234次高铁从北京南站去的。",
       "我坐G1234次高铁从北京南站出发。", "G1234"},
      {"join_chinese_runs", false,
       [](std::u32string_view t) { return text::regex(UR"(([一-鿿])\s+([一-鿿]))").sub(UR"(\1\2)", t); },
       "第三章 走进新时代\n\n本章讲的是新时代的故事。", "第三章 走进新时代\n\n本章讲述新时代的故事。",
       "第三章 走进新时代"},
      {"cn_percent_to_arabic", true, [](std::u32string_view t) { return cn_percent_to_arabic(t, facts::no_guard()); },
       "他原话是：“有百分之五十的把握。”", "他的原话是：“有百分之五十的把握。”", "“有百分之五十的把握。”"},
      {"LIGHT_SYN_REP「非常」", true,
       [](std::u32string_view t) { return detail::apply_phrase_rows(t, LIGHT_SYN_REP); },
       "电影《非常完美》很火。", "电影《非常完美》特别火。", "《非常完美》"},
      {"_split_long_sentence", false,
       [](std::u32string_view t) {
         // The cut at the second comma, any comma: here one of a digit group.
         std::u32string s(t);
         const std::size_t first = s.find_first_of(U"，,");
         const std::size_t second = s.find_first_of(U"，,", first + 1);
         return s.substr(0, second) + U"。" + s.substr(second + 1);
       },
       "今年全市共接待游客1,256,000人次，旅游收入也创下了历史新高并且再次刷新了全省的接待纪录。",
       "今年全市接待游客1,256,000人次，旅游收入创下历史新高，刷新了全省的接待纪录。", "1,256,000"},
      {"_merge_short_sentences", false,
       [](std::u32string_view t) { return text::regex(UR"(。”)").sub(U"，”", t); },
       "“好的。”我知道了。", "“好的。”我知道了。", "“好的。”"},
      {"_compress_overlong_segment", false,
       [](std::u32string_view t) {
         // The compression that keeps digit sentences only: the Latin term goes.
         return std::u32string(t.substr(0, t.find(U'。') + 1));
       },
       "今年共招收了120名学员。课程全部使用Python讲授。", "今年招收120名学员，课程使用Python讲授。", "Python"},
  };
  for (const guard_row& r : rows) {
    std::vector<facts::undo> undos;
    const facts::fact_guard guard(u32(r.source), [&undos](const facts::undo& u) { undos.push_back(u); });
    const std::u32string text = u32(r.text);
    ASSERT_EQ(u8(r.alone(text)).find(r.kept), std::string::npos) << r.step << ": the step alone keeps it";
    const std::string out = u8(facts::run_step(guard, text, {r.step, detail::of_text(r.alone), r.outside}));
    EXPECT_NE(out.find(r.kept), std::string::npos) << r.step << ": " << out;
    // A replacing step never edits inside what the source writes verbatim,
    // so there the guard has nothing to put back.
    if (!r.outside) {
      ASSERT_EQ(undos.size(), 1u) << r.step;
      EXPECT_EQ(undos[0].step, r.step);
      EXPECT_NE(u8(undos[0].before).find(r.kept), std::string::npos) << r.step << ": " << u8(undos[0].before);
    }
  }
}

// One guard the caller holds serves the chain, the light rewrite and the
// compression one after another as a guard read anew for each.
TEST(GuardedSteps, AGuardTheCallerHoldsServesTheSame) {
  const std::u32string source = U"会议于今晚20:00开始，请准时参加。";
  const std::u32string text = U"会议今晚20:00开始，请大家准时到场。";
  const facts::fact_guard guard(source);
  EXPECT_EQ(reduce_ai_post_process(text, guard), reduce_ai_post_process(text, facts::fact_guard(source)));
  EXPECT_EQ(_light_postprocess(text, guard), _light_postprocess(text, facts::fact_guard(source)));
  EXPECT_EQ(_compress_overlong_segment(guard, text), _compress_overlong_segment(facts::fact_guard(source), text));
  EXPECT_EQ(cn_percent_to_arabic(U"占比百分之五十。", facts::fact_guard(U"占比达到百分之五十。")), U"占比50%。");
}

}  // namespace
}  // namespace scriv::postprocess
