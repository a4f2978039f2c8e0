// Internal to src/inference.
// Reading a streamed completion: `completion_event_reader` cuts the reply
// body into its events and says what each one means, and `progress_meter`
// counts how far a long generation has come by the engine's own figures and
// words the progress line. Neither does any I/O; each object belongs to one
// completion on one thread. Nothing here throws (std::bad_alloc aside).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "text/json.h"

namespace scriv::inference {

// One event of the stream, as far as it matters.
struct completion_event {
  enum class kind {
    other,       // no "data: " event, JSON that cannot be read, or nothing to take from it
    malformed,   // a "data: " event whose JSON is no object, or whose content is no text
    piece,       // generated text in `piece`
    progress,    // no text: a report of the prompt's reading, or of tokens that make no character yet
    stop,        // the last event: the answer is whole
  };
  kind what = kind::other;
  std::u32string piece;
  text::json data;  // the event's JSON object (piece, progress, stop)
};

// Cuts a reply body into events (blocks ended by an empty line, "\n\n") and
// reads each one once it is complete, so a character split across two reads
// arrives whole and an invalid byte becomes U+FFFD.
class completion_event_reader {
 public:
  // Appends `chunk` and calls `on_event` for every event it completes, in
  // order; stops, returning false, as soon as `on_event` returns false.
  template <class F>
  bool feed(std::string_view chunk, F&& on_event) {
    for (char b : chunk) {
      buffer_ += b;
      const std::size_t n = buffer_.size();
      if (n >= 2 && buffer_[n - 1] == '\n' && buffer_[n - 2] == '\n') {
        completion_event e = read(buffer_);
        buffer_.clear();
        if (!on_event(std::move(e))) return false;
      }
    }
    return true;
  }

  // What one complete event block says.
  static completion_event read(std::string_view block);

 private:
  std::string buffer_;
};

// How far one generation has come, counted by the engine: tokens by its
// `timings.predicted_n`, else its `tokens_predicted`, else one per piece
// (a piece the engine holds back until a character is whole still counts
// when the engine counts it); the rate by its `timings.predicted_per_second`,
// else by the tokens between the first and the latest token over the time
// between them. A rate is given only once a few tokens have come.
class progress_meter {
 public:
  using clock = std::chrono::steady_clock;
  // Tokens before a rate means anything.
  static constexpr long long MIN_TOKENS_FOR_RATE = 4;

  explicit progress_meter(clock::time_point began) : began_(began) {}

  // An event of the stream arrived at `now` (pieces and progress reports).
  void note(const completion_event& e, clock::time_point now);

  long long tokens() const { return tokens_; }
  // Tokens per second, or no value while too few tokens have come.
  std::optional<double> rate() const;

  // The progress line at `now`: "[YanlanAPI] 生成中：已生成 N 个词元，R 词元/秒，已用 Ts"
  // (without the rate while there is none), the prompt's reading while no
  // token has come, else the wait for the first token.
  std::string line(clock::time_point now) const;

 private:
  clock::time_point began_;
  long long tokens_ = 0;
  long long pieces_ = 0;
  std::optional<double> engine_rate_;
  // The first token and the latest, for a rate of our own.
  std::optional<clock::time_point> first_at_, last_at_;
  long long tokens_at_first_ = 0;
  long long prompt_done_ = -1, prompt_total_ = -1;
};

}  // namespace scriv::inference
