// The regex wrapper against Python's re: a generated table of cases (see
// gen_regex_cases.py) plus what a table cannot hold (callables, errors,
// threads, positions).
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>

#include "text/chars.h"
#include "text/regex.h"
#include "text/utf8.h"

namespace scriv::text {
namespace {

// One row of the table. run() reads templ only for "sub"; number is the replacement count there
// and the split limit for "split", and the other ops ignore both.
struct re_case {
  const char* op;
  const char32_t* pattern;
  const char* flags;
  const char32_t* subject;
  const char32_t* templ;
  std::size_t number;
  std::vector<std::u32string> expected;
};

const re_case CASES[] = {
#include "regex_cases.inc"
};

unsigned parse_flags(std::string_view f) {
  unsigned out = regex::none;
  // The letters combine in any order and a repeated one changes nothing; an empty string leaves
  // regex::none.
  for (char c : f) {
    if (c == 'i') out |= regex::ignorecase;
    if (c == 'm') out |= regex::multiline;
    if (c == 's') out |= regex::dotall;
    if (c == 'x') out |= regex::verbose;
  }
  return out;
}

// Writes the groups as "start,end" pairs parted by blanks, group 0 first. A group that took no
// part becomes "-1,-1", as Python's span() reports it: (a)|(b) on "b" gives "0,1 -1,-1 0,1".
std::u32string spans_of(const regex_match& m) {
  std::string out;
  // group_count() leaves out group 0, so the loop has to include its upper bound.
  for (std::size_t g = 0; g <= m.group_count(); ++g) {
    if (g) out += ' ';
    if (m.matched(g)) out += std::to_string(m.start(g)) + "," + std::to_string(m.end(g));
    else out += "-1,-1";
  }
  return from_utf8(out);
}

std::vector<std::u32string> run(const re_case& c) {
  const regex re(c.pattern, parse_flags(c.flags));
  const std::string_view op = c.op;
  if (op == "findall") return re.findall(c.subject);
  // The single string is wrapped in a list so that every op compares against expected in the same
  // way.
  if (op == "sub") return {re.sub(c.templ, c.subject, c.number)};
  if (op == "split") return re.split(c.subject, c.number);
  std::vector<std::u32string> out;
  if (op == "spans") {
    for (const auto& m : re.finditer(c.subject)) out.push_back(spans_of(m));
    return out;
  }
  std::optional<regex_match> m;
  if (op == "search") m = re.search(c.subject);
  else if (op == "match") m = re.match(c.subject);
  else if (op == "fullmatch") m = re.fullmatch(c.subject);
  else ADD_FAILURE() << "unknown op " << op;
  // No match leaves the list empty, so an empty expected list in a search, match or fullmatch row
  // means "does not match".
  if (m) out.push_back(spans_of(*m));
  return out;
}

std::string show(const std::vector<std::u32string>& v) {
  std::string out = "[";
  for (const auto& s : v) out += "\"" + to_utf8(s) + "\" ";
  return out + "]";
}

TEST(Regex, AgreesWithPythonOnTableOfCases) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(std::string(c.op) + " /" + to_utf8(c.pattern) + "/" + c.flags + " on \"" +
                 to_utf8(c.subject) + "\"");
    const auto got = run(c);
    EXPECT_EQ(got, c.expected) << "got " << show(got) << " want " << show(c.expected);
  }
}

// \d of a pattern and the digit helpers must agree on every code point, or
// number checks built on one would disagree with patterns built on the other.
TEST(Regex, DigitAndSpaceClassesAgreeWithCharsOnAllCodePoints) {
  // Surrogates are left out because a subject holding one is refused. Past them an index is no
  // longer the code point itself (U+E000 stands at index 0xD800), which is why the checks below
  // look up all[m.start()].
  std::u32string all;
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    if (c < 0xD800 || c > 0xDFFF) all.push_back(c);
  const regex digit(U"\\d"), space(U"\\s"), non_space(U"[^\\S]");
  std::size_t digits = 0;
  for (const auto& m : digit.finditer(all)) {
    ++digits;
    ASSERT_TRUE(is_decimal_digit(all[m.start()])) << std::hex << unsigned(all[m.start()]);
  }
  // The loop above shows that each match is a digit to the helper; equal counts then show that the
  // pattern missed none. Neither check alone would prove the two sets equal.
  std::size_t expected_digits = 0;
  for (char32_t c : all) expected_digits += is_decimal_digit(c);
  EXPECT_EQ(digits, expected_digits);
  for (const regex* re : {&space, &non_space}) {
    const auto ms = re->finditer(all);
    ASSERT_EQ(ms.size(), 29u);
    for (const auto& m : ms) EXPECT_TRUE(is_space(all[m.start()]));
  }
}

