/*
 * Turns each block of a streamed reply into a typed event and adds such events up into token
 * counts, a rate and a progress line. `read` judges a block by its own JSON and keeps no state.
 * `note` takes an event with its arrival time and is what moves the meter; `rate` and `line`
 * merely read what it gathered, so an event not handed to `note` is missing from both.
 */
#include "inference/completion_stream.h"

#include <algorithm>
#include <cstdio>

#include "text/chars.h"
#include "text/utf8.h"

namespace scriv::inference {

namespace {

using text::json;

std::optional<double> number_at(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<double> timing(const json& event, const char* key) {
  auto timings = event.find("timings");
  if (timings == event.end() || !timings->is_object()) return std::nullopt;
  return number_at(*timings, key);
}

double seconds(progress_meter::clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

completion_event completion_event_reader::read(std::string_view block) {
  completion_event e;
  const std::u32string ev = text::strip(text::from_utf8(block));
  if (!text::starts_with(ev, U"data: ")) return e;
  std::optional<json> parsed = text::parse_json(text::to_utf8(std::u32string_view(ev).substr(6)));
  if (!parsed) return e;
  if (!parsed->is_object()) {
    e.what = completion_event::kind::malformed;
    return e;
  }
  auto stop = parsed->find("stop");
  auto content = parsed->find("content");
  // Tested before the content: a last event that also carries text is a stop, and that text stays
  // in `data` while `piece` is empty.
  if (stop != parsed->end() && stop->is_boolean() && stop->get<bool>()) {
    e.what = completion_event::kind::stop;
  } else if (content == parsed->end() || !text::is_truthy(*content)) {
    e.what = completion_event::kind::progress;
  } else if (!content->is_string()) {
    e.what = completion_event::kind::malformed;
    return e;
  } else {
    e.what = completion_event::kind::piece;
    e.piece = text::from_utf8(content->get<std::string>());
  }
  e.data = std::move(*parsed);
  return e;
}

void progress_meter::note(const completion_event& e, clock::time_point now) {
  // Events of kind `other` and `malformed` carry no object in `data`, so they leave the meter as
  // it was.
  if (!e.data.is_object()) return;
  if (auto progress = e.data.find("prompt_progress"); progress != e.data.end() && progress->is_object()) {
    prompt_done_ = static_cast<long long>(number_at(*progress, "processed").value_or(-1));
    prompt_total_ = static_cast<long long>(number_at(*progress, "total").value_or(-1));
  }
  if (e.what == completion_event::kind::piece) ++pieces_;
  std::optional<double> counted = timing(e.data, "predicted_n");
  if (!counted) counted = number_at(e.data, "tokens_predicted");
  long long now_tokens = tokens_;
  if (counted) {
    // The maximum keeps the count from falling when the sources mix: after an engine count of 7, a
    // sixth piece without a count gives max(7, 6) = 7.
    now_tokens = std::max(now_tokens, static_cast<long long>(*counted));
  } else if (e.what == completion_event::kind::piece) {
    now_tokens = std::max(now_tokens, pieces_);
  }
  if (const std::optional<double> r = timing(e.data, "predicted_per_second"); r && *r > 0)
    engine_rate_ = *r;
  // The times move only when the count grows, so reports of the prompt's reading do not stretch
  // the span the rate is taken over.
  if (now_tokens > tokens_) {
    if (!first_at_) {
      first_at_ = now;
      tokens_at_first_ = now_tokens;
    }
    last_at_ = now;
    tokens_ = now_tokens;
  }
}

std::optional<double> progress_meter::rate() const {
  // The threshold holds for the engine's own rate too.
  if (tokens_ < MIN_TOKENS_FOR_RATE) return std::nullopt;
  if (engine_rate_) return engine_rate_;
  if (!first_at_ || !last_at_ || tokens_ <= tokens_at_first_) return std::nullopt;
  const double s = seconds(*last_at_ - *first_at_);
  if (s <= 0) return std::nullopt;
  // The tokens of the first counted event came before the span began, so they are taken off: 3 at
  // first and 23 two seconds later give (23 - 3) / 2 = 10.
  return static_cast<double>(tokens_ - tokens_at_first_) / s;
}

std::string progress_meter::line(clock::time_point now) const {
  char buf[200];
  const double waited = seconds(now - began_);
  if (tokens_ > 0) {
    if (const std::optional<double> r = rate()) {
      std::snprintf(buf, sizeof buf, "[YanlanAPI] 生成中：已生成 %lld 个词元，%.1f 词元/秒，已用 %.0fs",
                    tokens_, *r, waited);
    } else {
      std::snprintf(buf, sizeof buf, "[YanlanAPI] 生成中：已生成 %lld 个词元，已用 %.0fs", tokens_, waited);
    }
  } else if (prompt_total_ > 0) {
    std::snprintf(buf, sizeof buf, "[YanlanAPI] 生成中：正在读取提示 %lld/%lld 个词元，已用 %.0fs",
                  prompt_done_, prompt_total_, waited);
  } else {
    std::snprintf(buf, sizeof buf, "[YanlanAPI] 生成中：等待引擎的第一个词元，已用 %.0fs", waited);
  }
  return buf;
}

}  // namespace scriv::inference
