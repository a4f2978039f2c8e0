// Every text step after the engine runs under the fact guard. One row per
// step, as the product builds it (the chain's own rows run inside the chain):
// the step alone, with no source, would lose a fact, a protected span or a
// heading of the source; under the guard the step leaves it; and should the
// step lose sight of the source, its edit is put back and one log line names
// the step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "facts/facts.h"
#include "facts/steps.h"
#include "postprocess/cleanup.h"
#include "postprocess/internal.h"
#include "postprocess/postprocess.h"
#include "postprocess/punctuation.h"
#include "pp_test_util.h"

namespace scriv::postprocess {
namespace {

using testing::u32;
using testing::u8;

// The step's own edit, given no source, judged by the guard it runs under:
// what the guard does for a step that loses sight of the source's evidence.
facts::text_step without_evidence(const facts::text_step& step) {
  return {step.name,
          [run = step.run](std::u32string_view t, const facts::fact_guard&) { return run(t, facts::no_guard()); },
          step.outside_spans};
}

struct guard_row {
  std::string what;              // the step (or the chain's stage) that acts
  const facts::text_step& step;  // the product's row that runs it
  std::string text;              // a correct rewrite
  std::string source;            // its source
  std::string kept;              // what the step alone loses and the guard keeps
};

const facts::text_step& closing_chain_row() { return reduce_ai_post_process_step(); }

TEST(GuardedSteps, EachStepsLossIsPutBack) {
  static const facts::text_step hard_phrases = detail::phrase_table_step("hard_replacements", hard_replacements);
  const guard_row rows[] = {
      {"hard_replacements「众所周知」", hard_phrases, "他说：“众所周知，地球是圆的。”", "他说：“众所周知，地球是圆的。”",
       "“众所周知，地球是圆的。”"},
      {"reduce_ai_hard_replace 当…时", closing_chain_row(), "她写道：“当他回来时，天黑了。”", "她写道：“当他回来时，天黑了。”",
       "“当他回来时，天黑了。”"},
      {"clean_english_punctuation", clean_english_punctuation_step(), "如文献[1]所述，该方法有效。",
       "正如文献[1]所指出的，该方法有效。", "[1]"},
      {"strip_echo_blocks", strip_echo_blocks_step(), "本段包含以下数字：3、5。\n\n今天天气很好。",
       "本段包含以下数字：3、5。\n\n今天天气不错。", "3、5"},
      {"strip_echoed_rules", strip_echoed_rules_step(), "该市经济稳步增长。数据显示，GDP为1.2万亿元。",
       "该市经济稳步增长，数据显示GDP为1.2万亿元。", "1.2万亿元"},
      {"reduce_ai_stage4_visual", closing_chain_row(), "他说：“甲。乙。丙。丁。”", "他说：“甲。乙。丙。丁。”", "“甲。乙。丙。丁。”"},
      {"heading_marks", closing_chain_row(), "# 项目简介\n\n本项目用于数据分析。", "# 项目简介\n\n本项目用来做数据分析。", "# 项目简介"},
      {"drop_underscores", closing_chain_row(), "Python类的构造方法是__init__。", "Python类的构造方法叫__init__。", "__init__"},
      {"drop_tildes", closing_chain_row(), "配置写在~/.bashrc里。", "配置在~/.bashrc里。", "~/.bashrc"},
      {"number_placeholders", closing_chain_row(), "报错码是NUM_12。", "报错码为NUM_12。", "NUM_12"},
      {"braces", closing_chain_row(), "模板里写{name}即可。", "模板中写{name}就行。", "{name}"},
      {"speaker_tags", closing_chain_row(), "用户 须知\n\n请先阅读以下条款。", "用户 须知\n\n请先阅读以下各项条款。", "用户 须知"},
      {"edit_notes", closing_chain_row(), "修改说明：第3版\n正文如下。", "修改说明：第3版\n正文如下。", "第3版"},
      {"openers", closing_chain_row(), "我是G1234次列车的乘务员。\n\n今天很忙。", "我在G1234次列车上当乘务员。\n\n今天很忙。",
       "G1234"},
      {"join_chinese_runs", closing_chain_row(), "今天下雨了\n我们没出门", "今天下雨了\n我们没出门", "今天下雨了\n"},
      {"cn_percent_to_arabic", cn_percent_to_arabic_step(), "他原话是：“有百分之五十的把握。”",
       "他的原话是：“有百分之五十的把握。”", "“有百分之五十的把握。”"},
  };
  for (const guard_row& r : rows) {
    std::vector<facts::undo> undos;
    const facts::fact_guard guard(u32(r.source), [&undos](const facts::undo& u) { undos.push_back(u); });
    const std::u32string text = u32(r.text);
    ASSERT_EQ(u8(facts::run_step(facts::no_guard(), text, r.step)).find(r.kept), std::string::npos)
        << r.what << ": the step alone keeps it";
    const std::string under_guard = u8(facts::run_step(guard, text, r.step));
    EXPECT_NE(under_guard.find(r.kept), std::string::npos) << r.what << ": " << under_guard;
    undos.clear();
    const std::string put_back = u8(facts::run_step(guard, text, without_evidence(r.step)));
    EXPECT_NE(put_back.find(r.kept), std::string::npos) << r.what << ": " << put_back;
    // A replacing step never edits inside what the source writes verbatim,
    // so there the guard has nothing to put back.
    if (!r.step.outside_spans) {
      ASSERT_EQ(undos.size(), 1u) << r.what;
      EXPECT_EQ(undos[0].step, r.step.name) << r.what;
      EXPECT_NE(u8(undos[0].before).find(r.kept), std::string::npos) << r.what << ": " << u8(undos[0].before);
    }
  }
}

// Steps whose own rule leaves what the source writes verbatim, with or
// without the source: an underscore inside a Latin word, a tilde between a
// range's bounds, a sentence that only opens like a self-introduction, the
// space of a heading, a title's word in the phrase table, a digit group's
// comma at a sentence cut, a quotation's full stop at a merge, a sentence
// with a Latin term of the source at a compression.
TEST(GuardedSteps, StepsThatKeepItByTheirOwnRule) {
  static const facts::text_step split{"_split_long_sentence", detail::of_text(_split_long_sentence)};
  static const facts::text_step merge{"_merge_short_sentences", detail::of_text(_merge_short_sentences)};
  const guard_row rows[] = {
      {"drop_underscores", closing_chain_row(), "日志里的字段名是user_id。", "日志字段名为user_id。", "user_id"},
      {"drop_tildes", closing_chain_row(), "利润率大约在10%~20%。", "利润率约为10%~20%。", "10%~20%"},
      {"openers", closing_chain_row(), "我是坐G1234次高铁从北京南站去的。", "我坐G1234次高铁从北京南站出发。", "G1234"},
      {"join_chinese_runs", closing_chain_row(), "第三章 走进新时代\n\n本章讲的是新时代的故事。",
       "第三章 走进新时代\n\n本章讲述新时代的故事。", "第三章 走进新时代"},
      {"LIGHT_SYN_REP「非常」", light_postprocess_step(), "电影《非常完美》很火。", "电影《非常完美》特别火。",
       "《非常完美》"},
      {"_split_long_sentence", split,
       "今年全市共接待游客1,256,000人次，旅游收入也创下了历史新高并且再次刷新了全省的接待纪录。",
       "今年全市接待游客1,256,000人次，旅游收入创下历史新高，刷新了全省的接待纪录。", "1,256,000"},
      {"_merge_short_sentences", merge, "“好的。”我知道了。", "“好的。”我知道了。", "“好的。”"},
      {"_compress_overlong_segment", compress_overlong_segment_step(),
       "今年共招收了120名学员。课程全部使用Python讲授。", "今年招收120名学员，课程使用Python讲授。", "Python"},
      {"_compress_overlong_segment", compress_overlong_segment_step(),
       "今年共招收了120名学员。这门课的内容非常丰富，大家都很喜欢，也学到了很多。课程全部使用Python讲授。",
       "课程使用Python讲授，今年共招收120名学员。", "课程全部使用Python讲授。"},
  };
  for (const guard_row& r : rows) {
    const facts::fact_guard guard(u32(r.source));
    const std::u32string text = u32(r.text);
    const std::string alone = u8(facts::run_step(facts::no_guard(), text, r.step));
    EXPECT_NE(alone.find(r.kept), std::string::npos) << r.what << " alone: " << alone;
    const std::string under_guard = u8(facts::run_step(guard, text, r.step));
    EXPECT_NE(under_guard.find(r.kept), std::string::npos) << r.what << ": " << under_guard;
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
  EXPECT_EQ(_compress_overlong_segment(text, guard), _compress_overlong_segment(text, facts::fact_guard(source)));
  EXPECT_EQ(cn_percent_to_arabic(U"占比百分之五十。", facts::fact_guard(U"占比达到百分之五十。")), U"占比50%。");
}

}  // namespace
}  // namespace scriv::postprocess
