// The per-paragraph stream's producer: the polling loop with first-sentence
// streaming and keep-alive comments, the end of the stream with its waits
// for reviews and its flush, and the closing review or the reviews' word.
#include "service/stream_per_paragraph.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "service/stream_channel.h"
#include "service/stream_state.h"

namespace scriv::service {

namespace {

using paragraph_stream::stream_clock;
using paragraph_stream::stream_state;
using paragraph_stream::stream_teardown;
using paragraph_stream::unit_kind;
using paragraph_stream::unit_message;

// Each part of the producer below is a producer of its own, which the
// stream runs to its end, sending what it yields as it yields it; a part
// that saw the client go sets `client_seen_gone`, and the stream then sends
// nothing more.

// The polling loop, until every unit has ended or the stream is cancelled;
// a stretch with nothing to send gets a keep-alive.
event_generator polling_loop(stream_state& st) {
  auto last_sent = stream_clock::now();
  while (st.completed < st.units.size()) {
    if (st.check_cancel()) {
      // A client that went away gets nothing more, not even the end marker.
      if (st.channel->client_left()) {
        st.client_seen_gone = true;
        co_return;
      }
      st.cancel_work();
      co_return;
    }
    bool progressed = false;
    const std::uint64_t seen = st.channel->puts();
    const std::vector<std::size_t> visit(st.pending.begin(), st.pending.end());
    for (std::size_t j : visit) {
      std::optional<unit_message> msg = st.channel->take(j);
      if (!msg) continue;
      progressed = true;
      const std::size_t pi = st.units[j].para;
      if (msg->kind == unit_kind::piece) {
        for (auto& ev : st.stream_piece(pi, msg->payload)) {
          last_sent = stream_clock::now();
          co_yield std::move(ev);
        }
        continue;
      }
      if (msg->kind == unit_kind::cancelled) {
        st.unit_withdrawn(j);
        continue;
      }
      st.unit_finished(j, *msg);
      std::optional<stream_state::completion> done = st.paragraph_test(pi);
      if (!done) continue;
      if (done->event) {
        last_sent = stream_clock::now();
        co_yield std::move(*done->event);
      }
      if (!done->text.empty()) st.finish(pi, done->text);
      for (auto& ev : st.release_updates()) {
        last_sent = stream_clock::now();
        co_yield std::move(ev);
      }
    }
    st.harvest();
    for (auto& ev : st.release_updates()) {
      last_sent = stream_clock::now();
      co_yield std::move(ev);
    }
    if (stream_clock::now() - last_sent >= st.s->keep_alive_every) {
      last_sent = stream_clock::now();
      co_yield KEEP_ALIVE;
    }
    if (!progressed) st.channel->pause(seen, st.s->idle_pause);
  }
}

// The waits for the reviews still out, under one deadline, then the
// updates they release. The waits send a keep-alive between slices, as the
// polling loop does, and end the work when the client has gone.
event_generator review_waits(stream_state& st) {
  st.wait_for_generation();
  const auto review_deadline = stream_clock::now() + st.s->review_deadline;
  for (auto& [pi, h] : st.review_futures) {
    while (!st.waited(h, review_deadline)) {
      if (st.client_went()) {
        st.client_seen_gone = true;
        co_return;
      }
      co_yield KEEP_ALIVE;
    }
    st.took_review(pi, h, review_deadline);
  }
  st.review_futures.clear();
  for (auto& ev : st.release_updates()) co_yield std::move(ev);
}

// The end flush: a done event for every paragraph from the release
// position on, in paragraph order.
event_generator end_flush(stream_state& st) {
  const auto flush_deadline = stream_clock::now() + st.s->review_deadline;
  for (std::size_t pi = st.next_done; pi < st.total; ++pi) {
    if (st.kept_source(pi)) {
      // Says that it kept its source and why, not merely an empty text.
      if (std::optional<std::string> kept = st.kept_flush_event(pi)) co_yield std::move(*kept);
      continue;
    }
    std::optional<std::u32string> flushed = st.flush_begin(pi);
    if (!flushed) {
      while (!st.waited(*st.flush_review, flush_deadline)) {
        if (st.client_went()) {
          st.client_seen_gone = true;
          co_return;
        }
        co_yield KEEP_ALIVE;
      }
      flushed = st.flush_end(pi, flush_deadline);
    }
    std::string done = st.flushed_event(pi, std::move(*flushed));
    co_yield std::move(done);
  }
}

// A low-end stream's closing review of the whole article, or else the
// page's word on the paragraphs' reviews: how many ran, changed nothing or
// failed, and why.
event_generator closing_word(stream_state& st) {
  if (!st.check_cancel() && st.is_low && !st.opt.skip_review) {
    st.closing_begin();
    if (st.closing_call) {
      while (!st.waited(*st.closing_call, stream_clock::time_point::max())) {
        if (st.client_went()) {
          st.client_seen_gone = true;
          co_return;
        }
        co_yield KEEP_ALIVE;
      }
    }
    std::optional<std::string> final_event = st.closing_end();
    if (final_event) co_yield std::move(*final_event);
    else if (st.review_sum.asked > 0) co_yield st.closing_event(review_payload(st.review_sum));
  } else if (!st.check_cancel() && st.reviewing() && !st.is_low && st.review_sum.asked > 0) {
    std::string word = st.closing_event(review_payload(st.review_sum));
    co_yield std::move(word);
  }
}

}  // namespace

event_generator per_paragraph_stream(rewrite_options options,
                                     std::shared_ptr<const per_paragraph_stream_steps> steps,
                                     std::function<bool()> client_gone) {
  stream_state st(std::move(options), std::move(steps), std::move(client_gone));
  st.paras = st.s->split_paragraphs(st.opt.content);
  st.total = st.paras.size();
  if (st.total == 0) {
    co_yield END_MARKER;
    co_return;
  }
  st.set_up();
  // At once: the client knows the work has begun long before the first
  // sentence of a slow engine arrives.
  co_yield format_event(start_payload(int(st.total)));

  stream_teardown teardown(st);
  try {
    st.start_first_window();
    for (event_generator part = polling_loop(st); std::optional<std::string> ev = part.next();)
      co_yield std::move(*ev);
    if (st.client_seen_gone) co_return;

    // The end of the stream. Without engine text it ends as a whole-article
    // stream without an engine does: one error event naming the engine's
    // state, no done event and no closing review built from sources.
    if (!st.check_cancel() && st.no_rewrite()) {
      // Built before the yield: a temporary of a conditional expression in a
      // co_yield is destroyed twice by this compiler.
      std::string event = st.no_rewrite_event();
      co_yield std::move(event);
      co_yield END_MARKER;
      teardown.ended();
      co_return;
    }
    if (st.channel->client_left()) co_return;
    if (!st.check_cancel()) {
      for (event_generator part = review_waits(st); std::optional<std::string> ev = part.next();)
        co_yield std::move(*ev);
      if (st.client_seen_gone) co_return;
      for (event_generator part = end_flush(st); std::optional<std::string> ev = part.next();)
        co_yield std::move(*ev);
      if (st.client_seen_gone) co_return;
    }
    for (event_generator part = closing_word(st); std::optional<std::string> ev = part.next();)
      co_yield std::move(*ev);
    if (st.client_seen_gone) co_return;
  } catch (...) {
    teardown.failed();
    throw;
  }
  co_yield END_MARKER;
  teardown.ended();
}

}  // namespace scriv::service
