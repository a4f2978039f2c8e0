// The block repairs (order, missing paragraphs, verbatim copies) and the
// quality gate. Blocks are built from disjoint alphabets so that every
// similarity ratio in a case is known exactly (2·M/T).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "article/block_match.h"
#include "article/fake_engine.h"
#include "article/whole_article.h"
#include "text/matcher.h"
#include "text/utf8.h"

namespace scriv::article {
namespace {

using testing::engine_call;
using testing::fake_engine;
using text::to_utf8;

// Source-like text: the first `n` characters of alphabet `a` (20 per
// alphabet). The last one, shared by all, is a function word, so that a
// whole alphabet reads as text, not as a heading (which the repairs keep).
std::u32string alpha(int a, std::size_t n = 20) {
  std::u32string s;
  for (std::size_t k = 0; k < n; ++k) s += k == 19 ? U'的' : static_cast<char32_t>(0x4E00 + a * 40 + k);
  return s;
}
// Characters that no alphabet holds, different at every call.
std::u32string foreign(std::size_t n) {
  static char32_t next = 0x7000;
  std::u32string s;
  for (std::size_t k = 0; k < n; ++k) s += next++;
  return s;
}
// A 20-character block that shares its first `m` characters with alpha(a).
std::u32string copy_of(int a, std::size_t m) { return alpha(a, m) + foreign(20 - m); }

std::u32string blocks(const std::vector<std::u32string>& b) {
  std::u32string out;
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? U"\n\n" : U"") + b[i];
  return out;
}

fake_engine::answer_fn tagged_rewrite() {
  return [](const engine_call& call) { return U"重写" + call.user(); };
}

// --- paragraph order -------------------------------------------------------

TEST(FixParagraphOrder, ReordersShuffledBlocks) {
  std::u32string a = copy_of(0, 15), b = copy_of(1, 15), c = copy_of(2, 15);
  std::u32string source = blocks({alpha(0), alpha(1), alpha(2)});
  EXPECT_EQ(to_utf8(_fix_paragraph_order(source, blocks({b, a, c}))), to_utf8(blocks({a, b, c})));
}

TEST(FixParagraphOrder, LeavesDraftsAloneWhenItCannotJudge) {
  std::u32string source = blocks({alpha(0), alpha(1), alpha(2)});
  const std::u32string unchanged[] = {
      copy_of(1, 15) + copy_of(0, 15),  // one block
      U"  " + copy_of(0, 15) + U"\n\n\n\n" + copy_of(1, 15) + U" \n\n" +
          copy_of(2, 15),                                        // in order
      blocks({copy_of(0, 15), copy_of(0, 12), copy_of(1, 15)}),  // assigned 0, 0, 1
  };
  for (const auto& draft : unchanged) EXPECT_EQ(_fix_paragraph_order(source, draft), draft);
  std::u32string one_block_source = alpha(0) + U"\n" + alpha(1);
  std::u32string shuffled = blocks({copy_of(1, 15), copy_of(0, 15)});
  EXPECT_EQ(_fix_paragraph_order(one_block_source, shuffled), shuffled);
  std::u32string crlf_source = alpha(0) + U"\r\n\r\n" + alpha(1);
  EXPECT_EQ(_fix_paragraph_order(crlf_source, shuffled), shuffled);
}

TEST(FixParagraphOrder, ConfidenceFloorIsInclusive) {
  std::u32string source = blocks({U"abcd", U"efgh"});
  // Each block shares one of four characters with its source: ratio 0.25.
  EXPECT_EQ(to_utf8(_fix_paragraph_order(source, U"exyz\n\nawvu")), "awvu\n\nexyz");
  // 0.25 and 2/9: the mean is below the floor.
  EXPECT_EQ(to_utf8(_fix_paragraph_order(source, U"exyz\n\nawvut")), "exyz\n\nawvut");
}

TEST(FixParagraphOrder, TiesGoToTheNearestSourceBlockAndStrangersToTheFirst) {
  // "ab" matches "abcd" and "abef" equally: the one nearer its own place
  // (the earlier at equal distance).
  EXPECT_EQ(to_utf8(_fix_paragraph_order(U"abcd\n\nabef\n\nwxyz", U"wxyz\n\nab\n\nabef")),
            "ab\n\nabef\n\nwxyz");
  EXPECT_EQ(to_utf8(_fix_paragraph_order(U"abcd\n\nabef\n\nwxyz", U"wxyz\n\nabef\n\nab")),
            "abef\n\nab\n\nwxyz");
  // A block sharing nothing is assigned block 0 (ratio 0), after the blocks
  // of source block 0 that precede it.
  EXPECT_EQ(to_utf8(_fix_paragraph_order(U"abcd\n\nwxyz", U"wxyz\n\nabcd\n\nQQ")),
            "abcd\n\nQQ\n\nwxyz");
}

TEST(FixParagraphOrder, NearDuplicateBoundOnReorder) {
  std::u32string first = alpha(0);
  std::u32string source = blocks({alpha(0), U"ABCDEFGHIJ"});
  std::u32string at_bound = alpha(0, 17) + U"XYZ";  // ratio 0.85 with the kept block: stays
  std::u32string above = alpha(0, 18) + U"XY";      // 0.9: dropped
  ASSERT_EQ(text::similarity(first, at_bound), 0.85);
  EXPECT_EQ(to_utf8(_fix_paragraph_order(source, blocks({U"ABCDEFGHIJ", first, at_bound}))),
            to_utf8(blocks({first, at_bound, U"ABCDEFGHIJ"})));
  EXPECT_EQ(to_utf8(_fix_paragraph_order(source, blocks({U"ABCDEFGHIJ", first, above}))),
            to_utf8(blocks({first, U"ABCDEFGHIJ"})));
}

TEST(FixParagraphOrder, AParagraphTheSourceRepeatsIsNoDuplicate) {
  // Every copy matched the first one, the copies were sorted side by side and
  // all but one dropped.
  const std::u32string r = copy_of(1, 18), c0 = copy_of(0, 15), c2 = copy_of(2, 15);
  const std::u32string source = blocks({alpha(0), alpha(1), alpha(2), alpha(1)});
  EXPECT_EQ(to_utf8(_fix_paragraph_order(source, blocks({c2, c0, r, r}))),
            to_utf8(blocks({c0, r, c2, r})));
  // One copy more than the source holds is the engine writing it twice.
  EXPECT_EQ(to_utf8(_fix_paragraph_order(source, blocks({c2, c0, r, r, r}))),
            to_utf8(blocks({c0, r, c2, r})));
}

// --- missing paragraphs ----------------------------------------------------

TEST(RepairMissingParagraphs, ARepeatedParagraphKeepsItsOwnRewrite) {
  // The second copy of a repeated paragraph lost its rewrite to the first
  // copy's and was regenerated.
  fake_engine engine(tagged_rewrite());
  const std::u32string c0 = copy_of(0, 15), r1 = copy_of(1, 16), c2 = copy_of(2, 15),
                       r2 = copy_of(1, 14);
  const std::u32string source = blocks({alpha(0), alpha(1), alpha(2), alpha(1), alpha(4)});
  EXPECT_EQ(to_utf8(_repair_missing_paragraphs(source, blocks({c0, r1, c2, r2}))),
            to_utf8(blocks({c0, r1, c2, r2, U"重写" + alpha(4)})));
  ASSERT_EQ(engine.calls.size(), 1u);
}

TEST(RepairMissingParagraphs, RegeneratesTheLeftOutBlockAlone) {
  fake_engine engine(tagged_rewrite());
  std::u32string a = copy_of(0, 12), b = copy_of(1, 12), d = copy_of(3, 12);
  std::u32string source = blocks({alpha(0), alpha(1), alpha(2), alpha(3)});
  EXPECT_EQ(to_utf8(_repair_missing_paragraphs(source, blocks({a, b, d}), 4)),
            to_utf8(blocks({a, b, U"重写" + alpha(2), d})));
  ASSERT_EQ(engine.calls.size(), 1u);
  EXPECT_EQ(engine.calls[0].user(), alpha(2));
  EXPECT_DOUBLE_EQ(engine.calls[0].temperature, 0.01);  // not forced
}

TEST(RepairMissingParagraphs, NothingMissingMeansTheIdenticalDraft) {
  fake_engine engine(tagged_rewrite());
  std::u32string source = blocks({U"abcde", U"fghij"});
  std::u32string draft = U"avwxy\n\n\n fghij";  // 0.2 exactly for the first block
  EXPECT_EQ(_repair_missing_paragraphs(source, draft), draft);
  std::u32string good =
      blocks({copy_of(0, 12), copy_of(1, 12), copy_of(2, 12), copy_of(3, 12), copy_of(4, 12)});
  EXPECT_EQ(
      _repair_missing_paragraphs(blocks({alpha(0), alpha(1), alpha(2), alpha(3), alpha(4)}), good),
      good);
  // A source of one block has nothing to lose; a draft of one block for
  // more is another matter (below).
  std::u32string two_blocks = blocks({copy_of(0, 12), foreign(20)});
  EXPECT_EQ(_repair_missing_paragraphs(alpha(0) + U"\n" + alpha(1), two_blocks), two_blocks);
  EXPECT_TRUE(engine.calls.empty());
}

TEST(RepairMissingParagraphs, SharedAndOrphanDraftBlocks) {
  fake_engine engine(tagged_rewrite());
  // D0 is the best match of S0 and S1; D2 matches nothing; S3 is missing.
  std::u32string source = blocks({U"abcd的", U"abce的", U"wxyz了", U"QRST吗"});
  std::u32string draft = blocks({U"abcd的", U"wxyz了", U"mnop"});
  EXPECT_EQ(to_utf8(_repair_missing_paragraphs(source, draft)),
            to_utf8(blocks({U"abcd的", U"重写abce的", U"wxyz了", U"重写QRST吗"})));
}

TEST(RepairMissingParagraphs, EngineDownKeepsSourceBlocks) {
  fake_engine engine([](const engine_call&) { return U""; });
  std::u32string source = blocks({alpha(0), alpha(1), alpha(2)});
  std::u32string kept = copy_of(0, 12);
  EXPECT_EQ(to_utf8(_repair_missing_paragraphs(source, blocks({kept, U"无关的段落"}))),
            to_utf8(blocks({kept, alpha(1), alpha(2)})));
}

TEST(RepairMissingParagraphs, EveryParagraphCountGetsEveryParagraphBack) {
  // A two-paragraph article whose draft was one paragraph came back with one.
  const std::u32string s1 = U"今年的工作总结如下，请各部门认真阅读，并在周五之前提出修改意见。";
  const std::u32string d1 = U"这一年的总结附在后面，各个部门看过以后，周五以前把想改的地方反馈上来。";
  const std::u32string s2 = U"大家看完以后都说很满意，认为这份总结写得清清楚楚。";
  struct row {
    const char* what;
    std::u32string source, draft, expected;
    std::size_t calls;
  };
  const row rows[] = {
      {"one block for two: the left-out one regenerated", s1 + U"\n\n" + s2, d1,
       d1 + U"\n\n重写" + s2, 1},
      {"one block holding both: shared out at sentence ends", s1 + U"\n\n" + s2, d1 + s2,
       d1 + U"\n\n" + s2, 0},
      {"one block holding both in one sentence: the second regenerated", s1 + U"\n\n" + s2,
       d1.substr(0, d1.size() - 1) + U"，" + s2, d1.substr(0, d1.size() - 1) + U"，" + s2 + U"\n\n重写" + s2, 1},
      {"a left-out heading or short sentence: as written, no call",
       U"一、工作总结\n\n" + s1 + U"\n\n大家都很满意。", d1,
       U"一、工作总结\n\n" + d1 + U"\n\n大家都很满意。", 0},
      {"an empty draft is the gate's", s1 + U"\n\n" + s2, U"", U"", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fake_engine engine(tagged_rewrite());
    EXPECT_EQ(to_utf8(_repair_missing_paragraphs(r.source, r.draft)), to_utf8(r.expected));
    EXPECT_EQ(engine.calls.size(), r.calls);
  }
}

// --- verbatim copies -------------------------------------------------------

// A forced regeneration that rewrites: it keeps the first five characters
// of its source (a ratio of 10/27 with a 20-character block, below any copy).
std::u32string fresh(std::u32string_view source) { return U"重写" + std::u32string(source.substr(0, 5)); }
fake_engine::answer_fn fresh_rewrite() {
  return [](const engine_call& call) { return fresh(call.user()); };
}

TEST(FixVerbatimParagraphs, HeadingsSummariesAndShortSentencesAreNoCopies) {
  // Two forced calls turned word-for-word headings into invented sentences.
  fake_engine engine(fresh_rewrite());
  const std::u32string body = alpha(1);
  const std::u32string source = blocks({U"一、活动背景", U"摘要：回顾这次活动", U"大家都很满意。", body});
  const std::u32string draft = blocks({U"一、活动背景", U"摘要：回顾这次活动", U"大家都很满意。", copy_of(1, 18)});
  EXPECT_EQ(to_utf8(_fix_verbatim_paragraphs(source, draft)),
            to_utf8(blocks({U"一、活动背景", U"摘要：回顾这次活动", U"大家都很满意。", fresh(body)})));
  ASSERT_EQ(engine.calls.size(), 1u);
  EXPECT_EQ(engine.calls[0].user(), body);
}

TEST(FixVerbatimParagraphs, CopyBoundIsExclusive) {
  fake_engine engine(fresh_rewrite());
  std::u32string source = blocks({alpha(0), alpha(1)});
  std::u32string at_bound = alpha(0, 13) + foreign(7);  // 26/40 = 0.65
  std::u32string draft = blocks({at_bound, foreign(20)});
  EXPECT_EQ(_fix_verbatim_paragraphs(source, draft), draft);
  std::u32string above = alpha(0, 14) + foreign(6);  // 0.70
  EXPECT_EQ(to_utf8(_fix_verbatim_paragraphs(source, blocks({above, foreign(20)}))).substr(0, 6),
            "重写");
}

TEST(FixVerbatimParagraphs, ClosestCopiesFirstRegeneratedInDraftOrder) {
  fake_engine engine(fresh_rewrite());
  std::vector<std::u32string> src, draft;
  for (int i = 0; i < 7; ++i) src.push_back(alpha(i));
  const std::size_t shared[] = {0, 18, 0, 14, 19, 0, 16};  // 0.90, 0.70, 0.95, 0.80 at 1, 3, 4, 6
  for (int i = 0; i < 7; ++i) draft.push_back(shared[i] ? copy_of(i, shared[i]) : foreign(20));
  std::u32string out = _fix_verbatim_paragraphs(blocks(src), blocks(draft), 2, 3);
  ASSERT_EQ(engine.calls.size(), 3u);
  EXPECT_EQ(engine.calls[0].user(), alpha(1));
  EXPECT_EQ(engine.calls[1].user(), alpha(4));
  EXPECT_EQ(engine.calls[2].user(), alpha(6));
  for (const auto& call : engine.calls) EXPECT_DOUBLE_EQ(call.temperature, 0.88);
  std::vector<std::u32string> expected = draft;
  for (int i : {1, 4, 6}) expected[i] = fresh(alpha(i));
  EXPECT_EQ(to_utf8(out), to_utf8(blocks(expected)));
}

TEST(FixVerbatimParagraphs, EqualRatiosCompetingForTheLastPlaceGoToTheEarlierBlock) {
  fake_engine engine(fresh_rewrite());
  std::vector<std::u32string> src, draft;
  for (int i = 0; i < 3; ++i) src.push_back(alpha(i));
  draft = {copy_of(0, 16), copy_of(1, 18), copy_of(2, 16)};
  _fix_verbatim_paragraphs(blocks(src), blocks(draft), 2, 2);
  ASSERT_EQ(engine.calls.size(), 2u);
  EXPECT_EQ(engine.calls[0].user(), alpha(0));
  EXPECT_EQ(engine.calls[1].user(), alpha(1));
}

TEST(FixVerbatimParagraphs, RegeneratesFromTheSourceBlockThatWasCopied) {
  fake_engine engine(fresh_rewrite());
  // An extra block at the start shifts the copy of source block 1 to draft
  // position 2, where the source holds another paragraph.
  std::u32string source = blocks({alpha(0), alpha(1), alpha(2)});
  std::u32string extra = foreign(20), loose = copy_of(0, 12), copied = copy_of(1, 19);
  EXPECT_EQ(to_utf8(_fix_verbatim_paragraphs(source, blocks({extra, loose, copied}))),
            to_utf8(blocks({extra, loose, fresh(alpha(1))})));
  ASSERT_EQ(engine.calls.size(), 1u);
  EXPECT_EQ(engine.calls[0].user(), alpha(1));
}

TEST(FixVerbatimParagraphs, EngineDownNormalisesBlockSeparatorsOnly) {
  fake_engine engine([](const engine_call&) { return U""; });
  std::u32string source = blocks({alpha(0), alpha(1)});
  std::u32string copied = copy_of(0, 19), other = foreign(20);
  EXPECT_EQ(to_utf8(_fix_verbatim_paragraphs(source, U" " + copied + U"\n\n\n\n" + other + U" ")),
            to_utf8(blocks({copied, other})));
}

TEST(FixVerbatimParagraphs, SingleBlocksPassThrough) {
  fake_engine engine(fresh_rewrite());
  EXPECT_EQ(_fix_verbatim_paragraphs(alpha(0), alpha(0)), alpha(0));
  std::u32string line_source = alpha(0) + U"\n" + alpha(1);
  std::u32string copy = blocks({alpha(0), alpha(1)});
  EXPECT_EQ(_fix_verbatim_paragraphs(line_source, copy), copy);
  EXPECT_TRUE(engine.calls.empty());
}

TEST(FixVerbatimParagraphs, AnAnswerThatCopiesMoreThanTheBlockLeavesTheBlock) {
  // The chain's light rewrite made the block a looser copy (0.70) than the
  // forced answer (0.95): putting the answer back would undo that work.
  fake_engine engine(tagged_rewrite());
  const std::u32string source = blocks({alpha(0), alpha(1)});
  const std::u32string loose = copy_of(0, 14), other = foreign(20);
  EXPECT_EQ(to_utf8(_fix_verbatim_paragraphs(source, blocks({loose, other}))),
            to_utf8(blocks({loose, other})));
  EXPECT_EQ(engine.calls.size(), 1u);
}

}  // namespace
}  // namespace scriv::article

