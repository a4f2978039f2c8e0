#include <gtest/gtest.h>

#include "fidelity/halluc.h"
#include "fidelity_test_util.h"

namespace scriv::fidelity {
namespace {

using testing::u32;
using testing::u8;

TEST(StripHallucPrefix, Table) {
  struct row {
    const char* text;
    const char* orig;
    const char* want;
    bool hit;
  };
  const row rows[] = {
      {"魔君，他说", "", "他说", true},
      {"情人眼里出西施，他说", "", "他说", true},  // the whole proverb, not only 情人
      {"魔君", "", "", true},
      {"", "", "", false},
      {" 魔君来了", "", " 魔君来了", false},  // leading white space prevents the hit
      {"他是魔君", "", "他是魔君", false},
      {"魔君，、 , 。：他", "", "：他", true},  // the colon stays
      {"魔君\u3000他", "", "\u3000他", true},   // so does the ideographic space
      {"椒盐虾很香。", "", "盐虾很香。", true},
      // Fault rows (openings cut whatever the source said): the source's own
      // word stays.
      {"使用手机前请先充电。", "使用手机前请先充电。", "使用手机前请先充电。", false},
      {"椒盐虾很香。", "这道菜用椒盐调味。", "椒盐虾很香。", false},
      {"使用手机前请先充电。", "手机充电要注意安全。", "手机前请先充电。", true},
      // The source holds 情人 but not the proverb: the proverb is invented.
      {"情人眼里出西施，他说", "情人节到了。", "他说", true},
  };
  for (const auto& r : rows) {
    const auto [text, hit] = strip_halluc_prefix(u32(r.text), u32(r.orig));
    EXPECT_EQ(u8(text), r.want) << r.text << " / " << r.orig;
    EXPECT_EQ(hit, r.hit) << r.text << " / " << r.orig;
  }
}

TEST(LockHallucRetain, Table) {
  struct row {
    const char* orig;
    const char* rewrite;
    const char* want;
  };
  const row rows[] = {
      {"180两是个什么概念？", "他的俸禄很高。这是指一种比例吗？", "他的俸禄很高。180两是个什么概念？"},
      // Two source questions, the second holding a digit: the second is used.
      {"这是为什么？180两是个什么概念？", "这是指一种比例吗？", "180两是个什么概念？"},
      {"这是为什么？180两是个什么概念？", "为何如此？这是指一种比例吗？", "为何如此？180两是个什么概念？"},
      {"因为他来了吗？", "这意味着什么？", "因为他来了吗？"},  // 为 in 因为 counts
      {"为什么?", "是不是比例?", "为什么?"},                   // ASCII question marks
      {"他来了。", "这是指什么？", "这是指什么？"},            // no source question
      {"为什么？", "他来了。", "他来了。"},                    // no explanatory question
      {"为什么？", "是指什么？意味着什么？", "为什么？意味着什么？"},  // only the first
      // Fault row (the first source question written over a question the
      // source holds, the second dropped): the source's own question stays.
      {"为什么要改革？改革是不是必要的？", "为何改革？改革是不是必不可少？",
       "为何改革？改革是不是必不可少？"},
      // Fault rows (the fallback wrote a source question the rewrite already
      // asks over the invented one, so it stood twice and the other was
      // lost): only a question the rewrite lacks replaces it, and none when
      // it lacks none.
      {"为什么要改革？改革怎么进行？", "为什么要改革？这意味着什么？我们来看。",
       "为什么要改革？改革怎么进行？我们来看。"},
      {"为什么？", "为什么？这是指什么？他说。", "为什么？这是指什么？他说。"},
      // An invented question gets the source question at its own place.
      {"今天天气如何？明天为什么下雨？", "今天天气怎样？明天下雨是不是意味着降温？",
       "今天天气怎样？明天为什么下雨？"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(u8(lock_halluc_retain(u32(r.orig), u32(r.rewrite))), r.want) << r.orig << " / " << r.rewrite;
}

}  // namespace
}  // namespace scriv::fidelity
