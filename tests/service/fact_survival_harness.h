// The fact-survival corpus (tests/corpus/fact_survival.txt) sent through the
// real rewrite routes in process, with an engine stand-in that answers each
// source with the corpus's answer for it: the whole answer for the
// whole-article prompt, the answer's paragraph for a paragraph prompt.
// Shared by the corpus table test and bench_fact_survival.
//
// Each mode runs in a child process of its own (the mode is read from the
// environment once per process), both routes one item after the other, the
// child's console captured per item so that the guard's lines can be counted.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace scriv::testing::survival {

// One corpus entry: a faithful answer, or a damaged one (one fact changed,
// dropped or swapped) made from a pair's faithful answer.
struct item {
  std::string id;                // "pair-id" or "pair-id/changed1", ...
  std::vector<std::string> tags;  // the kinds and classes the pair stands for
  std::string source, answer;     // UTF-8, line breaks as written
  std::string faithful;           // the pair's faithful answer (for a faithful item: `answer`)
  bool damaged = false;
  std::string damage;       // "changed", "dropped" or "swapped"
  std::string damage_what;  // the label: "350万元 => 305万元", ...
  std::string damage_new;   // what a changed or dropped answer writes in place of the fact
  // A chat wrapper the engine stand-in puts around every answer it gives
  // ("@@ wrapped OPENING || CLOSING", "\n" a line break): what a chat model
  // says to its requester, which no route may let through.
  std::string wrap_open, wrap_close;
  // What no route may write from this answer ("@@ must not TEXT"): a
  // sentence broken, a collocation garbled, a word to the requester.
  std::vector<std::string> must_not;
  int line = 0;             // where the entry starts in the file
  bool cost_only = false;   // what the route costs is asked, not what it made of the facts
};

// Reads the corpus; `error` gets one line (file and line) per malformed
// entry, which is left out.
std::vector<item> load_corpus(const std::string& path, std::string* error);

enum class verdict { kept, lost, repaired, as_written, worse, failed };
const char* verdict_name(verdict v);

// What one route made of one item.
struct outcome {
  std::string id;
  std::string route;  // "/api/rewrite" or "/api/rewrite/stream"
  bool damaged = false;
  verdict what = verdict::failed;
  std::string result;                 // the article the route gave back
  std::vector<std::string> problems;  // why it is not kept / what got worse
  std::map<std::string, int> guard_undone;  // "[guard] STEP 已撤销" lines per step
  int unmatched_prompts = 0;  // engine prompts the corpus had no answer for
  int altered_prompts = 0;    // prompts whose paragraph a step before the engine changed
  int engine_calls = 0;       // generations asked of the engine
  double route_cpu_s = 0;     // the process's CPU seconds (every thread) in the route, the stand-in's own left out
  double route_peak_mb = 0;   // the process's peak resident memory in the route above what it held before, MiB
  std::string log;            // the console lines of this item
};

// Runs every item through `routes` in one mode, in a child process. Empty
// with `error` set when the child failed.
std::vector<outcome> run_mode(bool whole_article, const std::vector<item>& items,
                              const std::vector<std::string>& routes, std::string* error);

// Both modes at once (two children side by side): first whole-article, then
// per-paragraph.
struct mode_outcomes {
  std::vector<outcome> whole, per_paragraph;
  std::string error;
};
mode_outcomes run_both_modes(const std::vector<item>& items, const std::vector<std::string>& routes);

// For checking the corpus itself. A faithful answer: what of the source (by
// the fact reader) it does not hold, and the facts it holds that the source
// does not. A damaged answer: the same against its pair's faithful answer,
// each fact asked in its own sentence (a swap shows).
std::vector<std::string> answer_losses(const item& it);
std::vector<std::string> answer_foreign(const item& it);

}  // namespace scriv::testing::survival