namespace scriv::article {
namespace {

// --- the pruned best-match search -------------------------------------------

// Random blocks over a four-letter alphabet: many ties and near ties.
std::vector<std::u32string> random_blocks(unsigned seed, std::size_t count) {
  std::vector<std::u32string> out;
  unsigned state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    std::size_t len = 1 + (state >> 16) % 12;
    std::u32string b;
    for (std::size_t k = 0; k < len; ++k) {
      state = state * 1103515245u + 12345u;
      b += static_cast<char32_t>(U'a' + (state >> 16) % 4);
    }
    out.push_back(b);
  }
  return out;
}

TEST(BestMatchSearch, AgreesWithComparingEveryPair) {
  for (unsigned seed = 1; seed <= 60; ++seed) {
    auto queries = detail::prepare(random_blocks(seed, 6));
    auto candidate_texts = random_blocks(seed + 1000, 7);
    candidate_texts.push_back(candidate_texts[seed % 7]);  // a paragraph written twice
    auto candidates = detail::prepare(candidate_texts);
    for (bool query_is_source : {true, false}) {
      for (double start : {-1.0, 0.0, 0.5}) {
        for (std::size_t q = 0; q < queries.size(); ++q) {
          auto ratio = [&](std::size_t j) {
            return query_is_source ? text::similarity(queries[q].text, candidates[j].text)
                                   : text::similarity(candidates[j].text, queries[q].text);
          };
          for (std::size_t place : {q, std::size_t{0}, std::size_t{99}}) {
            // The greatest ratio; on a tie, and then among the winner's
            // near copies, the candidate nearest `place` (the earlier one
            // at equal distance).
            auto nearer = [place](std::size_t j, std::size_t k) {
              auto d = [place](std::size_t x) { return x > place ? x - place : place - x; };
              return d(j) < d(k) || (d(j) == d(k) && j < k);
            };
            detail::best_match expected{-1, start};
            for (std::size_t j = 0; j < candidates.size(); ++j) {
              double r = ratio(j);
              if (expected.index < 0 ? r > start
                                     : r > expected.ratio ||
                                           (r == expected.ratio &&
                                            nearer(j, static_cast<std::size_t>(expected.index))))
                expected = {static_cast<std::ptrdiff_t>(j), r};
            }
            if (expected.index >= 0 && expected.ratio > 0) {
              const auto w = static_cast<std::size_t>(expected.index);
              for (std::size_t k = 0; k < candidates.size(); ++k)
                if (text::similarity(candidates[w].text, candidates[k].text) > 0.85 && ratio(k) > start &&
                    nearer(k, static_cast<std::size_t>(expected.index)))
                  expected = {static_cast<std::ptrdiff_t>(k), ratio(k)};
            }
            auto got = detail::find_best(queries[q], candidates, query_is_source, start, place);
            EXPECT_EQ(got.index, expected.index) << seed << " " << q << " place " << place;
            EXPECT_EQ(got.ratio, expected.ratio);
          }
        }
      }
    }
  }
}

TEST(BestMatchSearch, RememberedRatiosGiveTheSameRepairs) {
  fake_engine engine(tagged_rewrite());
  std::u32string source = blocks({alpha(0), alpha(1), alpha(2), alpha(3)});
  std::u32string draft = blocks({copy_of(2, 14), copy_of(0, 19), copy_of(3, 8), U"无关"});
  std::u32string plain[3] = {_fix_paragraph_order(source, draft),
                             _repair_missing_paragraphs(source, draft),
                             _fix_verbatim_paragraphs(source, draft)};
  block_ratio_memo memo;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(_fix_paragraph_order(source, draft), plain[0]);
    EXPECT_EQ(_repair_missing_paragraphs(source, draft), plain[1]);
    EXPECT_EQ(_fix_verbatim_paragraphs(source, draft), plain[2]);
  }
}

}  // namespace
}  // namespace scriv::article
