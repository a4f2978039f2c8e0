// The engine-free steps on the examples their behaviour is defined by
// (tests/corpus/step_examples.txt): each row runs one step on a text with its
// source and gives the defined result, or names the fault its own result
// mends. A step that stopped acting on ordinary text fails here as plainly as
// one that loses a fact.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fidelity/cleaning.h"
#include "fidelity/output_numerals.h"
#include "fidelity/protect_nums.h"
#include "fidelity/quantities.h"
#include "fidelity/units.h"
#include "postprocess/cleanup.h"
#include "postprocess/postprocess.h"
#include "postprocess/punctuation.h"
#include "text/utf8.h"

namespace scriv {
namespace {

using step_fn = std::function<std::u32string(std::u32string_view text, std::u32string_view source)>;

// Maps each step name used in the examples file to a call with one common shape, text first and
// source second. The adapters hide the differences: the `lock_` functions take the source first,
// so their arguments are swapped, several steps get a `fact_guard` built from the source, and
// `preprocess_input` ignores the source. The table is built on the first call and returned by
// reference, so iterators from separate calls belong to the same map and can be compared.
const std::map<std::string, step_fn>& steps() {
  static const std::map<std::string, step_fn> table = {
      {"mix_cn_numbers", [](auto t, auto s) { return fidelity::mix_cn_numbers(t, facts::fact_guard(s)); }},
      {"clean_english", [](auto t, auto s) { return fidelity::clean_english(t, facts::fact_guard(s)); }},
      {"clean_english_punctuation", [](auto t, auto s) { return postprocess::clean_english_punctuation(t, s); }},
      {"strip_echo_blocks", [](auto t, auto s) { return postprocess::strip_echo_blocks(t, facts::fact_guard(s)); }},
      {"strip_echoed_rules", [](auto t, auto s) { return postprocess::strip_echoed_rules(t, facts::fact_guard(s)); }},
      {"reduce_ai_post_process", [](auto t, auto s) { return postprocess::reduce_ai_post_process(t, facts::fact_guard(s)); }},
      {"preprocess_input", [](auto t, auto) { return fidelity::preprocess_input(t); }},
      {"lock_units", [](auto t, auto s) { return fidelity::lock_units(s, t); }},
      {"lock_yuan", [](auto t, auto s) { return fidelity::lock_yuan(s, t); }},
      {"lock_tail", [](auto t, auto s) { return fidelity::lock_tail(s, t); }},
      {"_light_postprocess", [](auto t, auto s) { return postprocess::_light_postprocess(t, facts::fact_guard(s)); }},
      {"lock_vague", [](auto t, auto s) { return fidelity::lock_vague(s, t); }},
      {"_protect_nums", [](auto t, auto s) { return fidelity::_protect_nums(t, facts::fact_guard(s)); }},
      {"_compress_overlong_segment",
       [](auto t, auto s) { return postprocess::_compress_overlong_segment(t, facts::fact_guard(s)); }},
  };
  return table;
}

// `line` is the 1-based line of the row's "@@" header, used in failure traces. `has_ours` tells a
// missing "ours:" from an empty one, since an empty string can be the expected result.
struct row {
  int line = 0;
  std::string step, text, source, defined, ours, mends;
  bool has_ours = false;
};

std::string unescape(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Only a backslash directly followed by "n" is converted; any other backslash stays as
    // written, including one at the end of the value.
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += v[i];
    }
  }
  return out;
}

// "@@ STEP" opens a row; "text:", "source:", "defined:", "ours:" and "mends:"
// lines give its fields ("\n" a line break; "source: =" the text itself).
std::vector<row> load(std::string* error) {
  std::ifstream in(SCRIV_STEP_EXAMPLES);
  if (!in) {
    *error = "cannot read " + std::string(SCRIV_STEP_EXAMPLES);
    return {};
  }
  std::vector<row> rows;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    // Skipped lines still advance `n`, so reported numbers match the file.
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("@@ ", 0) == 0) {
      rows.push_back({});
      rows.back().line = n;
      rows.back().step = line.substr(3);
      continue;
    }
    const std::size_t colon = line.find(": ");
    // Without ": " the line is taken as a bare key and its last character is dropped as the colon:
    // "ours:" gives key "ours" and an empty value. Only the first ": " splits, so a value may
    // contain more of them.
    const std::string key = line.substr(0, colon == std::string::npos ? line.size() - 1 : colon);
    const std::string value = colon == std::string::npos ? "" : unescape(line.substr(colon + 2));
    if (rows.empty()) {
      *error = "line " + std::to_string(n) + ": a field before the first row";
      return {};
    }
    // "source: =" copies the text read so far, so "text:" has to come before it in the row.
    row& r = rows.back();
    if (key == "text") r.text = value;
    else if (key == "source") r.source = value == "=" ? r.text : value;
    else if (key == "defined") r.defined = value;
    else if (key == "ours") r.ours = value, r.has_ours = true;
    else if (key == "mends") r.mends = value;
    else {
      *error = "line " + std::to_string(n) + ": unknown field " + key;
      return {};
    }
  }
  return rows;
}

TEST(StepExamples, EachStepGivesItsResultOrNamesTheFaultItMends) {
  std::string error;
  const std::vector<row> rows = load(&error);
  ASSERT_TRUE(error.empty()) << error;
  // With no rows the loop below would pass without checking anything.
  ASSERT_FALSE(rows.empty());
  for (const row& r : rows) {
    SCOPED_TRACE("step_examples.txt:" + std::to_string(r.line) + " " + r.step + " " + r.text);
    const auto step = steps().find(r.step);
    // An unknown name ends the whole test here, while the EXPECT checks below let later rows run.
    ASSERT_NE(step, steps().end()) << "no such step";
    if (r.has_ours) {
      EXPECT_FALSE(r.mends.empty()) << "a result of our own names the fault it mends";
      EXPECT_NE(r.ours, r.defined) << "a row that gives the defined result needs no result of its own";
    }
    // "ours" takes precedence; "defined" then serves only to show that the two differ.
    const std::string want = r.has_ours ? r.ours : r.defined;
    EXPECT_EQ(text::to_utf8(step->second(text::from_utf8(r.text), text::from_utf8(r.source))), want);
  }
}

}  // namespace
}  // namespace scriv
