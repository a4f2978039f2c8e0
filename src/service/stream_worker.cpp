// The per-paragraph stream's jobs: a unit's generation, which forwards every
// streamed piece, then its cleaning, checks and regeneration; a paragraph's
// review; and the number-lock spans an engine echoes.
#include "service/stream_worker.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "article/whole_article.h"
#include "checks/measures.h"
#include "facts/facts.h"
#include "fidelity/output_numerals.h"
#include "inference/yanlan_client.h"
#include "postprocess/cleanup.h"
#include "postprocess/postprocess.h"
#include "postprocess/punctuation.h"
#include "prompting/finishing.h"
#include "text/chars.h"
#include "text/regex.h"
#include "text/utf8.h"

namespace scriv::service {

namespace {

const text::regex& NUMBER_LOCK_SPAN_RE() {
  static const text::regex re(U"[\\[\\]【】]数字锁定[^\\n]*?(?:/数字锁定\\]|/数字锁定|$)");
  return re;
}

}  // namespace

std::u32string remove_number_lock_spans(std::u32string_view raw) {
  return NUMBER_LOCK_SPAN_RE().sub(U"", raw);
}

namespace paragraph_stream {

stream_rows::stream_rows(const per_paragraph_stream_steps& s)
    : prompt_echo{"strip_prompt_echo", [&s](std::u32string_view t, const facts::fact_guard& g) {
                    return s.strip_prompt_echo(t, g.source());
                  }},
      echoed_rules{slot_row(postprocess::strip_echoed_rules_step().name, s.strip_echoed_rules)},
      lock_spans{"remove_number_lock_spans",
                 [](std::u32string_view t, const facts::fact_guard&) { return remove_number_lock_spans(t); }},
      post_correct{slot_row(prompting::post_correct_text_step().name, s.post_correct_text)},
      finalize{slot_row(prompting::finalize_segment_step().name, s.finalize_segment)},
      percent{slot_row(postprocess::cn_percent_to_arabic_step().name, s.cn_percent_to_arabic)},
      punct_overlap{postprocess::clean_punct_overlap_step().name,
                    [&s](std::u32string_view t, const facts::fact_guard&) { return s.clean_punct_overlap(t); }},
      compress{slot_row(postprocess::compress_overlong_segment_step().name, s.compress_overlong_segment)},
      numerals{slot_row(fidelity::mix_cn_numbers_step().name, s.mix_cn_numbers)},
      echo_blocks{slot_row(postprocess::strip_echo_blocks_step().name, s.strip_echo_blocks)},
      closing{slot_row(postprocess::reduce_ai_post_process_step().name, s.reduce_ai_post_process)},
      punctuation{postprocess::clean_english_punctuation_step().name,
                  [&s](std::u32string_view t, const facts::fact_guard&) { return s.clean_english_punctuation(t); }} {}

namespace {

// What one piece of a unit came to.
struct piece_result {
  std::u32string clean;
  bool engine_text = false;
  bool cancelled = false;
  bool cut_off = false;  // the engine broke its streamed reply off
};

// Generates one piece of unit `in.j` (the whole unit, unless its prompt did
// not fit the engine's context), forwarding every streamed piece, then
// cleans, checks, if need be regenerates, and finishes it.
piece_result rewrite_piece(const worker_input& in, const std::u32string& text) {
  const per_paragraph_stream_steps& s = *in.steps;
  unit_channel& channel = *in.channel;
  const text_list& gt = *in.global_terms;
  const std::u32string prompt = s.build_prompt(text, in.strict, in.level);
  const int max_new = s.max_new_for(static_cast<std::int64_t>(text.size()), in.level);
  std::vector<std::u32string> buf;
  auto on_chunk = [&](const std::u32string& c) {
    if (channel.check_cancel()) return;
    buf.push_back(c);
    channel.put(in.j, unit_kind::piece, c);
  };
  std::u32string raw = s.generate_stream(prompt, max_new, on_chunk, s.temperature(in.level));
  if (channel.check_cancel()) return {U"", false, true};
  const bool cut_off = s.stream_cut_off && s.stream_cut_off();
  if (cut_off) {
    // A reply the engine broke off is a paragraph cut short, not a
    // rewrite: the retry loop may still give one, else the unit keeps its
    // source and the stream says why.
    raw.clear();
  } else if (raw.empty() && !buf.empty()) {
    for (const auto& piece : buf) raw += piece;
  }
  // The piece's source read once: the net under the steps of this worker.
  // A piece that is its whole paragraph has the paragraph's reading.
  std::optional<facts::fact_guard> piece_read;
  const facts::fact_guard& guard = in.paragraph && text == in.text ? in.guards->of(*in.paragraph)
                                                                   : piece_read.emplace(text, s.undo_sink);
  const stream_rows rows(s);
  // What the engine copied from the prompt goes first.
  const facts::text_step echoes[] = {rows.prompt_echo, rows.echoed_rules, rows.lock_spans};
  raw = facts::run_steps(guard, raw, echoes);
  bool engine_text = !text::strip(raw).empty();
  // Each engine-free step below may take a while on a long piece: none
  // starts once the stream has been cancelled.
  if (channel.check_cancel()) return {U"", false, true};
  std::u32string clean = s.clean_english(raw, guard, gt);
  if (channel.check_cancel()) return {U"", false, true};
  // An answer about something else is judged as the engine wrote it, before
  // the locks write source facts into it.
  const bool unrelated = engine_text && !checks::is_rewrite_of(text, raw);
  // An answer that changed a fact of its source is asked again too.
  if (cut_off || unrelated || s.is_bad(clean, text, gt, in.strict) || s.need_retry(clean, text, gt) ||
      s.check_number_mutation(text, clean) || !checks::audit_answer(text, clean).empty()) {
    clean = s.generate_with_retry(prompt, max_new, guard, gt, in.strict, in.level);
    // The retry loop's result is empty when no attempt gave text.
    engine_text = engine_text || !clean.empty();
  }
  if (channel.check_cancel()) return {U"", false, true};
  const facts::text_step tail[] = {rows.post_correct, rows.finalize};
  clean = facts::run_steps(guard, clean, tail);
  return {std::move(clean), engine_text, false, cut_off};
}

}  // namespace

void worker(const worker_input& in) {
  const per_paragraph_stream_steps& s = *in.steps;
  unit_channel& channel = *in.channel;
  const std::u32string& text = in.text;
  const inference::request_scope scope(channel.scope());
  // The retry loop's first attempt is the stream's own request again: it
  // is answered from what the stream gave, not sent a second time.
  inference::answer_memo answers;
  // Every road ends the unit with one final message: the polling loop waits
  // for it.
  try {
    if (s.passthrough(text)) {
      channel.put(in.j, unit_kind::done, text);
      return;
    }
    const text_list pieces = s.fit_pieces ? s.fit_pieces(text, in.strict, in.level) : text_list{text};
    std::u32string clean;
    bool engine_text = false;
    bool cut_off = false;
    if (pieces.size() == 1) {
      piece_result r = rewrite_piece(in, pieces[0]);
      if (r.cancelled) {
        channel.put(in.j, unit_kind::cancelled, U"");
        return;
      }
      clean = std::move(r.clean);
      engine_text = r.engine_text;
      cut_off = r.cut_off;
    } else {
      std::vector<sub_result> subs;
      for (const auto& piece : pieces) {
        piece_result r = rewrite_piece(in, piece);
        if (r.cancelled) {
          channel.put(in.j, unit_kind::cancelled, U"");
          return;
        }
        engine_text = engine_text || r.engine_text;
        cut_off = cut_off || r.cut_off;
        // A piece the engine gave nothing keeps its source: no text is lost.
        subs.push_back({r.engine_text ? std::move(r.clean) : piece, U""});
      }
      clean = s.join_subs(subs);
    }
    // Engine garbage ("x" for a paragraph) is no rewrite: the unit keeps its
    // source as one the engine gave nothing.
    // So is an answer that leaves out sentences of it.
    checks::coverage_gap omitted;
    const bool garbage = engine_text && (article::is_no_rewrite(text, clean) ||
                                         !(omitted = article::omitted_from(text, clean)).empty());
    unit_message done{unit_kind::done, std::move(clean), true, engine_text && !garbage, garbage};
    done.omitted = std::move(omitted);
    done.cut_off = cut_off && !engine_text;
    channel.put(in.j, std::move(done));
  } catch (const std::exception& e) {
    channel.put(in.j, unit_kind::err, text::from_utf8(e.what()));
  } catch (...) {
    channel.put(in.j, unit_kind::err, U"");
  }
}

std::u32string finished_text(const per_paragraph_stream_steps& s, const facts::fact_guard& guard,
                             std::u32string t) {
  const stream_rows rows(s);
  const facts::text_step finishing[] = {rows.numerals, rows.echo_blocks, rows.closing};
  return facts::run_steps(guard, t, finishing);
}

review::review_outcome review_job(const per_paragraph_stream_steps& s, const unit_channel& channel,
                                  const review_stall_guard& stall, const facts::fact_guard& guard,
                                  const std::u32string& t) {
  // A review may regenerate the paragraph: an engine call of the request.
  const inference::request_scope scope(channel.scope());
  try {
    review::review_outcome f = stall.run([&] { return s.apply_review(guard, t); });
    // A reviewer that corrected nothing leaves the done text standing: the
    // closing steps are the rewrite's own, and it has had them.
    if (f.text.empty() || f.held || (f.answered && !f.changed)) return f;
    f.text = finished_text(s, guard, std::move(f.text));
    return f;
  } catch (...) {
    // A failed review: the cleaned text.
    return {facts::run_step(guard, t, stream_rows(s).numerals), false, U"审校失败"};
  }
}

}  // namespace paragraph_stream

}  // namespace scriv::service
