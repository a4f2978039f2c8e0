// The step runner and the guard's undo reports.
#include "facts/steps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "platform/work_stop.h"
#include "text/utf8.h"

namespace scriv::facts {
namespace {

std::string utf8_of(std::u32string_view s) { return text::to_utf8(s); }

// A guard whose undos the test reads as values.
struct recorded {
  std::vector<undo> undos;
  fact_guard guard;
  explicit recorded(std::u32string_view source)
      : guard(source, [this](const undo& u) { undos.push_back(u); }) {}
};

std::u32string drop(std::u32string_view t, std::u32string_view what) {
  std::u32string out(t);
  for (std::size_t at; (at = out.find(what)) != std::u32string::npos;) out.erase(at, what.size());
  return out;
}

// Each undo is reported once, with its step, what it would have lost and the
// hunk's two sides; an edit that stands reports nothing.
TEST(UndoSink, EachUndoIsAValue) {
  recorded r(U"会议20:00开始。共3人。地点在北京。");
  const std::u32string out =
      r.guard.keep("fix_colons", U"会议20:00开始。共3人。地点在北京。", U"会议20：00开始。共计3人。地点北京。");
  EXPECT_EQ(utf8_of(out), "会议20:00开始。共计3人。地点北京。");
  ASSERT_EQ(r.undos.size(), 1u);
  EXPECT_EQ(r.undos[0].step, "fix_colons");
  EXPECT_EQ(utf8_of(r.undos[0].lost.text), "20:00");
  EXPECT_EQ(utf8_of(r.undos[0].before), "会议20:00开始。");
  EXPECT_EQ(utf8_of(r.undos[0].after), "会议20：00开始。");
  EXPECT_EQ(undo_line(r.undos[0]), "[guard] fix_colons 已撤销: 会丢失「20:00」");
  r.undos.clear();
  EXPECT_EQ(utf8_of(r.guard.keep("t", U"共3人。", U"一共3人。")), "一共3人。");
  EXPECT_TRUE(r.undos.empty());
}

// Without a sink the undo is one console line.
TEST(UndoSink, TheConsoleLineIsTheDefault) {
  const fact_guard guard(U"共3人。");
  ::testing::internal::CaptureStdout();
  guard.keep("t", U"共3人。", U"共人。");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[guard] t 已撤销: 会丢失「3人」\n");
}

// A table of rows: each runs on what the earlier left, is judged once under
// the guard, runs only when its test holds, and a replacing row never sees
// what the source writes verbatim.
TEST(StepRunner, RunsATableUnderTheGuard) {
  recorded r(U"他说：“增长了12%。”其余不变。");
  int asked = 0;
  const text_step rows[] = {
      {"drop_numbers", [](std::u32string_view t, const fact_guard&) { return drop(t, U"12"); }},
      {"say_wrote", [](std::u32string_view t, const fact_guard&) { return drop(t, U"说"); }},
      {"never", [&asked](std::u32string_view t, const fact_guard&) { ++asked; return std::u32string(t); },
       false, [](std::u32string_view t) { return t.find(U"没有") != std::u32string_view::npos; }},
      {"outside", [](std::u32string_view t, const fact_guard&) { return drop(t, U"增长"); }, true},
      {"table", [](std::u32string_view t, const fact_guard&) { return drop(t, U"%"); }, false, {},
       [] { return std::string("「%」"); }},
  };
  const std::u32string out = run_steps(r.guard, U"他说：“增长了12%。”其余不变。", rows);
  EXPECT_EQ(utf8_of(out), "他：“增长了12%。”其余不变。");
  EXPECT_EQ(asked, 0);
  ASSERT_EQ(r.undos.size(), 2u);
  EXPECT_EQ(r.undos[0].step, "drop_numbers");
  EXPECT_EQ(r.undos[1].step, "table「%」");
}

// Under the guard of no source every row runs unguarded, on the whole text.
TEST(StepRunner, NoSourceRunsUnguarded) {
  const text_step row{"drop_numbers", [](std::u32string_view t, const fact_guard&) { return drop(t, U"12"); },
                      true};
  EXPECT_EQ(utf8_of(run_step(no_guard(), U"增长了12%。", row)), "增长了%。");
}

// A row whose step judges its own edits (it runs rows of its own under the
// chain's guard) is not judged again: each undo is reported once, by the
// inner row. The runner takes the row's word for it, so a flagged edit that
// loses a fact stands; the same edit on a row without the flag is judged
// once.
TEST(StepRunner, ARowThatJudgesItselfIsNotJudgedAgain) {
  const std::u32string source = U"会议共3人参加。地点在北京。";
  const text_step inner[] = {
      {"drop_three", [](std::u32string_view t, const fact_guard&) { return drop(t, U"3"); }},
      {"drop_place", [](std::u32string_view t, const fact_guard&) { return drop(t, U"地点"); }},
  };
  struct row_case {
    text_step row;
    std::string out;
    std::vector<std::string> undone;  // the steps the undos name
  };
  const row_case cases[] = {
      {{.name = "chain",
        .run = [&inner](std::u32string_view t, const fact_guard& g) { return run_steps(g, t, inner); },
        .judges_itself = true},
       "会议共3人参加。在北京。",
       {"drop_three"}},
      {{.name = "own",
        .run = [](std::u32string_view t, const fact_guard&) { return drop(t, U"3"); },
        .judges_itself = true},
       "会议共人参加。地点在北京。",
       {}},
      {{"own", [](std::u32string_view t, const fact_guard&) { return drop(t, U"3"); }},
       "会议共3人参加。地点在北京。",
       {"own"}},
  };
  for (const row_case& c : cases) {
    recorded r(source);
    EXPECT_EQ(utf8_of(run_step(r.guard, source, c.row)), c.out) << c.row.name;
    std::vector<std::string> undone;
    for (const undo& u : r.undos) undone.push_back(u.step);
    EXPECT_EQ(undone, c.undone) << c.row.name;
  }
}

std::atomic<bool> request_gone{false};
bool gone() { return request_gone.load(); }

// A request that stopped stops its steps as they go: no step starts, and
// the fact reader on a text of megabytes breaks off, rather than running to
// its end for nobody. Work that is still wanted runs as ever.
TEST(StepRunner, AStoppedRequestStopsTheStepUnderWay) {
  platform::set_work_stop_test(&gone);
  const fact_guard guard(U"会议共3人参加。");
  const text_step row{"a", [](std::u32string_view t, const fact_guard&) { return drop(t, U"共"); }};
  std::u32string long_text;
  for (int i = 0; i < 20000; ++i) long_text += U"第" + text::from_utf8(std::to_string(i)) + U"条。";
  EXPECT_EQ(u8(run_step(guard, U"会议共3人参加。", row)), "会议3人参加。");
  EXPECT_EQ(read_facts(long_text).facts.size(), 20000u);
  request_gone = true;
  // A "still wanted" stands for a few milliseconds on a thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THROW(run_step(guard, U"会议共3人参加。", row), platform::work_stopped);
  EXPECT_THROW(read_facts(long_text), platform::work_stopped);
  request_gone = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(u8(run_step(guard, U"会议共3人参加。", row)), "会议3人参加。") << "the next request is not stopped";
  platform::set_work_stop_test(nullptr);
}

}  // namespace
}  // namespace scriv::facts
