#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "checks/measures.h"
#include "text/matcher.h"
#include "u32.h"

namespace scriv::checks {
namespace {

using testing::distinct;
using testing::u32;

TEST(CheckNumberMutation, Table) {
  struct row {
    const char* orig;
    const char* gen;
    bool want;
  };
  const row rows[] = {
      {"3个", "30个", true},
      {"3个", "29个", false},
      {"2.5", "25", true},
      {"100和5", "50", true},  // nearest is 5 (45 against 50)
      {"1.2万", "12千", true},  // units are not applied
      {"1度", "0度", false},    // zero is not compared
      {"0", "5", false},
      {"没有数字", "99", false},
      {"没有数字", "100", true},
      {"10", "100", true},  // inclusive threshold
      {"99", "10", false},
      {"七八个人", "78个人", true},
      {"七八个人", "七八十个人", false},
      {"三十年", "30年", true},
      {"三十年", "三十年", false},
      {"两三个", "23个", false},  // 两 is no vague count
      {"1．5万", "15万", true},
      {"１２人", "120人", true},  // full-width digits read by value
  };
  for (const auto& r : rows)
    EXPECT_EQ(check_number_mutation(u32(r.orig), u32(r.gen)), r.want) << r.orig << " / " << r.gen;
}

TEST(HasLongDup, LengthLimits) {
  const std::u32string s29 = distinct(29), s30 = distinct(30);
  EXPECT_FALSE(_has_long_dup(s29, s29));
  EXPECT_TRUE(_has_long_dup(s30, s30));
  EXPECT_FALSE(_has_long_dup(U"", s30));
  EXPECT_FALSE(_has_long_dup(s30, U""));
  // Exactly min_len unchanged characters, then min_len - 1.
  const std::u32string src = distinct(40);
  EXPECT_TRUE(_has_long_dup(src, U"甲" + src.substr(5, 25) + U"乙", 25));
  EXPECT_FALSE(_has_long_dup(src, U"甲" + src.substr(5, 24) + U"乙", 25));
}

TEST(HasLongDup, FrequentCharactersStillAnchor) {
  // A 300-character rewrite in which 的 and ， are very frequent: the copied
  // stretch is made of them and is still found whole.
  std::u32string copied;
  for (int i = 0; i < 15; ++i) copied += U"的，";
  std::u32string rewrite;
  for (int i = 0; i < 120; ++i) rewrite += U"的，";
  rewrite += distinct(60);
  const std::u32string orig = distinct(10, U'\u6000') + copied + distinct(10, U'\u7000');
  EXPECT_TRUE(_has_long_dup(orig, rewrite, 30));
}

// The answer is the full match's (popular-character rule off): texts drawn
// from a few characters, so runs of every length occur.
TEST(HasLongDup, AgreesWithTheFullMatch) {
  std::uint32_t seed = 7;
  const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 300; ++round) {
    const std::u32string alphabet = round % 2 ? U"甲乙" : U"甲乙丙丁，";
    std::u32string a, b;
    for (std::size_t i = 0, n = 20 + next() % 200; i < n; ++i) a += alphabet[(next() >> 8) % alphabet.size()];
    for (std::size_t i = 0, n = 20 + next() % 200; i < n; ++i) b += alphabet[(next() >> 8) % alphabet.size()];
    const std::size_t min_len = 3 + next() % 12;
    std::size_t longest = 0;
    for (const auto& op : text::sequence_matcher(a, b, false).get_opcodes())
      if (op.tag == text::op_tag::equal) longest = std::max(longest, op.i2 - op.i1);
    EXPECT_EQ(_has_long_dup(a, b, min_len), a.size() >= min_len && longest >= min_len) << round;
  }
}

// A paragraph of one repeated character took quadratic time in the copy
// repair (40,000 characters: 20 s; 4 MiB: over ten minutes).
TEST(HasLongDup, RepeatedCharacterParagraphsAreMeasuredInLinearTime) {
  for (const std::size_t n : {40000u, 1400000u}) {
    const std::u32string same(n, U'啊');
    std::u32string other(n, U'啊');
    for (std::size_t i = 0; i < n; i += 20) other[i] = U'哦';  // runs of 19 only
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(_has_long_dup(same, same, 25));
    EXPECT_FALSE(_has_long_dup(other, same, 25));
    EXPECT_TRUE(_has_long_dup(other, same, 19));
    EXPECT_TRUE(_has_long_dup(same, other, 19));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << n;
  }
}

TEST(MildEcho, SentencePairs) {
  // Texts without marks are one sentence each. 20 distinct characters with
  // 17 kept give exactly 0.85, which is no echo; 50 with 43 kept give 0.86.
  const std::u32string a = distinct(20);
  EXPECT_FALSE(_mild_echo(a.substr(0, 17) + distinct(3, U'\u7000'), a));
  const std::u32string c = distinct(50);
  EXPECT_TRUE(_mild_echo(c.substr(0, 43) + distinct(7, U'\u7000'), c));
  // Three source sentences against two: never compared.
  const std::u32string s1 = distinct(10, U'\u5000') + U"。", s2 = distinct(10, U'\u5100') + U"。",
                       s3 = distinct(10, U'\u5200') + U"。";
  EXPECT_FALSE(_mild_echo(s1 + s2, s1 + s2 + s3));
  // Short sentences are ignored before counting.
  EXPECT_TRUE(_mild_echo(U"好。" + s1 + U"对。", s1));
  // ASCII marks do not cut: were "!" a cut, the equal first halves would
  // make an echo.
  const std::u32string x = distinct(10, U'\u5300');
  EXPECT_FALSE(_mild_echo(x + U"!" + distinct(10, U'\u5400'), x + U"!" + distinct(10, U'\u5500')));
  EXPECT_FALSE(_mild_echo(U"", c));
  EXPECT_FALSE(_mild_echo(c, U""));
}

}  // namespace
}  // namespace scriv::checks