TEST(Regex, CallableReplacementSeesEachMatchInOrder) {
  // \d takes full-width digits too, so ２５ is one number. In the subject below 3 stands at 0, ２ at
  // 5 and 7 at 9; the last has no unit and takes the branch with angle brackets.
  static const regex num(U"(?P<v>\\d+)(?P<unit>元|万)?");
  std::vector<std::size_t> starts;
  const auto [out, n] = num.subn(
      [&](const regex_match& m) {
        starts.push_back(m.start());
        if (!m.matched("unit")) return U"<" + m.group("v") + U">";
        return m.group("unit") + m.group(1);
      },
      U"3万人花了２５元和7");
  EXPECT_EQ(out, U"万3人花了元２５和<7>");
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 5, 9}));
  // count limits the replacements, the rest stays as it was.
  EXPECT_EQ(num.sub([](const regex_match&) { return std::u32string(U"#"); }, U"1a2b3", 2), U"#a#b3");
  // Empty matches reach the callable too, between every character.
  const regex empty(U"x*");
  // On "axb" the matches are empty at 0, "x" from 1 to 2, empty at 2 and empty at 3. An empty
  // match directly after a non-empty one counts, hence the dot between X and b.
  EXPECT_EQ(empty.sub([](const regex_match& m) { return m.group().empty() ? U"." : U"X"; }, U"axb"),
            U".aX.b.");
}

TEST(Regex, SearchAndMatchFromAPosition) {
  const regex re(U"^\\d+");
  // ^ holds at the real start only, as with Pattern.search(s, pos).
  EXPECT_FALSE(re.search(U"a12", 1));
  EXPECT_TRUE(re.match(U"12", 0));
  const regex digits(U"\\d+");
  // match() is anchored at the given position and does not scan ahead: it succeeds at 2, but fails
  // at 1, where "b" stands. The offsets it reports count from the start of the subject, not from
  // that position.
  const auto m = digits.match(U"ab12c", 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 2u);
  EXPECT_EQ(m->end(), 4u);
  EXPECT_FALSE(digits.match(U"ab12c", 1));
  // Look-behind sees the text before pos.
  const regex after_a(U"(?<=a)b");
  ASSERT_TRUE(after_a.search(U"ab", 1));
  // A position past the end is simply no match, while one equal to the length is still valid, so $
  // can match there.
  EXPECT_FALSE(digits.search(U"12", 3));
  EXPECT_TRUE(regex(U"$").search(U"ab", 2));
}

TEST(Regex, GroupsAndExpand) {
  const regex re(U"(?P<year>\\d{4})年(?:(?P<month>\\d+)月)?");
  EXPECT_EQ(re.group_count(), 2u);
  EXPECT_EQ(re.group_index("month"), 2u);
  EXPECT_FALSE(re.group_index("day"));
  const auto m = re.search(U"于2024年发布");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->matched("year"));
  EXPECT_FALSE(m->matched("month"));
  // An unknown group name answers false here, just like a known group that took no part.
  EXPECT_FALSE(m->matched("day"));
  EXPECT_EQ(m->group("month"), U"");
  EXPECT_EQ(m->start(2), std::u32string::npos);
  // A group that took no part expands to nothing, so \2 leaves the two slashes side by side, and
  // \n in the template becomes a real line break.
  EXPECT_EQ(m->expand(U"\\g<year>/\\2/\\n"), U"2024//\n");
  // findall returns whole matches even though the pattern has groups; Python's own would return
  // the groups.
  EXPECT_EQ(re.findall(U"2024年3月"), (std::vector<std::u32string>{U"2024年3月"}));
}

TEST(Regex, BadTemplatesAndPatternsThrowWithTheirText) {
  const regex re(U"(a)(?P<n>b)");
  // The pattern has two groups, so \3 and \g<3> point past the last one. The others are unknown
  // escapes, an unknown name, an unclosed or missing bracket, a trailing backslash and an octal
  // value above \377.
  for (const char32_t* t : {U"\\q", U"\\x41", U"\\3", U"\\g<3>", U"\\g<nope>", U"\\g<1", U"\\g1",
                            U"x\\", U"\\777"}) {
    SCOPED_TRACE(to_utf8(t));
    EXPECT_THROW(re.sub(t, U"ab"), std::invalid_argument);
  }
  // A template is checked even when nothing matches, as Python does.
  EXPECT_THROW(re.sub(U"\\9", U"zzz"), std::invalid_argument);
  for (const char32_t* p : {U"(a", U"[a", U"a)", U"*", U"\\u12", U"(?P<n>a)(?P<n>b)", U"a\\"}) {
    SCOPED_TRACE(to_utf8(p));
    try {
      regex bad(p);
      ADD_FAILURE() << "compiled";
    } catch (const std::invalid_argument& e) {
      // The message has to quote the pattern, which EXPECT_THROW cannot check; hence the try
      // block.
      EXPECT_NE(std::string(e.what()).find(to_utf8(p)), std::string::npos) << e.what();
    }
  }
}

