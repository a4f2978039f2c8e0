#include "postprocess/cleanup.h"

#include <gtest/gtest.h>

#include <string>

#include "pp_test_util.h"

namespace scriv::postprocess {
namespace {

using testing::pair_case;
using testing::run;
using testing::run2;
using testing::text_case;
using testing::u32;
using testing::u8;

TEST(DedupLeaders, Table) {
  const text_case cases[] = {
      {"", ""},
      {"说白了，甲。说白了，乙。", "说白了，甲。乙。"},
      {"其实他很聪明。", "其实，他很聪明。"},
      {"说白了，其实，甲。其实，乙。", "说白了，甲。其实，乙。"},
      {"说白了，甲。\n\n说白了，乙。", "说白了，甲。\n\n说白了，乙。"},
      {"甲。\n\n\n\n乙。", "甲。\n\n乙。"},
      // A single line break separates the writer's paragraphs: it stays, and
      // each line has its own openers.
      {"甲。\n乙。", "甲。\n乙。"},
      {"甲段改写后的内容。\n乙段改写后的内容。", "甲段改写后的内容。\n乙段改写后的内容。"},
      {"说白了，甲。\n说白了，乙。\n\n\n说白了，丙。说白了，丁。",
       "说白了，甲。\n说白了，乙。\n\n说白了，丙。丁。"},
      {"甲。\r\n  \n乙。", "甲。\n乙。"},
      {"  说实话、, 甲！然而乙？", "说实话，甲！然而，乙？"},
      // A longer word that begins with a leader word is not cut.
      {"其实际上他没来。其实际情况如此。", "其实际上他没来。其实际情况如此。"},
      {"其实质是一样的。其实，乙。", "其实质是一样的。其实，乙。"},
      // leader_before_a_word_starting_like_a_longer_word: here 其实 is the
      // leader.
      {"其实现在好了。其实现在好了。", "其实，现在好了。现在好了。"},
      {"其实用不着。", "其实，用不着。"},
      {"其实属于他。", "其实，属于他。"},
      {"其实用性很强。", "其实用性很强。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run([](std::u32string_view t) { return _dedup_leaders(t); }, c.in), c.out) << c.in;
  }
}

TEST(StripExtraLeaders, Table) {
  const pair_case cases[] = {
      {"说白了，这是关键。", "这是关键。", "这是关键。"},
      {"说白了，这是关键。", "说白了，这很关键。", "说白了，这是关键。"},
      {"说白了，其实，甲。", "甲。", "其实，甲。"},
      {"然而，甲。", "甲。", "然而，甲。"},
      {" 其实甲。 ", "甲。", "甲。"},
      {" 甲。 ", "乙。", " 甲。 "},
      {"", "甲。", ""},
      {"其实，甲。", "", "其实，甲。"},
      // A longer word that begins with a leader word is not cut.
      {"其实际上他没来。", "他没来。", "其实际上他没来。"},
      {"其实现在好了。", "现在好了。", "现在好了。"},
      {"其实用不着。", "用不着。", "用不着。"},
      {"其实属于他。", "属于他。", "属于他。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run2([](auto a, auto b) { return _strip_extra_leaders(a, b); }, c.text, c.orig),
              c.out)
        << c.text << " / " << c.orig;
  }
}

TEST(CleanPunctOverlap, Table) {
  const text_case cases[] = {
      {"", ""},
      {"真的吗？。", "真的吗？"},
      {"好！。", "好！"},
      {"好，。", "好。"},
      {"好；。", "好。"},
      {"好。。", "好。。"},
      {"真的？。。", "真的？。"},
      {"?.", "?."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run([](std::u32string_view t) { return _clean_punct_overlap(t); }, c.in), c.out)
        << c.in;
  }
}

TEST(StructureTweak, Table) {
  // Rows of the tweak table through the sentence tweak: the first, a row
  // that stands after a longer one it ends (回收价普遍比), the last, and
  // 另一方面 before the 一方面 it ends with.
  const text_case rows[] = {
      {"但是他来了。", "不过他来了。"},
      {"它普遍比iPhone贵。", "它相比iPhone贵。"},
      {"回收价普遍比iPhone低。", "回收价相比iPhone低。"},
      {"一方面贵，另一方面好用。", "一来贵，同时好用。"},
      {"他用了两三年，也能抵几千块。", "他使用了两三年，也能抵几千块。"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(run([](std::u32string_view t) { return _tweak_sentence(t); }, r.in), r.out) << r.in;

  const std::string s1 = "但是价格差异很大，这一点没人否认。";
  const pair_case cases[] = {
      {s1, s1, "不过价差很大，这一点没人否认。"},
      // The second sentence is far from its source sentence: unchanged.
      {(s1 + "而且他说的完全是另外一回事情。"), (s1 + "或者这是一段截然不同的话语内容。"),
       "不过价差很大，这一点没人否认。而且他说的完全是另外一回事情。"},
      // One aligned sentence more than the source: unchanged.
      {(s1 + "而且他说的完全是另外一回事情。"), s1, (s1 + "而且他说的完全是另外一回事情。")},
      // Short pieces align with nothing but stay where they stood.
      {(s1 + "对。"), (s1 + "是的。"), "不过价差很大，这一点没人否认。对。"},
      {("嗯。 " + s1 + " 对"), s1, "嗯。不过价差很大，这一点没人否认。 对"},
      {"好。对。", "好。对。", "好。对。"},
      {"", s1, ""},
      {s1, "", s1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run2([](auto a, auto b) { return _post_structure_tweak(a, b); }, c.text, c.orig),
              c.out)
        << c.text << " / " << c.orig;
  }
}

std::string compress_logged(std::string_view orig, std::string_view rewrite, std::string* log) {
  ::testing::internal::CaptureStdout();
  std::string out = u8(_compress_overlong_segment(u32(rewrite), facts::fact_guard(u32(orig))));
  *log = ::testing::internal::GetCapturedStdout();
  return out;
}

TEST(CompressOverlong, FactSentencesFirstAndLogLine) {
  std::string log;
  EXPECT_EQ(
      compress_logged(
          "他在二零一九年去了北京市工作。",
          "这段经历非常有意义。我们都很感动。他在2019年去了北京工作。这让人深思。他后来回家了。",
          &log),
      "他在2019年去了北京工作。这段经历非常有意义。");
  EXPECT_EQ(log, "[超长压缩] orig:15 before:44 after:24 ratio:2.93\n");
}

TEST(CompressOverlong, Thresholds) {
  const std::string src14 = "一二三四五六七八九十一二三四";
  const std::string src20 = "一二三四五六七八九十一二三四五六七八九十";
  const std::string long_text =
      "这是第一句话很长很长。这是第二句话很长很长。这是第三句话很长很长。这是第四句话很长很长。";
  std::string log;
  EXPECT_EQ(compress_logged(src14, long_text, &log), long_text);
  EXPECT_EQ(log, "");
  // 30 code points against a source of 20 stays; 31 is compressed.
  const std::string r30 = "甲乙丙丁戊己庚辛壬。甲乙丙丁戊己庚辛壬。甲乙丙丁戊己庚辛壬。";
  ASSERT_EQ(u32(r30).size(), 30u);
  EXPECT_EQ(compress_logged(src20, r30, &log), r30);
  EXPECT_EQ(log, "");
  const std::string r31 = "甲乙丙丁戊己庚辛壬。甲乙丙丁戊己庚辛壬。甲乙丙丁戊己庚辛壬癸。";
  EXPECT_EQ(compress_logged(src20, r31, &log), r31);
  EXPECT_EQ(log, "[超长压缩] orig:20 before:31 after:31 ratio:1.55\n");
}

TEST(CompressOverlong, SentenceShapes) {
  const std::string src = "一二三四五六七八九十一二三四五";  // 15
  std::string log;
  // No end mark: one sentence, the stripped rewrite.
  const std::string no_mark = "  甲乙丙丁戊己庚辛壬癸甲乙丙丁戊己庚辛壬癸甲乙丙丁戊；己庚辛壬癸…  ";
  EXPECT_EQ(compress_logged(src, no_mark, &log),
            "甲乙丙丁戊己庚辛壬癸甲乙丙丁戊己庚辛壬癸甲乙丙丁戊；己庚辛壬癸…");
  // Lines come back as one.
  EXPECT_EQ(
      compress_logged(src, "甲乙丙丁戊己庚辛壬。\n乙乙丙丁戊己庚辛壬。\n丙乙丙丁戊己庚辛壬。\n丁。",
                      &log),
      "甲乙丙丁戊己庚辛壬。乙乙丙丁戊己庚辛壬。");
}

}  // namespace
}  // namespace scriv::postprocess

namespace scriv::postprocess {
namespace {

// Odd texts through every function: nothing throws, and the strippers and
// the compression only ever take text away.
TEST(PostprocessRobustness, OddTexts) {
  std::u32string long_text;
  for (int i = 0; i < 400; ++i) long_text += U"说白了，其实百分之五十-5的1.2.3版本%。\n";
  const std::u32string odd[] = {U"\n\n\n",     U"。。。",           U"   ",    U"%",
                                U"-",          U"说白了",           U"百分之", U"#",
                                U"\r\n\r\n",   U"？。！。，。",     U"用户",   U"NUM_",
                                U"百分之零点", U"\uFFFD\U0001F600", long_text};
  for (const std::u32string& s : odd) {
    EXPECT_NO_THROW({
      EXPECT_LE(strip_echo_blocks(s, facts::no_guard()).size(), s.size());
      EXPECT_LE(strip_echoed_rules(s, facts::no_guard()).size(), s.size());
      EXPECT_LE(_compress_overlong_segment(s, facts::fact_guard(U"一二三四五六七八九十一二三四五")).size(), s.size());
      reduce_ai_post_process(s, facts::no_guard());
      _light_postprocess(s, facts::fact_guard(s));
      _light_postprocess(s, facts::fact_guard(U"完全不同"));
      _dedup_leaders(s);
      _strip_extra_leaders(s, U"甲");
      _post_structure_tweak(s, s);
      _clean_punct_overlap(s);
    }) << testing::u8(s);
  }
}

// Every sentence with a source counterpart stays; only padding goes. Words
// such as 公司 or 部门 are no facts: they used to keep the padding and cost
// the writer's sentences.
TEST(CompressOverlong, KeepsEverySentenceWithASourceFact) {
  const std::string src = "该厂今年招收了120名新员工。他们都来自本省。";
  const std::string padded =
      "这件事情说来话长，公司上上下下各个部门都付出了很多努力。今年厂里一共招了120名新员工。"
      "大家都觉得这是一个很好的开始，值得好好总结一番经验。这些新人全都来自本省。"
      "相信在未来的日子里，公司的发展会越来越好，各部门的配合也会越来越默契。";
  std::string log;
  const std::string out = compress_logged(src, padded, &log);
  EXPECT_NE(out.find("今年厂里一共招了120名新员工。"), std::string::npos) << out;
  EXPECT_NE(out.find("这些新人全都来自本省。"), std::string::npos) << out;
  EXPECT_EQ(out.find("各个部门都付出了很多努力"), std::string::npos) << out;
  EXPECT_EQ(out.find("越来越默契"), std::string::npos) << out;
  EXPECT_FALSE(log.empty());
}

}  // namespace
}  // namespace scriv::postprocess
