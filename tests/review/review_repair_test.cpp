#include "review/review_repair.h"

#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace scriv::review {
namespace {

std::u32string u32(const std::string& s) { return text::from_utf8(s); }

TEST(HasGarble, PatternsInOrder) {
  struct row {
    const char* text;
    const char* orig;
    bool garbled;
  };
  const row rows[] = {
      {"", "", false},
      {"价格比低。", "", true},               // comparison without its object
      {"远远高于。", "", true},               // a "than" form before a full stop
      {"一一对应", "", true},                 // doubled numeral
      {"两一个人", "", true},
      {"今天 天气好", "", true},              // ASCII space between Chinese characters
      {"今天 不错。", "", true},
      {"用 GPT 写的", "", false},             // a space beside a Latin letter is fine
      {"渐渐好起来，好好学习", "", false},    // allowed doubles
      {"我的的书", "", true},
      {"渐渐地我的的书", "", true},           // a later doubled character that is not allowed
      {"他说得很清楚。", "他说的很清楚。", false},
  };
  for (const auto& r : rows) EXPECT_EQ(_has_garble(u32(r.text), u32(r.orig)), r.garbled) << r.text;
}

// Words made of a repeated character are words where the source holds them.
TEST(HasGarble, RepeatedCharactersTheSourceHoldsAreWords) {
  struct row {
    const char* text;
    const char* orig;
    bool garbled;
  };
  const row rows[] = {
      {"谢谢大家的支持。", "最后谢谢各位的支持。", false},
      {"你先看看这份报告。", "请看看这份报告。", false},
      {"两组数据一一对应。", "两组数据一一对应。", false},
      {"谢谢大家的支持。", "感谢各位的支持。", true},  // the source has no such word
      {"谢谢大家的的支持。", "最后谢谢各位的支持。", true},
      {"价格比低。", "价格比低。", true},  // only repeated characters consult the source
  };
  for (const auto& r : rows) EXPECT_EQ(_has_garble(u32(r.text), u32(r.orig)), r.garbled) << r.text;
}

TEST(EnMissing, LatinTermsOfTheSource) {
  struct row {
    const char* orig;
    const char* text;
    bool missing;
  };
  const row rows[] = {
      {"没有英文的原文", "随便什么", false},
      {"我们用GPT写稿", "我们用gpt写稿", true},       // case-sensitive
      {"我们用GPT-4o写稿", "改用GPT写的", false},     // GPT-4o yields the term GPT
      {"A股涨了", "股市涨了", false},                 // a lone letter is no term
      {"CPU和GPU都忙", "GPU很忙", true},
      {"用AI", "用OpenAI的服务", false},              // inside a longer word counts
      {"", "", false},
  };
  for (const auto& r : rows) EXPECT_EQ(_en_missing(u32(r.orig), u32(r.text)), r.missing) << r.orig;
}

}  // namespace
}  // namespace scriv::review
