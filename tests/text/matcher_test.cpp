// The matcher must agree with the reference matcher to the last bit: many
// thresholds sit on the third decimal of the ratio. The bulk of the checks
// replays reference vectors made by tests/text/gen_matcher_vectors.py; the
// cases written out here document the behaviours the rest of the system leans
// on.
#include "text/matcher.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "text/json.h"

namespace scriv::text {
namespace {

std::vector<matching_block> blocks_from(const json& flat) {
  std::vector<matching_block> out;
  for (std::size_t k = 0; k + 2 < flat.size(); k += 3) {
    out.push_back({flat[k].get<std::size_t>(), flat[k + 1].get<std::size_t>(), flat[k + 2].get<std::size_t>()});
  }
  return out;
}

op_tag tag_from(const std::string& letter) {
  if (letter == "r") return op_tag::replace;
  if (letter == "d") return op_tag::del;
  if (letter == "i") return op_tag::insert;
  return op_tag::equal;
}

std::vector<opcode> opcodes_from(const json& flat) {
  std::vector<opcode> out;
  for (std::size_t k = 0; k + 4 < flat.size(); k += 5) {
    out.push_back({tag_from(flat[k].get<std::string>()), flat[k + 1].get<std::size_t>(),
                   flat[k + 2].get<std::size_t>(), flat[k + 3].get<std::size_t>(),
                   flat[k + 4].get<std::size_t>()});
  }
  return out;
}

// True when the matcher reproduces one reference result; the first
// mismatch of each kind is reported with the record's line number.
bool same_as_reference(const sequence_matcher& m, const json& expected, int line, const char* mode) {
  const double want_ratio = std::strtod(expected[0].get<std::string>().c_str(), nullptr);
  const bool ratio_ok = m.ratio() == want_ratio;
  const bool blocks_ok = m.get_matching_blocks() == blocks_from(expected[1]);
  const bool ops_ok = m.get_opcodes() == opcodes_from(expected[2]);
  EXPECT_TRUE(ratio_ok) << "line " << line << " (" << mode << "): ratio " << m.ratio() << " want " << want_ratio;
  EXPECT_TRUE(blocks_ok) << "line " << line << " (" << mode << "): matching blocks differ";
  EXPECT_TRUE(ops_ok) << "line " << line << " (" << mode << "): opcodes differ";
  return ratio_ok && blocks_ok && ops_ok;
}

TEST(SequenceMatcher, ReproducesReferenceVectors) {
  const std::string data =
      scriv::testing::read_file(scriv::testing::test_data_dir() / "text" / "data" / "matcher_vectors.jsonl");
  std::istringstream lines(data);
  std::string line;
  int line_no = 0, failures = 0, popular_rule_mattered = 0;
  while (std::getline(lines, line) && failures < 5) {
    ++line_no;
    const std::optional<json> record = parse_json(line);
    ASSERT_TRUE(record.has_value()) << "line " << line_no;
    const std::u32string a = get_text(*record, "a");
    const std::u32string b = get_text(*record, "b");
    const json& on = (*record)["on"];
    const json& off = record->contains("off") ? (*record)["off"] : on;
    if (record->contains("off")) ++popular_rule_mattered;

    const sequence_matcher with_rule(a, b, true);
    const sequence_matcher without_rule(a, b, false);
    if (!same_as_reference(with_rule, on, line_no, "autojunk on")) ++failures;
    if (!same_as_reference(without_rule, off, line_no, "autojunk off")) ++failures;
    EXPECT_EQ(similarity(a, b), with_rule.ratio()) << "line " << line_no;

    const json& probes = (*record)["ranges"];
    for (std::size_t k = 0; k + 6 < probes.size(); k += 7) {
      const matching_block want{probes[k + 4].get<std::size_t>(), probes[k + 5].get<std::size_t>(),
                                probes[k + 6].get<std::size_t>()};
      const matching_block got =
          with_rule.find_longest_match(probes[k].get<std::size_t>(), probes[k + 1].get<std::size_t>(),
                                       probes[k + 2].get<std::size_t>(), probes[k + 3].get<std::size_t>());
      if (got != want) ++failures;
      EXPECT_EQ(got, want) << "line " << line_no << ": find_longest_match probe " << k / 7;
    }
  }
  // Guards against a truncated or regenerated-wrongly data file.
  EXPECT_GT(line_no, 2000);
  EXPECT_GT(popular_rule_mattered, 100);
}

TEST(SequenceMatcher, ClassicExamples) {
  const sequence_matcher m(U"qabxcd", U"abycdf");
  const std::vector<opcode> want{{op_tag::del, 0, 1, 0, 0},
                                 {op_tag::equal, 1, 3, 0, 2},
                                 {op_tag::replace, 3, 4, 2, 3},
                                 {op_tag::equal, 4, 6, 3, 5},
                                 {op_tag::insert, 6, 6, 5, 6}};
  EXPECT_EQ(m.get_opcodes(), want);
  EXPECT_EQ(m.ratio(), 2.0 * 4 / 12);

  // Ties go to the earliest run in the first text, then in the second.
  EXPECT_EQ(sequence_matcher(U" abcd", U"abcd abcd").find_longest_match(0, 5, 0, 9),
            (matching_block{0, 4, 5}));
  EXPECT_EQ(sequence_matcher(U"ab", U"abab").get_matching_blocks(),
            (std::vector<matching_block>{{0, 0, 2}, {2, 4, 0}}));

  EXPECT_EQ(similarity(U"", U""), 1.0);
  EXPECT_EQ(similarity(U"降AI", U""), 0.0);
  EXPECT_EQ(sequence_matcher(U"", U"").get_matching_blocks(), (std::vector<matching_block>{{0, 0, 0}}));
}

TEST(SequenceMatcher, PopularCharactersAnchorNothingFromTwoHundred) {
  // From 200 characters on, a character occurring more than n/100 + 1 = 3
  // times in the second text is popular and anchors no match.
  for (std::size_t n : {199u, 200u, 201u}) {
    SCOPED_TRACE(n);
    std::u32string b(n - 4, U'x');
    for (std::size_t k = 0; k < 4; ++k) b[k * 10 + 5] = U'的';
    b += U"的的的的";  // eight in all, and 'x' is popular too
    EXPECT_EQ(sequence_matcher(U"的", b).ratio() > 0.0, n < 200);
    EXPECT_GT(sequence_matcher(U"的", b, false).ratio(), 0.0);
  }
  // A popular character next to an anchored run still extends it.
  std::u32string b = U"的的的的";
  for (char32_t k = 0; k < 192; ++k) b += static_cast<char32_t>(U'一' + k);
  b += U"AB的的";
  ASSERT_EQ(b.size(), 200u);
  EXPECT_EQ(sequence_matcher(U"AB的的", b).get_matching_blocks(),
            (std::vector<matching_block>{{0, 196, 4}, {4, 200, 0}}));
}

TEST(SequenceMatcher, SimilarityFromManyThreadsAndAfterAHugePair) {
  // similarity keeps a work area per thread; results must not depend on
  // what the thread compared before, nor on other threads.
  std::u32string huge;
  for (std::size_t k = 0; k < 100001; ++k) huge += static_cast<char32_t>(0x4E00 + k % 20000);
  std::u32string huge_b = huge;
  huge_b[50000] = U'x';
  const double huge_ratio = sequence_matcher(huge, huge_b).ratio();
  const double small_ratio = sequence_matcher(U"qabxcd", U"abycdf").ratio();
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        if (similarity(U"qabxcd", U"abycdf") != small_ratio) ++wrong[t];
        if (t == 0 && similarity(huge, huge_b) != huge_ratio) ++wrong[t];
        if (similarity(U"", U"") != 1.0) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_EQ(huge_ratio, 2.0 * 100000 / 200002);  // all but the changed character
}

TEST(SequenceMatcher, BoundsOutsideTheTextsAreClamped) {
  const sequence_matcher m(U"abc", U"abc");
  EXPECT_EQ(m.find_longest_match(0, 99, 0, 99), (matching_block{0, 0, 3}));
  EXPECT_EQ(m.find_longest_match(2, 1, 0, 3).size, 0u);
  EXPECT_EQ(m.find_longest_match(7, 9, 5, 8).size, 0u);
}

TEST(SequenceMatcher, MovedMatcherKeepsItsResults) {
  sequence_matcher m(U"今天天气很好", U"今天天气不错");
  const double r = m.ratio();
  sequence_matcher moved(std::move(m));
  EXPECT_EQ(moved.ratio(), r);
  EXPECT_STREQ(op_tag_name(moved.get_opcodes()[1].tag), "replace");
  EXPECT_STREQ(op_tag_name(op_tag::del), "delete");
  EXPECT_STREQ(op_tag_name(op_tag::insert), "insert");
  EXPECT_STREQ(op_tag_name(op_tag::equal), "equal");
}

}  // namespace
}  // namespace scriv::text
