// The guard's undo as a property over fuzz-shaped (source, before, after)
// triples: whatever the step wrote and whatever the guard put back, the text
// it keeps writes no sentence more often than both its sides do, and drops
// no sentence both its sides hold.
//
// SCRIV_GUARD_FUZZ_SECONDS runs the property for that long (CPU time)
// rather than its fixed number of triples.
#include <gtest/gtest.h>

#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "facts/facts.h"
#include "text/chars.h"
#include "text/sentences.h"
#include "text/utf8.h"

namespace scriv::facts {
namespace {

std::string printable(std::u32string_view s) { return text::to_utf8(s); }

// The sentences of `t` as the guard cuts them (after a sentence mark or a
// line end), stripped, without the blank ones, with how often each stands.
std::map<std::u32string, int> sentence_counts(std::u32string_view t) {
  std::map<std::u32string, int> out;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    std::u32string s = text::strip(t.substr(start, end - start));
    if (!s.empty()) ++out[s];
    start = end;
  };
  for (std::size_t i = 0; i < t.size(); ++i)
    if (text::SENTENCE_LINE_CUT.find(t[i]) != std::u32string_view::npos) flush(i + 1);
  flush(t.size());
  return out;
}

// Empty when `kept` holds each sentence no more often than the more of
// `before` and `after` and no less often than the fewer; else what breaks.
std::string undo_fault(std::u32string_view before, std::u32string_view after, std::u32string_view kept) {
  const auto b = sentence_counts(before), a = sentence_counts(after), k = sentence_counts(kept);
  auto count = [](const std::map<std::u32string, int>& m, const std::u32string& s) {
    auto it = m.find(s);
    return it == m.end() ? 0 : it->second;
  };
  for (const auto& [s, n] : k)
    if (n > std::max(count(b, s), count(a, s))) return "written " + std::to_string(n) + " times: " + printable(s);
  for (const auto& [s, n] : b)
    if (count(k, s) < std::min(n, count(a, s))) return "dropped: " + printable(s);
  return {};
}

struct fuzz {
  std::uint64_t state;
  std::size_t below(std::size_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(state >> 33) % n;
  }
};

// Sentences of the kinds the steps meet: quotations cut by their own marks,
// values in every form, Latin runs, titles, list items and headings.
const std::vector<std::u32string> SENTENCES = {
    U"“爸爸，我考了98分！”", U"小明一进门就喊。", U"爸爸笑着说：“不错，下次争取考100分。”",
    U"上半年公司赚了200万元。", U"下半年公司的利润达到了350万元。", U"他会C++和F#。",
    U"共3人报名。", U"会议在下午3点开始。", U"《红楼梦》共一百二十回。", U"增长了百分之五。",
    U"气温降到-3℃。", U"房间号是1207。", U"她说：“好。”", U"“真的吗？”", U"他问。",
    U"# 第二节 结论", U"1. 线上报名", U"其余照旧。", U"今天天气很好。", U"大家都来了！",
    U"版本是v2.3.1；", U"电话010-62753333。", U"一二三。", U"共有两个儿子和3个女儿。"};

const std::vector<std::u32string> SEPARATORS = {U"", U"", U"", U"\n", U"\n\n"};

std::u32string some_text(fuzz& f, std::size_t sentences) {
  std::u32string out;
  for (std::size_t i = 0; i < sentences; ++i) {
    if (i) out += SEPARATORS[f.below(SEPARATORS.size())];
    out += SENTENCES[f.below(SENTENCES.size())];
  }
  return out;
}

// What a step or an engine may make of a text: one of many small damages.
std::u32string garbled(fuzz& f, std::u32string t) {
  const std::size_t edits = 1 + f.below(4);
  for (std::size_t e = 0; e < edits && !t.empty(); ++e) {
    const std::size_t at = f.below(t.size());
    switch (f.below(9)) {
      case 0:  // a character dropped
        t.erase(at, 1);
        break;
      case 1:  // a digit changed
        for (std::size_t i = at; i < t.size(); ++i)
          if (text::is_decimal_digit(t[i])) {
            t[i] = U'0' + static_cast<char32_t>(f.below(10));
            break;
          }
        break;
      case 2: {  // a stretch moved elsewhere
        const std::size_t len = std::min<std::size_t>(1 + f.below(12), t.size() - at);
        const std::u32string piece = t.substr(at, len);
        t.erase(at, len);
        t.insert(f.below(t.size() + 1), piece);
        break;
      }
      case 3: {  // a stretch written twice
        const std::size_t len = std::min<std::size_t>(1 + f.below(12), t.size() - at);
        t.insert(at, t.substr(at, len));
        break;
      }
      case 4:  // a mark changed
        t[at] = std::u32string_view(U"。，！？；“”\n")[f.below(9)];
        break;
      case 5:  // words of its own put in
        t.insert(at, SENTENCES[f.below(SENTENCES.size())]);
        break;
      case 6:  // a stretch deleted
        t.erase(at, std::min<std::size_t>(1 + f.below(20), t.size() - at));
        break;
      case 7: {  // two halves swapped
        t = t.substr(at) + t.substr(0, at);
        break;
      }
      default:  // a sentence reworded
        t.insert(at, U"其实");
        break;
    }
  }
  return t;
}

TEST(GuardProperty, TheUndoNeverWritesASentenceTwiceNorDropsOne) {
  // The fuzz-found triple: the source, a paraphrase, and the steps' garbled
  // form of it; the undo once wrote “爸爸，我考了98分！ twice and lost 小明一进门就喊.
  const std::u32string source = U"“爸爸，我考了98分！”小明一进门就喊。\n爸爸笑着说：“不错，下次争取考100分。”";
  const fact_guard quoted(source, [](const undo&) {});
  for (const std::u32string& after :
       {std::u32string(U"小明一进门就喊：“爸爸，我考了98分！”\n爸爸笑着说：“不错，下次争取考100分。”"),
        std::u32string(U"“爸爸，我考了98分！”“爸爸，我考了98分！”小明就喊。\n爸爸说：“不错，下次考100分。”"),
        std::u32string(U"小明一进门就喊。“爸爸，我考了9分！”\n爸爸笑着说：“不错。”下次争取考100分。")}) {
    const std::u32string kept = quoted.keep("test_step", source, after);
    EXPECT_EQ(undo_fault(source, after, kept), "") << printable(after) << "\n=> " << printable(kept);
  }

  double seconds = 0;
  if (const char* s = std::getenv("SCRIV_GUARD_FUZZ_SECONDS")) seconds = std::atof(s);
  const std::clock_t started = std::clock();
  fuzz f{20260615};
  std::size_t tried = 0, faults = 0;
  for (;; ++tried) {
    if (seconds > 0 ? double(std::clock() - started) / CLOCKS_PER_SEC >= seconds : tried >= 3000) break;
    const std::u32string src = some_text(f, 1 + f.below(8));
    const std::u32string before = f.below(3) == 0 ? src : garbled(f, src);
    const std::u32string after = garbled(f, before);
    const fact_guard guard(src, [](const undo&) {});
    const std::u32string kept = guard.keep("test_step", before, after);
    const std::string fault = undo_fault(before, after, kept);
    if (!fault.empty() && ++faults <= 5)
      ADD_FAILURE() << fault << "\nsource: " << printable(src) << "\nbefore: " << printable(before) << "\nafter:  " << printable(after)
                    << "\nkept:   " << printable(kept);
  }
  EXPECT_EQ(faults, 0u) << "of " << tried << " triples";
  if (seconds > 0) std::printf("guard property: %zu triples in %.0f CPU s, %zu faults\n", tried, seconds, faults);
}

}  // namespace
}  // namespace scriv::facts
