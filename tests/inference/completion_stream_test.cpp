// Reading a streamed completion: its events, and the progress line counted
// by the engine's own figures.
#include "inference/completion_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/utf8.h"

namespace scriv::inference {
namespace {

using clock = progress_meter::clock;
using kind = completion_event::kind;

// One reader takes all the slices, so a block cut by a slice boundary is finished by a later feed.
// The last slice may be shorter, since substr stops at the end. `chunk` must be above zero, or the
// loop would never advance.
std::vector<completion_event> read_all(const std::string& bytes, std::size_t chunk) {
  completion_event_reader reader;
  std::vector<completion_event> out;
  for (std::size_t i = 0; i < bytes.size(); i += chunk)
    reader.feed(std::string_view(bytes).substr(i, chunk), [&](completion_event e) {
      out.push_back(std::move(e));
      return true;
    });
  return out;
}

TEST(CompletionEvents, EachBlockSaysWhatItIs) {
  const std::string bytes =
      "data: {\"content\": \"中文\", \"stop\": false}\n\n"
      "data: {\"content\": \"\", \"tokens_predicted\": 3}\n\n"
      "id: 1\ndata: {\"content\": \"x\"}\n\n"
      "data: {\"content\": \n\n"
      "data: [1]\n\n"
      "data: {\"content\": 5}\n\n"
      "data: {\"content\": \"z\", \"stop\": true}\n\n"
      "data: {\"content\": \"tail\"}";
  // Byte by byte too: a character split across reads arrives whole.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
    const std::vector<completion_event> events = read_all(bytes, chunk);
    ASSERT_EQ(events.size(), 7u) << "the bytes after the last empty line are no event";
    EXPECT_EQ(events[0].what, kind::piece);
    EXPECT_EQ(events[0].piece, U"中文");
    EXPECT_EQ(events[1].what, kind::progress);
    EXPECT_EQ(events[2].what, kind::other) << "a block led by another field";
    EXPECT_EQ(events[3].what, kind::other) << "JSON that cannot be read";
    // This block and the next are readable JSON of the wrong shape, an array and a number as
    // content, which is kept apart from JSON that cannot be read at all.
    EXPECT_EQ(events[4].what, kind::malformed);
    EXPECT_EQ(events[5].what, kind::malformed);
    EXPECT_EQ(events[6].what, kind::stop);
  }
  completion_event_reader reader;
  int seen = 0;
  // Both blocks arrive in one feed. The callback raises `seen` to 1, and 1 < 1 is false, so feed
  // returns false and the second block never reaches it.
  EXPECT_FALSE(reader.feed("data: {\"content\": \"a\"}\n\ndata: {\"content\": \"b\"}\n\n",
                           [&](const completion_event&) { return ++seen < 1; }));
  EXPECT_EQ(seen, 1) << "reading stops when the caller says so";
}

// A stream of `n` pieces 0.1 s apart whose events carry `extra` (a JSON
// member list with %d for the tokens so far, or "").
progress_meter metered(int n, int tokens_per_piece, const std::string& extra, clock::time_point t0) {
  progress_meter meter(t0);
  for (int i = 1; i <= n; ++i) {
    std::string fields = "\"content\": \"字\"";
    if (!extra.empty()) {
      char buf[200];
      // The count is passed twice because the timings row holds two %d; printf ignores the surplus
      // argument for a row with one. Text cut at 200 bytes would no longer be valid JSON.
      std::snprintf(buf, sizeof buf, extra.c_str(), i * tokens_per_piece, i * tokens_per_piece);
      fields += ", " + std::string(buf);
    }
    meter.note(completion_event_reader::read("data: {" + fields + "}\n\n"),
               t0 + std::chrono::milliseconds(100 * i));
  }
  return meter;
}

TEST(ProgressMeter, CountsTheEnginesTokensAtTheEnginesRate) {
  const clock::time_point t0 = clock::now();
  struct row {
    const char* what;
    int pieces, tokens_per_piece;
    std::string extra;
    long long tokens;
    double rate;
  };
  // Ten events run from 0.1 s to 1.0 s, a span of 0.9 s, and the first event's tokens fall before
  // it: (10 - 1) / 0.9 = 10 and (30 - 3) / 0.9 = 30. The last row's counts alone would give 30
  // too, so 11.49 can only come from the timings.
  const row rows[] = {
      {"pieces only: one token each, timed between the first and the last", 10, 1, "", 10, 10.0},
      {"the engine's count", 10, 3, "\"tokens_predicted\": %d", 30, 30.0},
      {"the engine's timings win", 10, 3,
       "\"tokens_predicted\": %d, \"timings\": {\"predicted_n\": %d, \"predicted_per_second\": 11.49}",
       30, 11.49},
  };
  for (const row& r : rows) {
    const progress_meter meter = metered(r.pieces, r.tokens_per_piece, r.extra, t0);
    EXPECT_EQ(meter.tokens(), r.tokens) << r.what;
    ASSERT_TRUE(meter.rate()) << r.what;
    EXPECT_NEAR(*meter.rate(), r.rate, r.rate * 0.01) << r.what;
  }
  // The 12 s run from t0, not from the last event at 1.0 s, and 11.49 is shown with one decimal.
  const std::string line = metered(10, 3, rows[2].extra, t0).line(t0 + std::chrono::seconds(12));
  EXPECT_EQ(line, "[YanlanAPI] 生成中：已生成 30 个词元，11.5 词元/秒，已用 12s");
}

TEST(ProgressMeter, NoRateBeforeAFewTokens) {
  const clock::time_point t0 = clock::now();
  // One token a moment after the first event: there was a line of 8264462.8
  // tokens per second once.
  const progress_meter meter = metered(1, 1, "", t0);
  // A single event leaves no span between first and last to divide by, so the line leaves the rate
  // out.
  EXPECT_FALSE(meter.rate());
  EXPECT_EQ(meter.line(t0 + std::chrono::seconds(10)), "[YanlanAPI] 生成中：已生成 1 个词元，已用 10s");

  progress_meter reading(t0);
  reading.note(completion_event_reader::read(
                   "data: {\"content\": \"\", \"prompt_progress\": {\"total\": 900, \"processed\": 512}}\n\n"),
               t0);
  EXPECT_EQ(reading.line(t0 + std::chrono::seconds(10)),
            "[YanlanAPI] 生成中：正在读取提示 512/900 个词元，已用 10s");
  EXPECT_EQ(progress_meter(t0).line(t0 + std::chrono::seconds(10)),
            "[YanlanAPI] 生成中：等待引擎的第一个词元，已用 10s");
}

// Tokens the engine holds back until a character is whole come in events
// without text: they count all the same.
TEST(ProgressMeter, TokensWithoutTextCount) {
  const clock::time_point t0 = clock::now();
  progress_meter meter(t0);
  for (int i = 1; i <= 6; ++i) {
    // Odd events carry no text, so counting pieces would give 3 where the engine says 6. The rate
    // is (6 - 1) tokens over the 0.5 s between the first and the last event, which is 10.
    const std::string content = i % 2 == 0 ? "字" : "";
    meter.note(completion_event_reader::read("data: {\"content\": \"" + content +
                                             "\", \"tokens_predicted\": " + std::to_string(i) + "}\n\n"),
               t0 + std::chrono::milliseconds(100 * i));
  }
  EXPECT_EQ(meter.tokens(), 6);
  ASSERT_TRUE(meter.rate());
  EXPECT_NEAR(*meter.rate(), 10.0, 0.1);
}

}  // namespace
}  // namespace scriv::inference
