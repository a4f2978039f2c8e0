// The per-paragraph stream's state: set-up, sentence streaming, each unit's
// end and its paragraph's done event, finishing with review jobs and the
// release of their texts, the end flush, the closing review and the
// stream's teardown.
#include "service/stream_state.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "article/whole_article.h"
#include "platform/settings.h"
#include "postprocess/postprocess.h"
#include "service/console_line.h"
#include "service/kept_paragraphs.h"
#include "service/service_state.h"
#include "service/stream_worker.h"
#include "text/chars.h"
#include "text/vocab.h"

namespace scriv::service::paragraph_stream {

namespace {

using text::SENTENCE_ENDS;
constexpr std::size_t MIN_ANSWER_LENGTH = 20;  // a closing review must be longer
constexpr double MERGE_MARGIN = 0.15;
constexpr std::u32string_view ARTICLE_SEPARATOR = U"\n\n";

// The closing review's answer (the whole article's, or one paragraph's),
// cleaned under the guard of its source.
std::u32string closing_answer_text(const per_paragraph_stream_steps& s, const facts::fact_guard& guard,
                                   const std::u32string& answer) {
  const stream_rows rows(s);
  const facts::text_step answer_steps[] = {rows.echo_blocks, rows.punctuation, rows.numerals, rows.punct_overlap};
  return facts::run_steps(guard, answer, answer_steps);
}

}  // namespace

stream_state::stream_state(rewrite_options options, std::shared_ptr<const per_paragraph_stream_steps> steps,
                           std::function<bool()> client_gone)
    : opt(std::move(options)), s(std::move(steps)), client_gone(std::move(client_gone)) {}

void stream_state::set_up() {
  const per_paragraph_stream_steps& st = *s;
  global_terms = std::make_shared<const text_list>(st.extract_global_terms(paras));
  guards = std::make_shared<const source_guards>(paras, st.undo_sink);
  for (std::size_t pi = 0; pi < total; ++pi) {
    for (auto& piece : st.split_dense(paras[pi]))
      units.push_back({pi, std::move(piece.text), std::move(piece.separator)});
  }
  window = platform::setting("SERIAL") == "1" ? 1 : (st.gpu_usable() ? 4 : 1);
  channel = std::make_shared<unit_channel>(units.size(), opt.rid, client_gone);
  pool = std::make_unique<platform::job_pool>(window);
  review_pool = std::make_unique<platform::job_pool>(std::min<std::size_t>(2, std::max<std::size_t>(1, total)));
  is_low = st.is_low_end();
}

void stream_state::start_first_window() {
  for (std::size_t j = 0; j < std::min(window, units.size()); ++j) submit(j);
  for (std::size_t j = 0; j < units.size(); ++j) para_units[units[j].para].push_back(j);
  for (std::size_t j = 0; j < units.size(); ++j) pending.insert(j);
}

void stream_state::submit(std::size_t j) {
  worker_input in;
  in.channel = channel;
  in.steps = s;
  in.global_terms = global_terms;
  in.j = j;
  in.text = units[j].text;
  in.guards = guards;
  if (units[j].text == paras[units[j].para]) in.paragraph = units[j].para;
  in.level = opt.level;
  in.strict = opt.strict;
  futures.emplace_back(j, pool->submit([in = std::move(in)] { worker(in); }));
}

void stream_state::withdraw_generation() {
  for (auto& [j, h] : futures) h.withdraw();
}

void stream_state::withdraw_reviews() {
  for (auto& [pi, h] : review_futures) h.withdraw();
  if (flush_review) flush_review->withdraw();
  if (closing_call) closing_call->withdraw();
}

void stream_state::cancel_work() {
  channel->set_cancel();
  withdraw_generation();
  withdraw_reviews();
}

std::vector<std::string> stream_state::stream_piece(std::size_t pi, const std::u32string& c) {
  std::vector<std::string> out;
  if (c.empty() || check_cancel()) return out;
  if (stream_started.count(pi)) {
    out.push_back(format_event(stream_payload(int(pi), int(total), c)));
    return out;
  }
  std::u32string& sbuf = stream_buf[pi];
  // What the buffer held before holds no sentence end (it is only kept
  // up to one): only the new piece is looked through, or a paragraph
  // without a sentence end would be read once per piece.
  const std::size_t held = sbuf.size();
  sbuf += c;
  const std::size_t fresh = std::u32string_view(sbuf).substr(held).find_last_of(SENTENCE_ENDS);
  if (fresh == std::u32string::npos) return out;
  const std::size_t last = held + fresh;
  const std::u32string sent = text::strip(std::u32string_view(sbuf).substr(0, last + 1));
  std::u32string remain = sbuf.substr(last + 1);
  if (!sent.empty() && !s->is_echo_sentence(sent) && !s->is_echo_sentence_strong(sent)) {
    stream_started.insert(pi);
    out.push_back(format_event(stream_payload(int(pi), int(total), sent)));
    // What followed the sentence end in the same piece is text of the
    // paragraph too: without it the client's text would miss it.
    if (!remain.empty()) out.push_back(format_event(stream_payload(int(pi), int(total), remain)));
    sbuf.clear();
  } else {
    sbuf = std::move(remain);
  }
  return out;
}

void stream_state::unit_finished(std::size_t j, const unit_message& msg) {
  const rewrite_unit& u = units[j];
  if (msg.needed_engine) needed_engine.insert(j);
  const bool no_engine_text = msg.needed_engine && !msg.engine_text;
  if (no_engine_text) {
    without_engine_text.insert(j);
    std::string& why = kept_reason[u.para];
    if (msg.garbage) why = msg.omitted.empty() ? std::string(NO_REWRITE_REASON) : omission_reason(msg.omitted);
    else if (msg.cut_off) why = "推理引擎的回答中途断开，保留原文";
    else if (why.empty()) why = "推理引擎没有返回这一段的改写，保留原文";
    if (!msg.garbage) print_line("[stream] 第" + std::to_string(u.para + 1) + "段" + why);
  }
  if (msg.garbage) {
    const bool lost = article::holds_numbers(u.text);
    if (msg.omitted.empty()) {
      print_line(kept_source_line(u.para, lost));
      garbage_units.insert(j);
      garbage_numbers_lost = garbage_numbers_lost || lost;
    } else {
      print_line(omission_line(u.para, msg.omitted));
      omitted_units.insert(j);
    }
  }
  // A failed unit contributes its source piece: the failure's text must
  // never become article text. So does a unit the engine gave nothing.
  const std::u32string& text = msg.kind == unit_kind::done && !no_engine_text ? msg.payload : u.text;
  seg_parts[u.para].push_back({j, {text, u.separator}});
  ++completed;
  pending.erase(j);
  if (j + window < units.size()) submit(j + window);
}

void stream_state::unit_withdrawn(std::size_t j) {
  ++completed;
  pending.erase(j);
}

std::u32string stream_state::rebuild_joined(std::size_t pi) {
  auto parts = seg_parts[pi];
  std::sort(parts.begin(), parts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<sub_result> pairs;
  for (auto& [j, part] : parts) pairs.push_back(part);
  return s->join_subs(pairs);
}

std::optional<stream_state::completion> stream_state::paragraph_test(std::size_t pi) {
  if (check_cancel()) return std::nullopt;
  for (std::size_t j : para_units[pi])
    if (pending.count(j)) return std::nullopt;
  completion c;
  // A paragraph the engine gave nothing keeps its source: no done text,
  // no finishing, no review. The page is told at once, and why: a writer
  // waits minutes on a slow engine. A stream that ends without any engine
  // text still ends with its one error event.
  if (kept_source(pi)) {
    if (!done_sent.count(pi)) {
      c.event = format_event(kept_payload(int(pi), int(total), paras[pi], kept_reason[pi]));
      kept_told.insert(pi);
      done_sent.insert(pi);
      while (done_sent.count(next_done)) ++next_done;
    }
    return c;
  }
  std::u32string done_text;
  if (passed_through(pi)) {
    // Never sent to the engine: the writer's text, character for
    // character; no step cleans it.
    c.text = paras[pi];
    done_text = paras[pi];
  } else {
    const facts::fact_guard& guard = guards->of(pi);
    c.text = s->clean_english(rebuild_joined(pi), guard, *global_terms);
    const stream_rows rows(*s);
    const facts::text_step done_steps[] = {rows.echoed_rules, rows.percent, rows.punct_overlap};
    done_text = facts::run_steps(guard, c.text, done_steps);
    done_text = one_opener(pi, std::move(done_text));
  }
  if (!c.text.empty() && !done_sent.count(pi)) {
    text::json payload = done_payload(int(pi), int(total), paras[pi], done_text);
    if (passed_through(pi)) payload["passed"] = passed_reason(paras[pi]);
    c.event = format_event(payload);
    client_text[pi] = done_text;
    sent_text[pi] = std::move(done_text);
    done_sent.insert(pi);
    while (done_sent.count(next_done)) ++next_done;
  }
  return c;
}

void stream_state::finish(std::size_t pi, const std::u32string& cleaned) {
  const per_paragraph_stream_steps& st = *s;
  if (passed_through(pi)) {
    // The writer's own line: no step after the engine touches it.
    if (is_low) low_deai[pi] = paras[pi];
    return;
  }
  if (is_low) {
    const facts::fact_guard& guard = guards->of(pi);
    std::u32string text = cleaned;
    // The small model pads: its text is cut back first.
    if (st.is_qwen_model()) text = facts::run_step(guard, std::move(text), stream_rows(st).compress);
    text = finished_text(st, guard, std::move(text));
    done_parts[pi] = text;
    low_deai[pi] = std::move(text);
  } else if (reviewing()) {
    ++review_sum.asked;
    review_futures.emplace_back(
        pi, review_pool->submit([steps = s, ch = channel, stall = review_stall, g = guards, pi, t = cleaned] {
          return review_job(*steps, *ch, stall, g->of(pi), t);
        }));
  }
}

std::u32string stream_state::one_opener(std::size_t pi, std::u32string text) {
  // Its later text (an update after the done event) keeps it too.
  if (opener_at == pi) return text;
  const bool seen = opener_seen.load();
  std::u32string out = postprocess::keep_one_stock_opener(text, paras[pi], opener_seen);
  if (!seen && opener_seen.load()) opener_at = pi;
  return out;
}

void stream_state::take_review(std::size_t pi, const platform::job_handle<review::review_outcome>& h) {
  try {
    review::review_outcome result = h.get();
    const auto sent = sent_text.find(pi);
    // Unchanged: the client keeps its done text, now marked reviewed.
    if (result.answered && !result.changed && sent != sent_text.end()) result.text = sent->second;
    result.changed = result.changed && (sent == sent_text.end() || result.text != sent->second);
    count_review(result);
    if (result.text.empty() || result.held) return;
    if (result.answered) reviewed.insert(pi);
    done_parts[pi] = result.text;
    low_deai[pi] = std::move(result.text);
  } catch (...) {
    // A failed review leaves the done text standing.
    review_failed(U"审校失败");
  }
}

void stream_state::review_failed(const std::u32string& why) { review_sum.count(false, false, why); }

void stream_state::count_review(const review::review_outcome& r) {
  // A line held back from review was never asked about.
  if (r.held) {
    --review_sum.asked;
    return;
  }
  // Nothing configured: skipped, which is no failure.
  if (r.unconfigured) {
    review_sum.skipped = true;
    return;
  }
  review_sum.count(r.answered, r.changed, r.failure);
}

void stream_state::harvest() {
  for (auto it = review_futures.begin(); it != review_futures.end();) {
    if (!it->second.done()) {
      ++it;
      continue;
    }
    take_review(it->first, it->second);
    it = review_futures.erase(it);
  }
}

std::vector<std::string> stream_state::release_updates() {
  std::vector<std::string> out;
  for (auto it = done_parts.begin(); it != done_parts.end() && it->first < next_done;) {
    std::u32string text = one_opener(it->first, it->second);
    out.push_back(format_event(update_payload(int(it->first), int(total), text, reviewed.count(it->first) > 0)));
    client_text[it->first] = std::move(text);
    it = done_parts.erase(it);
  }
  return out;
}

void stream_state::wait_for_generation() {
  const auto gen_deadline = stream_clock::now() + s->generation_wait;
  for (auto& [j, h] : futures) {
    if (!h.wait_until(gen_deadline))
      throw std::runtime_error("a generation job did not end in time");
    h.get();
  }
}

void stream_state::took_review(std::size_t pi, platform::job_handle<review::review_outcome>& h,
                               stream_clock::time_point review_deadline) {
  if (h.wait_until(review_deadline)) {
    take_review(pi, h);
  } else {
    review_failed(std::u32string(REVIEW_LATE));
    h.withdraw();  // late: one still queued never runs
  }
}

std::string stream_state::closing_event(text::json payload) {
  std::vector<kept_paragraph> kept, passed;
  for (std::size_t i = 0; i < total; ++i) {
    if (kept_source(i)) kept.push_back({i, kept_reason[i]});
    else if (passed_through(i)) passed.push_back({i, passed_reason(paras[i])});
  }
  put_marks(payload, kept, passed);
  return format_event(payload);
}

bool stream_state::kept_source(std::size_t pi) const {
  bool needed = false;
  for (std::size_t j : para_units.at(pi)) {
    if (!needed_engine.count(j)) continue;
    needed = true;
    if (!without_engine_text.count(j)) return false;
  }
  return needed;
}

bool stream_state::passed_through(std::size_t pi) const {
  for (std::size_t j : para_units.at(pi))
    if (needed_engine.count(j)) return false;
  return true;
}

bool stream_state::some_engine_text() const {
  return needed_engine.size() > without_engine_text.size() || !omitted_units.empty();
}

bool stream_state::no_rewrite() const {
  // A paragraph whose answer left out sentences kept its source, but the
  // engine did rewrite it: no failure of the article.
  if (some_engine_text()) return false;
  return !needed_engine.empty() || (s->engine_answers && !s->engine_answers());
}

std::string stream_state::no_rewrite_event() const {
  std::string state;
  if (!garbage_units.empty())
    state = no_rewrite_message(garbage_numbers_lost);
  else if (s->engine_state)
    state = s->engine_state();
  return format_event(error_payload(state));
}

std::optional<std::u32string> stream_state::flush_begin(std::size_t pi) {
  if (kept_source(pi)) return one_opener(pi, U"");
  if (passed_through(pi)) return one_opener(pi, paras[pi]);
  if (auto it = done_parts.find(pi); it != done_parts.end()) {
    std::u32string text = std::move(it->second);
    done_parts.erase(it);
    return one_opener(pi, std::move(text));
  }
  // A review that did not come in time keeps the text the client holds.
  if (auto it = sent_text.find(pi); it != sent_text.end() && !is_low && reviewing())
    return one_opener(pi, it->second);
  const per_paragraph_stream_steps& st = *s;
  flush_pending = st.clean_english(rebuild_joined(pi), guards->of(pi), *global_terms);
  if (!flush_pending.empty() && !is_low && reviewing() && !passed_through(pi)) {
    ++review_sum.asked;
    flush_review = review_pool->submit([steps = s, ch = channel, stall = review_stall, g = guards, pi,
                                        t = flush_pending] {
      const inference::request_scope scope(ch->scope());
      return stall.run([&] { return steps->apply_review(g->of(pi), t); });
    });
    return std::nullopt;
  }
  return flush_end(pi, stream_clock::now());
}

std::u32string stream_state::flush_end(std::size_t pi, const stream_clock::time_point& review_deadline) {
  const per_paragraph_stream_steps& st = *s;
  std::u32string text = std::move(flush_pending);
  if (flush_review) {
    platform::job_handle<review::review_outcome> h = std::move(*flush_review);
    flush_review.reset();
    if (h.wait_until(review_deadline)) {
      try {
        review::review_outcome r = h.get();
        count_review(r);
        if (!r.text.empty()) {
          text = std::move(r.text);
          if (r.answered) reviewed.insert(pi);
        }
      } catch (...) {
        // A failed review keeps the cleaned text.
        review_failed(U"审校失败");
      }
    } else {
      review_failed(std::u32string(REVIEW_LATE));
      h.withdraw();  // late: one still queued never runs
    }
  }
  if (!text.empty()) text = finished_text(st, guards->of(pi), std::move(text));
  return one_opener(pi, std::move(text));
}

std::string stream_state::flushed_event(std::size_t pi, std::u32string text) {
  text::json payload = done_payload(int(pi), int(total), paras[pi], text, reviewed.count(pi) > 0);
  if (passed_through(pi)) payload["passed"] = passed_reason(paras[pi]);
  std::string done = format_event(payload);
  client_text[pi] = std::move(text);
  return done;
}

std::optional<std::string> stream_state::kept_flush_event(std::size_t pi) {
  if (kept_told.count(pi)) return std::nullopt;
  return format_event(kept_payload(int(pi), int(total), paras[pi], kept_reason[pi]));
}

void stream_state::closing_begin() {
  review_sum = {};
  closing_call.reset();
  try {
    std::u32string deai_full, orig_full;
    std::vector<bool> held(total, false);
    for (std::size_t i = 0; i < total; ++i) {
      if (i) {
        deai_full += ARTICLE_SEPARATOR;
        orig_full += ARTICLE_SEPARATOR;
      }
      auto it = low_deai.find(i);
      deai_full += it != low_deai.end() ? it->second : paras[i];
      orig_full += paras[i];
      held[i] = kept_source(i) || passed_through(i);
    }
    const review::review_selection sel = review::select_for_review(orig_full, deai_full, held);
    if (sel.sent.empty()) return;  // nothing a reviewer may touch: no word on it
    review_sum.asked = 1;
    // Inside the stream's one review wait: a reviewer that stalled on a
    // paragraph is not asked the article, and one that stalls here costs
    // one wait, not one per attempt.
    const std::u32string key = value_or_throw(claude_key(opt)), url = value_or_throw(claude_url(opt));
    closing_call = review_pool->submit(
        [steps = s, ch = channel, stall = review_stall, source = sel.source, text = sel.text, key, url] {
          const inference::request_scope scope(ch->scope());
          return stall.run_answer([&] { return steps->review_via_claude(source, text, key, url); });
        });
    closing_sel = sel;
    closing_orig = std::move(orig_full);
  } catch (...) {
    review_failed(U"审校失败");
  }
}

std::optional<std::string> stream_state::closing_end() {
  if (!closing_call) return std::nullopt;
  try {
    const review::review_answer reply = closing_call->get();
    closing_call.reset();
    if (reply.unconfigured) {
      review_sum.skipped = true;
      return std::nullopt;
    }
    const std::optional<std::u32string>& fixed = reply.text;
    if (!fixed || text::strip(*fixed).size() <= MIN_ANSWER_LENGTH) {
      review_failed(fixed ? U"审校的回答过短，没有采用" : reply.failure);
      return std::nullopt;
    }
    const review::merged_review merged = review::merge_review(closing_sel, *fixed);
    // Nothing held back and the answer's paragraphs do not pair with the
    // article's: the answer stands whole.
    if (merged.paragraphs && merged.paragraphs->size() != total) return closing_whole_answer(*fixed);
    if (!merged.paragraphs) {
      review_failed(merged.failure.empty() ? std::u32string(U"审校结果的段落数与送审的段落数不一致") : merged.failure);
      return std::nullopt;
    }
    return closing_merged(merged);
  } catch (...) {
    review_failed(U"审校失败");
    return std::nullopt;  // no final event; the end marker follows
  }
}

std::string stream_state::closing_whole_answer(const std::u32string& fixed) {
  // An article of one paragraph is that paragraph, read already.
  std::optional<facts::fact_guard> article_read;
  const facts::fact_guard& guard = total == 1 ? guards->of(0) : article_read.emplace(closing_orig, s->undo_sink);
  const std::u32string answer = closing_answer_text(*s, guard, fixed);
  std::vector<int> answered;
  for (std::size_t i = 0; i < s->split_paragraphs(answer).size(); ++i) answered.push_back(int(i));
  review_sum.reviewed = 1;
  review_sum.changed = 1;
  return closing_event(final_payload(answer, review_sum, answered));
}

std::string stream_state::closing_merged(const review::merged_review& merged) {
  const per_paragraph_stream_steps& st = *s;
  std::u32string result;
  std::vector<int> answered;
  bool changed = false;
  std::atomic<bool> merged_opener{false};
  for (std::size_t i = 0; i < total; ++i) {
    auto held_text = client_text.find(i);
    std::u32string kept = held_text != client_text.end() ? held_text->second : paras[i];
    if (passed_through(i) || kept_source(i)) kept = paras[i];  // the writer's line, as written
    if (merged.corrected[i]) {
      std::u32string f = closing_answer_text(st, guards->of(i), (*merged.paragraphs)[i]);
      auto it = low_deai.find(i);
      const std::u32string d = it != low_deai.end() ? text::strip(it->second) : U"";
      // A correction that brings the paragraph much closer to its source
      // is no correction: the paragraph keeps its text.
      const bool keep_d = !d.empty() && st.similarity(paras[i], f) > st.similarity(paras[i], d) + MERGE_MARGIN;
      if (!keep_d) {
        f = postprocess::keep_one_stock_opener(f, paras[i], merged_opener);
        changed = changed || f != kept;
        kept = std::move(f);
        answered.push_back(int(i));
      }
    } else if (merged.answered[i]) {
      answered.push_back(int(i));
    }
    if (i) result += ARTICLE_SEPARATOR;
    result += kept;
  }
  // Paragraphs whose answer was no rewrite of them kept their text.
  if (merged.failed > 0) {
    review_sum.failed = int(merged.failed);
    review_sum.error = merged.failure;
  }
  if (answered.empty()) {
    if (merged.failed == 0) review_failed(U"审校的改动使文章更接近原文，没有采用");
    return closing_event(final_payload(result, review_sum, answered));
  }
  review_sum.reviewed = 1;
  review_sum.changed = changed ? 1 : 0;
  return closing_event(final_payload(result, review_sum, answered));
}

stream_teardown::~stream_teardown() {
  const bool abandoned = !ended_ && !failed_;
  if (abandoned) print_line("[stream] 客户端断开(GeneratorExit)，取消全部生成");
  // Nobody will read what a job that has not started would produce, and
  // a review that runs after the stream has ended costs a call for
  // nothing: the ones still queued never run, and the running ones stop
  // at their next review or engine call (the cancel flag is their stop).
  st_.cancel_work();
  st_.pool->shutdown();
  st_.review_pool->shutdown();
  if (!st_.opt.rid.empty()) cancel_discard(st_.opt.rid);
}

}  // namespace scriv::service::paragraph_stream