TEST(Regex, InvalidCodePointsInSubjectAreRefused) {
  const regex re(U"a");
  for (char32_t bad : {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000)}) {
    // A valid "a" stands before the bad code point, so search must throw even though a match was
    // to be had at 0.
    const std::u32string s = {U'a', bad, U'a'};
    EXPECT_THROW(re.search(s), std::invalid_argument);
    EXPECT_THROW(re.sub(U"b", s), std::invalid_argument);
    EXPECT_THROW(re.split(s), std::invalid_argument);
  }
}

TEST(Regex, EscapeRoundTripsEveryCharacter) {
  std::u32string tricky = U"a.b*c(d)[e]{f}?+-|^$\\&~# \t\n\r\v\f中文１２";
  const regex re(regex_escape(tricky));
  EXPECT_TRUE(re.fullmatch(tricky));
  EXPECT_FALSE(re.fullmatch(U"a.b"));
  // In verbose mode a bare blank is dropped and a bare # starts a comment, so the escaping has to
  // cover both.
  const regex verbose(regex_escape(U"a b#c"), regex::verbose);
  EXPECT_TRUE(verbose.fullmatch(U"a b#c"));
}

TEST(Regex, SharedPatternIsSafeAcrossThreads) {
  static const regex re(U"(\\d+)\\s*(元|万)");
  std::vector<std::thread> threads;
  // Each thread writes its own int. A vector<bool> would pack the flags into shared words, and the
  // writes would race.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &ok] {
      std::u32string s;
      for (int i = 0; i < 200; ++i) s += U"第" + from_utf8(std::to_string(t * 1000 + i)) + U" 元，";
      bool good = true;
      for (int round = 0; round < 20; ++round) {
        const auto ms = re.finditer(s);
        // Thread 3 looks for "3007" in item 7. As each thread has its own numbers, match data
        // leaking from one thread to another would show up here.
        good = good && ms.size() == 200 && ms[7].group(1) == from_utf8(std::to_string(t * 1000 + 7));
        // Index 0 holds 第, so the first number starts at 1.
        good = good && re.match(s, 1) && re.fullmatch(U"12元");
      }
      ok[t] = good;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(ok[t]) << "thread " << t;
}

TEST(Regex, LongSubjectsDoNotExhaustTheStack) {
  // A lazy group over a long article needs deep backtracking.
  std::u32string s(200000, U'甲');
  s += U"。";
  const regex re(U"(?:.|\\n)*?。");
  const auto m = re.search(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->end(), s.size());
  // The greedy group takes all 200,000 characters as one match, so a single x remains before the
  // full stop.
  EXPECT_EQ(regex(U"(甲|乙)+").sub(U"x", s), U"x。");
}

TEST(Regex, OneLongRunIsMatchedNotAnEngineFailure) {
  // Just over what PCRE2's fixed limit of 10 million steps allowed for the
  // range pattern, which gives back its digits one by one before failing at
  // about three steps a character; the Latin and numeral runs of the same
  // shape stand beside it.
  constexpr std::size_t RUN = 3'400'000;
  const struct {
    const char* what;
    std::u32string pattern;
    char32_t fill;
  } cases[] = {
      {"digits before a range word",
       U"(\\d+(?:\\.\\d+)?)\\s*([到至\\-–~～])\\s*(\\d+(?:\\.\\d+)?)", U'7'},
      {"letters before a mark", U"([A-Za-z]+(?:[-'][A-Za-z]+)?)\\s*[:：]", U'q'},
      {"numeral run before a measure word", U"([一二三四五六七八九十]+(?:点[一二三四五六七八九]+)?)[个只条]", U'一'},
  };
  for (const auto& c : cases) {
    const regex re(c.pattern);
    // At three steps a character this run costs about 10.2 million steps, just above the 10
    // million named above.
    std::u32string run(RUN, c.fill);
    std::vector<regex_match> found;
    EXPECT_NO_THROW(found = re.finditer(run)) << c.what;
    EXPECT_TRUE(found.empty()) << c.what;
    // The same run with the tail the pattern wants is found whole.
    run.push_back(c.fill == U'7' ? U'到' : c.fill == U'q' ? U'：' : U'个');
    // The range pattern needs a second number after its separator, so its subject grows by two
    // characters and the others by one.
    if (c.fill == U'7') run.push_back(U'9');
    std::optional<regex_match> m;
    EXPECT_NO_THROW(m = re.search(run)) << c.what;
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->start(), 0u) << c.what;
    EXPECT_EQ(m->end(), run.size()) << c.what;
  }
}

TEST(Regex, MovedPatternStillMatches) {
  regex a(U"\\d+");
  regex b(std::move(a));
  EXPECT_EQ(b.findall(U"1a22"), (std::vector<std::u32string>{U"1", U"22"}));
  regex c(U"x");
  c = std::move(b);
  // "12" can match only if the assignment replaced the compiled "x" as well as the pattern text.
  EXPECT_TRUE(c.fullmatch(U"12"));
  EXPECT_EQ(c.pattern(), U"\\d+");
}

}  // namespace
}  // namespace scriv::text
