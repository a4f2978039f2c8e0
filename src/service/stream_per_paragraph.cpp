// The per-paragraph stream: set-up, generation workers, the polling loop with
// first-sentence streaming, paragraph finishing with review jobs and the
// release of their texts, the end of the stream and its clean-up.
#include "service/stream_per_paragraph.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "article/whole_article.h"
#include "checks/measures.h"
#include "facts/facts.h"
#include "facts/steps.h"
#include "inference/engine_dir.h"
#include "inference/yanlan_client.h"
#include "platform/job_pool.h"
#include "platform/settings.h"
#include "platform/work_stop.h"
#include "fidelity/output_numerals.h"
#include "postprocess/cleanup.h"
#include "postprocess/postprocess.h"
#include "postprocess/punctuation.h"
#include "prompting/budget.h"
#include "prompting/finishing.h"
#include "review/review_scope.h"
#include "service/console_line.h"
#include "service/segment_review.h"
#include "service/service_state.h"
#include "service/whole_article_route.h"
#include "text/chars.h"
#include "text/regex.h"
#include "text/utf8.h"
#include "text/vocab.h"

namespace scriv::service {

namespace {

using clock = std::chrono::steady_clock;

using text::SENTENCE_ENDS;
constexpr std::size_t MIN_ANSWER_LENGTH = 20;  // a closing review must be longer
constexpr double MERGE_MARGIN = 0.15;
constexpr std::u32string_view ARTICLE_SEPARATOR = U"\n\n";

enum class unit_kind { piece, done, cancelled, err };

struct unit_message {
  unit_kind kind;
  std::u32string payload;
  // A done unit that needed the engine, and whether the engine gave it text.
  bool needed_engine = false;
  bool engine_text = false;
  // Its text was engine garbage (`article::is_no_rewrite`), not a rewrite,
  // or left out sentences of it (`omitted` names them).
  bool garbage = false;
  checks::coverage_gap omitted{};
  // The engine broke its reply off and no retry gave text.
  bool cut_off = false;
};

// What the producer and its jobs share: the units' queues, the stream's
// cancel flag and stop test, and the request's engine scope. Jobs hold it by
// shared ownership, so it lives until the last of them has ended.
class unit_channel {
 public:
  unit_channel(std::size_t n_units, std::u32string rid, std::function<bool()> client_gone)
      : queues_(n_units),
        stop_(std::move(client_gone), std::move(rid)),
        scope_(inference::request_scope::make_shared_state([this] { return check_cancel(); })) {
    // The long text steps of the units ask the stream's stop as they go.
    platform::set_work_stop_test(&inference::request_stopped);
  }

  void put(std::size_t j, unit_message msg) {
    {
      std::lock_guard<std::mutex> lock(m_);
      queues_[j].push_back(std::move(msg));
      ++puts_;
    }
    cv_.notify_one();
  }
  void put(std::size_t j, unit_kind kind, std::u32string payload) {
    put(j, unit_message{kind, std::move(payload)});
  }

  std::optional<unit_message> take(std::size_t j) {
    std::lock_guard<std::mutex> lock(m_);
    if (queues_[j].empty()) return std::nullopt;
    unit_message msg = std::move(queues_[j].front());
    queues_[j].pop_front();
    return msg;
  }

  std::uint64_t puts() const {
    std::lock_guard<std::mutex> lock(m_);
    return puts_;
  }

  // The idle pause: returns after `pause`, or as soon as a message has been
  // put since `seen`, so a piece is never held back by the pause.
  void pause(std::uint64_t seen, std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, pause, [&] { return puts_ != seen; });
  }

  void set_cancel() { cancelled_.store(true); }

  // True when the stream counts as cancelled: its own flag, its request
  // identifier in the cancel set, or its client gone. Every job asks it
  // before each engine call (through the request's scope).
  bool check_cancel() const { return cancelled_.load() || stop_(); }
  // The client went away (seen by an earlier `check_cancel`).
  bool client_left() const { return stop_.client_left(); }

  // The engine scope every job of the stream joins: one start wait for the
  // whole request, and no engine call once the stream is cancelled.
  const std::shared_ptr<inference::request_scope::shared_state>& scope() const { return scope_; }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::deque<unit_message>> queues_;
  std::uint64_t puts_ = 0;
  std::atomic<bool> cancelled_{false};
  const request_stop_test stop_;
  const std::shared_ptr<inference::request_scope::shared_state> scope_;
};

const text::regex& NUMBER_LOCK_SPAN_RE() {
  static const text::regex re(U"[\\[\\]【】]数字锁定[^\\n]*?(?:/数字锁定\\]|/数字锁定|$)");
  return re;
}

struct worker_input {
  std::shared_ptr<unit_channel> channel;
  std::shared_ptr<const per_paragraph_stream_steps> steps;
  std::shared_ptr<const text_list> global_terms;
  std::size_t j = 0;
  std::u32string text;
  int level = 2;
  bool strict = true;
};

// The stream's text steps as rows, each calling its slot with the guard of
// the text's source (and named as the step's own row, where it has one);
// the tables below run them in their orders.
struct stream_rows {
  explicit stream_rows(const per_paragraph_stream_steps& s)
      : prompt_echo{"strip_prompt_echo", [&s](std::u32string_view t, const facts::fact_guard& g) {
                      return s.strip_prompt_echo(t, g.source());
                    }},
        echoed_rules{postprocess::strip_echoed_rules_step().name,
                     [&s](std::u32string_view t, const facts::fact_guard& g) { return s.strip_echoed_rules(t, g); }},
        lock_spans{"remove_number_lock_spans",
                   [](std::u32string_view t, const facts::fact_guard&) { return remove_number_lock_spans(t); }},
        post_correct{prompting::post_correct_text_step().name,
                     [&s](std::u32string_view t, const facts::fact_guard& g) { return s.post_correct_text(g, t); }},
        finalize{prompting::finalize_segment_step().name,
                 [&s](std::u32string_view t, const facts::fact_guard& g) { return s.finalize_segment(t, g); }},
        percent{postprocess::cn_percent_to_arabic_step().name,
                [&s](std::u32string_view t, const facts::fact_guard& g) { return s.cn_percent_to_arabic(t, g); }},
        punct_overlap{postprocess::clean_punct_overlap_step().name,
                      [&s](std::u32string_view t, const facts::fact_guard&) { return s.clean_punct_overlap(t); }},
        compress{postprocess::compress_overlong_segment_step().name,
                 [&s](std::u32string_view t, const facts::fact_guard& g) { return s.compress_overlong_segment(g, t); }},
        numerals{fidelity::mix_cn_numbers_step().name,
                 [&s](std::u32string_view t, const facts::fact_guard& g) { return s.mix_cn_numbers(t, g); }},
        echo_blocks{postprocess::strip_echo_blocks_step().name,
                    [&s](std::u32string_view t, const facts::fact_guard& g) { return s.strip_echo_blocks(t, g); }},
        closing{postprocess::reduce_ai_post_process_step().name,
                [&s](std::u32string_view t, const facts::fact_guard& g) { return s.reduce_ai_post_process(t, g); }},
        punctuation{postprocess::clean_english_punctuation_step().name, [&s](std::u32string_view t, const facts::fact_guard&) {
                      return s.clean_english_punctuation(t);
                    }} {}
  facts::text_step prompt_echo, echoed_rules, lock_spans, post_correct, finalize, percent, punct_overlap, compress,
      numerals, echo_blocks, closing, punctuation;
};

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
  const facts::fact_guard guard(text);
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

// One unit's generation job. Its only output is the messages it puts into
// its own queue.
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

// The closing steps of a paragraph's later text (its review result, or its
// low-end text): Chinese numerals, echo blocks, post-processing, each under
// the guard of the paragraph's source.
std::u32string finished_text(const per_paragraph_stream_steps& s, const facts::fact_guard& guard,
                             std::u32string t) {
  const stream_rows rows(s);
  const facts::text_step finishing[] = {rows.numerals, rows.echo_blocks, rows.closing};
  return facts::run_steps(guard, t, finishing);
}

// A paragraph's review, on a review thread: the reviewed text post-processed,
// the reviewer's empty answer as it is, or on any failure the cleaned text
// with Chinese numerals.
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

struct rewrite_unit {
  std::size_t para = 0;
  std::u32string text;
  std::u32string separator;
};

// The producer's own state; everything here is touched by the request's
// thread only, apart from what the jobs share through `channel`.
class stream_state {
 public:
  stream_state(rewrite_options options, std::shared_ptr<const per_paragraph_stream_steps> steps,
               std::function<bool()> client_gone)
      : opt(std::move(options)), s(std::move(steps)), client_gone(std::move(client_gone)) {}

  const rewrite_options opt;
  const std::shared_ptr<const per_paragraph_stream_steps> s;
  const std::function<bool()> client_gone;

  text_list paras;
  std::size_t total = 0;
  std::shared_ptr<const text_list> global_terms;
  std::vector<rewrite_unit> units;
  std::size_t window = 1;
  std::shared_ptr<unit_channel> channel;
  std::map<std::size_t, std::u32string> stream_buf;
  std::set<std::size_t> stream_started;
  std::unique_ptr<platform::job_pool> pool;
  std::vector<std::pair<std::size_t, platform::job_handle<void>>> futures;  // submission order
  std::unique_ptr<platform::job_pool> review_pool;
  // A reviewer that stalled once is asked nothing more in this stream.
  review_stall_guard review_stall;
  std::vector<std::pair<std::size_t, platform::job_handle<review::review_outcome>>> review_futures;
  // Paragraphs whose text stands on a reviewer's answer.
  std::set<std::size_t> reviewed;
  // What the reviews came to, for the page's word at the end.
  review_summary review_sum;
  std::map<std::size_t, std::u32string> low_deai;
  bool is_low = false;
  std::map<std::size_t, std::vector<std::pair<std::size_t, sub_result>>> seg_parts;
  std::map<std::size_t, std::vector<std::size_t>> para_units;
  std::set<std::size_t> done_sent;
  std::size_t next_done = 0;
  std::map<std::size_t, std::u32string> done_parts;
  // The done text each paragraph's client holds: what a failed review keeps.
  std::map<std::size_t, std::u32string> sent_text;
  // The last text each paragraph's client got (done or update event): what
  // the closing review keeps where it corrects nothing.
  std::map<std::size_t, std::u32string> client_text;
  std::set<std::size_t> pending;
  std::size_t completed = 0;
  // Each paragraph's source read once, for the guard of its steps; shared
  // with the review jobs.
  std::shared_ptr<const std::vector<facts::fact_guard>> guards;
  // The article's one stock opener, and the paragraph whose text carries it.
  std::atomic<bool> opener_seen{false};
  std::optional<std::size_t> opener_at;
  // Units that needed the engine, and those of them it gave no text.
  std::set<std::size_t> needed_engine, without_engine_text;
  // Why a paragraph of units the engine gave no rewrite kept its source.
  std::map<std::size_t, std::string> kept_reason;
  // Units whose text was engine garbage, and whether one of them lost numbers.
  std::set<std::size_t> garbage_units;
  std::set<std::size_t> omitted_units;  // of those, the answers that left out sentences
  std::set<std::size_t> kept_told;      // paragraphs whose kept event went out during the work
  bool garbage_numbers_lost = false;

  void set_up() {
    const per_paragraph_stream_steps& st = *s;
    global_terms = std::make_shared<const text_list>(st.extract_global_terms(paras));
    auto g = std::make_shared<std::vector<facts::fact_guard>>();
    g->reserve(total);
    for (const auto& p : paras) g->emplace_back(p);
    guards = std::move(g);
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

  void start_first_window() {
    for (std::size_t j = 0; j < std::min(window, units.size()); ++j) submit(j);
    for (std::size_t j = 0; j < units.size(); ++j) para_units[units[j].para].push_back(j);
    for (std::size_t j = 0; j < units.size(); ++j) pending.insert(j);
  }

  void submit(std::size_t j) {
    worker_input in;
    in.channel = channel;
    in.steps = s;
    in.global_terms = global_terms;
    in.j = j;
    in.text = units[j].text;
    in.level = opt.level;
    in.strict = opt.strict;
    futures.emplace_back(j, pool->submit([in = std::move(in)] { worker(in); }));
  }

  void withdraw_generation() {
    for (auto& [j, h] : futures) h.withdraw();
  }
  void withdraw_reviews() {
    for (auto& [pi, h] : review_futures) h.withdraw();
    if (flush_review) flush_review->withdraw();
    if (closing_call) closing_call->withdraw();
  }

  bool check_cancel() const { return channel->check_cancel(); }

  // Whether paragraphs get a review of their own (never on a low-end machine).
  bool reviewing() const { return !opt.skip_review && s->apply_review != nullptr; }

  // Sentence streaming of one piece: the events to send.
  std::vector<std::string> stream_piece(std::size_t pi, const std::u32string& c) {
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

  // A final "done" or "err" message of unit j.
  void unit_finished(std::size_t j, const unit_message& msg) {
    const rewrite_unit& u = units[j];
    if (msg.needed_engine) needed_engine.insert(j);
    const bool no_engine_text = msg.needed_engine && !msg.engine_text;
    if (no_engine_text) {
      without_engine_text.insert(j);
      std::string& why = kept_reason[u.para];
      if (msg.garbage) why = msg.omitted.empty() ? "推理引擎的回答不是这一段的改写，保留原文" : omission_reason(msg.omitted);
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

  std::u32string rebuild_joined(std::size_t pi) {
    auto parts = seg_parts[pi];
    std::sort(parts.begin(), parts.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<sub_result> pairs;
    for (auto& [j, part] : parts) pairs.push_back(part);
    return s->join_subs(pairs);
  }

  // The paragraph test after a final message of paragraph `pi`: its cleaned
  // text when complete (possibly empty), and the done event when one is due.
  struct completion {
    std::u32string text;
    std::optional<std::string> event;
  };
  std::optional<completion> paragraph_test(std::size_t pi) {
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
      const facts::fact_guard& guard = (*guards)[pi];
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

  // The finishing step of a complete paragraph with a non-empty cleaned text.
  void finish(std::size_t pi, const std::u32string& cleaned) {
    const per_paragraph_stream_steps& st = *s;
    if (passed_through(pi)) {
      // The writer's own line: no step after the engine touches it.
      if (is_low) low_deai[pi] = paras[pi];
      return;
    }
    if (is_low) {
      const facts::fact_guard& guard = (*guards)[pi];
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
            return review_job(*steps, *ch, stall, (*g)[pi], t);
          }));
    }
  }

  // The article's stock opener stands once: on the first paragraph sent
  // with it; every other paragraph goes out without it, unless its source
  // opens so itself.
  std::u32string one_opener(std::size_t pi, std::u32string text) {
    // Its later text (an update after the done event) keeps it too.
    if (opener_at == pi) return text;
    const bool seen = opener_seen.load();
    std::u32string out = postprocess::keep_one_stock_opener(text, paras[pi], opener_seen);
    if (!seen && opener_seen.load()) opener_at = pi;
    return out;
  }

  // Takes a finished review's result. A review that gave nothing or failed
  // leaves the paragraph's done text standing.
  void take_review(std::size_t pi, const platform::job_handle<review::review_outcome>& h) {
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

  void review_failed(const std::u32string& why) { review_sum.count(false, false, why); }
  void count_review(const review::review_outcome& r) {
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

  // Collects every review that has finished, whatever its paragraph.
  void harvest() {
    for (auto it = review_futures.begin(); it != review_futures.end();) {
      if (!it->second.done()) {
        ++it;
        continue;
      }
      take_review(it->first, it->second);
      it = review_futures.erase(it);
    }
  }

  // Update events for the finished texts of paragraphs below the release
  // position; the others wait for the end flush.
  std::vector<std::string> release_updates() {
    std::vector<std::string> out;
    for (auto it = done_parts.begin(); it != done_parts.end() && it->first < next_done;) {
      std::u32string text = one_opener(it->first, it->second);
      out.push_back(format_event(update_payload(int(it->first), int(total), text, reviewed.count(it->first) > 0)));
      client_text[it->first] = std::move(text);
      it = done_parts.erase(it);
    }
    return out;
  }

  // The end-of-stream waits. Generation jobs have all reported by now unless
  // one failed outside its own guard; outstanding reviews share one deadline
  // (the producer waits for each in `waited` slices, then `took_review`).
  void wait_for_generation() {
    const auto gen_deadline = clock::now() + s->generation_wait;
    for (auto& [j, h] : futures) {
      if (!h.wait_until(gen_deadline))
        throw std::runtime_error("a generation job did not end in time");
      h.get();
    }
  }

  void took_review(std::size_t pi, platform::job_handle<review::review_outcome>& h,
                   clock::time_point review_deadline) {
    if (h.wait_until(review_deadline)) {
      take_review(pi, h);
    } else {
      review_failed(std::u32string(REVIEW_LATE));
      h.withdraw();  // late: one still queued never runs
    }
  }

  // One slice of a wait at the end of the stream, a keep-alive interval at
  // most, so the producer can send a keep-alive between slices: true once
  // the job is done or the deadline has passed.
  template <class R>
  bool waited(const platform::job_handle<R>& h, clock::time_point deadline) const {
    return h.wait_until(std::min(deadline, clock::now() + s->keep_alive_every)) || clock::now() >= deadline;
  }

  // Between two slices: the client that went away ends the stream's work.
  bool client_went() const { return channel->check_cancel() && channel->client_left(); }

  // A closing event with the marks of every paragraph: a page that redraws
  // from it keeps "kept" and "passed through" as they were told.
  std::string closing_event(text::json payload) {
    std::vector<kept_paragraph> kept, passed;
    for (std::size_t i = 0; i < total; ++i) {
      if (kept_source(i)) kept.push_back({i, kept_reason[i]});
      else if (passed_through(i)) passed.push_back({i, passed_reason(paras[i])});
    }
    put_marks(payload, kept, passed);
    return format_event(payload);
  }

  // Every unit of the paragraph that needed the engine got no text from it.
  bool kept_source(std::size_t pi) const {
    bool needed = false;
    for (std::size_t j : para_units.at(pi)) {
      if (!needed_engine.count(j)) continue;
      needed = true;
      if (!without_engine_text.count(j)) return false;
    }
    return needed;
  }

  // No unit of the paragraph needed the engine: a heading, a summary or a
  // single short sentence passed through on purpose. It is no rewrite, so
  // it is never sent for review: the review's repairs would put a filler
  // opener in front of the writer's own sentence.
  bool passed_through(std::size_t pi) const {
    for (std::size_t j : para_units.at(pi))
      if (needed_engine.count(j)) return false;
    return true;
  }

  // No paragraph got engine text: there is no rewrite, only sources (and the
  // passed-through paragraphs, which need no engine but an engine that
  // answers).
  // Whether some paragraph was rewritten by the engine: the stream then
  // cannot end as one without engine text.
  bool some_engine_text() const {
    return needed_engine.size() > without_engine_text.size() || !omitted_units.empty();
  }

  bool no_rewrite() const {
    // A paragraph whose answer left out sentences kept its source, but the
    // engine did rewrite it: no failure of the article.
    if (some_engine_text()) return false;
    return !needed_engine.empty() || (s->engine_answers && !s->engine_answers());
  }

  // The end flush of a paragraph, in two halves around the wait for its
  // review (which the producer waits for in slices): `flush_begin` gives
  // the paragraph's text at once, or submits its review as `flush_review`
  // and gives nothing; `flush_end` then takes that review's answer.
  std::optional<std::u32string> flush_begin(std::size_t pi) {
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
    flush_pending = st.clean_english(rebuild_joined(pi), (*guards)[pi], *global_terms);
    if (!flush_pending.empty() && !is_low && reviewing() && !passed_through(pi)) {
      ++review_sum.asked;
      flush_review = review_pool->submit([steps = s, ch = channel, stall = review_stall, g = guards, pi,
                                          t = flush_pending] {
        const inference::request_scope scope(ch->scope());
        return stall.run([&] { return steps->apply_review((*g)[pi], t); });
      });
      return std::nullopt;
    }
    return flush_end(pi, clock::now());
  }

  std::optional<platform::job_handle<review::review_outcome>> flush_review;
  std::u32string flush_pending;

  std::u32string flush_end(std::size_t pi, const clock::time_point& review_deadline) {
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
    if (!text.empty()) text = finished_text(st, (*guards)[pi], std::move(text));
    return one_opener(pi, std::move(text));
  }

  // The closing review's final event, or nothing when the review gave no
  // answer (`review_sum` then says why). Headings, lines passed through and
  // paragraphs that kept their source are not sent; a paragraph the
  // reviewer left as it was keeps the text its client holds.
  //
  // In two halves around the reviewer's call, which runs in the review pool
  // (joined to the stream's scope: a cancel or a client that leaves breaks
  // it off) while the producer waits for it in slices: `closing_begin`
  // submits it as `closing_call` (none when there is nothing to review or it
  // failed at once), `closing_end` builds the event from its answer.
  std::optional<platform::job_handle<review::review_answer>> closing_call;
  review::review_selection closing_sel;
  std::u32string closing_orig;

  void closing_begin() {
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

  std::optional<std::string> closing_end() {
    if (!closing_call) return std::nullopt;
    const per_paragraph_stream_steps& st = *s;
    const review::review_selection& sel = closing_sel;
    const std::u32string& orig_full = closing_orig;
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
      const review::merged_review merged = review::merge_review(sel, *fixed);
      if (merged.paragraphs && merged.paragraphs->size() != total) {
        // Nothing held back and the answer's paragraphs do not pair with
        // the article's: the answer stands whole.
        const facts::fact_guard guard(orig_full);
        const stream_rows rows(st);
        const facts::text_step answer_steps[] = {rows.echo_blocks, rows.punctuation, rows.numerals, rows.punct_overlap};
        const std::u32string answer = facts::run_steps(guard, *fixed, answer_steps);
        std::vector<int> answered;
        for (std::size_t i = 0; i < st.split_paragraphs(answer).size(); ++i) answered.push_back(int(i));
        review_sum.reviewed = 1;
        review_sum.changed = 1;
        return closing_event(final_payload(answer, review_sum, answered));
      }
      if (!merged.paragraphs) {
        review_failed(merged.failure.empty() ? std::u32string(U"审校结果的段落数与送审的段落数不一致") : merged.failure);
        return std::nullopt;
      }
      std::u32string result;
      std::vector<int> answered;
      bool changed = false;
      std::atomic<bool> merged_opener{false};
      for (std::size_t i = 0; i < total; ++i) {
        auto held_text = client_text.find(i);
        std::u32string kept = held_text != client_text.end() ? held_text->second : paras[i];
        if (passed_through(i) || kept_source(i)) kept = paras[i];  // the writer's line, as written
        if (merged.corrected[i]) {
          const stream_rows rows(st);
          const facts::text_step answer_steps[] = {rows.echo_blocks, rows.punctuation, rows.numerals, rows.punct_overlap};
          std::u32string f = facts::run_steps((*guards)[i], (*merged.paragraphs)[i], answer_steps);
          auto it = low_deai.find(i);
          const std::u32string d = it != low_deai.end() ? text::strip(it->second) : U"";
          // A correction that brings the paragraph much closer to its source
          // is no correction: the paragraph keeps its text.
          const bool keep_d =
              !d.empty() && st.similarity(paras[i], f) > st.similarity(paras[i], d) + MERGE_MARGIN;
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
    } catch (...) {
      review_failed(U"审校失败");
      return std::nullopt;  // no final event; the end marker follows
    }
  }
};

// Runs whenever the producer ends after its set-up: normally, cancelled,
// failed, or abandoned by the client.
class stream_guard {
 public:
  explicit stream_guard(stream_state& st) : st_(st) {}
  stream_guard(const stream_guard&) = delete;
  stream_guard& operator=(const stream_guard&) = delete;
  ~stream_guard() {
    const bool abandoned = !ended_ && !failed_;
    if (abandoned) print_line("[stream] 客户端断开(GeneratorExit)，取消全部生成");
    st_.channel->set_cancel();
    // Nobody will read what a job that has not started would produce, and
    // a review that runs after the stream has ended costs a call for
    // nothing: the ones still queued never run, and the running ones stop
    // at their next review or engine call (the cancel flag is their stop).
    st_.withdraw_generation();
    st_.withdraw_reviews();
    st_.pool->shutdown();
    st_.review_pool->shutdown();
    if (!st_.opt.rid.empty()) cancel_discard(st_.opt.rid);
  }
  void ended() { ended_ = true; }
  void failed() { failed_ = true; }

 private:
  stream_state& st_;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace

std::u32string remove_number_lock_spans(std::u32string_view raw) {
  return NUMBER_LOCK_SPAN_RE().sub(U"", raw);
}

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

  stream_guard guard(st);
  try {
    st.start_first_window();

    // The polling loop; a stretch with nothing to send gets a keep-alive.
    auto last_sent = clock::now();
    while (st.completed < st.units.size()) {
      if (st.check_cancel()) {
        // A client that went away gets nothing more, not even the end marker.
        if (st.channel->client_left()) co_return;
        st.channel->set_cancel();
        st.withdraw_generation();
        st.withdraw_reviews();
        break;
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
            last_sent = clock::now();
            co_yield std::move(ev);
          }
          continue;
        }
        if (msg->kind == unit_kind::cancelled) {
          ++st.completed;
          st.pending.erase(j);
          continue;
        }
        st.unit_finished(j, *msg);
        std::optional<stream_state::completion> done = st.paragraph_test(pi);
        if (!done) continue;
        if (done->event) {
          last_sent = clock::now();
          co_yield std::move(*done->event);
        }
        if (!done->text.empty()) st.finish(pi, done->text);
        for (auto& ev : st.release_updates()) {
          last_sent = clock::now();
          co_yield std::move(ev);
        }
      }
      st.harvest();
      for (auto& ev : st.release_updates()) {
        last_sent = clock::now();
        co_yield std::move(ev);
      }
      if (clock::now() - last_sent >= st.s->keep_alive_every) {
        last_sent = clock::now();
        co_yield KEEP_ALIVE;
      }
      if (!progressed) st.channel->pause(seen, st.s->idle_pause);
    }

    // The end of the stream. Without engine text it ends as a whole-article
    // stream without an engine does: one error event naming the engine's
    // state, no done event and no closing review built from sources.
    if (!st.check_cancel() && st.no_rewrite()) {
      // Built before the yield: a temporary of a conditional expression in a
      // co_yield is destroyed twice by this compiler.
      std::string state;
      if (!st.garbage_units.empty())
        state = no_rewrite_message(st.garbage_numbers_lost);
      else if (st.s->engine_state)
        state = st.s->engine_state();
      std::string event = format_event(error_payload(state));
      co_yield std::move(event);
      co_yield END_MARKER;
      guard.ended();
      co_return;
    }
    if (st.channel->client_left()) co_return;
    // The waits for reviews send a keep-alive between slices, as the
    // polling loop does, and end the work when the client has gone.
    if (!st.check_cancel()) {
      st.wait_for_generation();
      const auto review_deadline = clock::now() + st.s->review_deadline;
      for (auto& [pi, h] : st.review_futures) {
        while (!st.waited(h, review_deadline)) {
          if (st.client_went()) co_return;
          co_yield KEEP_ALIVE;
        }
        st.took_review(pi, h, review_deadline);
      }
      st.review_futures.clear();
      for (auto& ev : st.release_updates()) co_yield std::move(ev);
      const auto flush_deadline = clock::now() + st.s->review_deadline;
      for (std::size_t pi = st.next_done; pi < st.total; ++pi) {
        if (st.kept_source(pi)) {
          // Says that it kept its source and why, not merely an empty text
          // (once: most were told as they were decided).
          if (!st.kept_told.count(pi))
            co_yield format_event(kept_payload(int(pi), int(st.total), st.paras[pi], st.kept_reason[pi]));
          continue;
        }
        std::optional<std::u32string> flushed = st.flush_begin(pi);
        if (!flushed) {
          while (!st.waited(*st.flush_review, flush_deadline)) {
            if (st.client_went()) co_return;
            co_yield KEEP_ALIVE;
          }
          flushed = st.flush_end(pi, flush_deadline);
        }
        std::u32string text = std::move(*flushed);
        text::json payload = done_payload(int(pi), int(st.total), st.paras[pi], text, st.reviewed.count(pi) > 0);
        if (st.passed_through(pi)) payload["passed"] = passed_reason(st.paras[pi]);
        std::string done = format_event(payload);
        st.client_text[pi] = std::move(text);
        co_yield std::move(done);
      }
    }
    if (!st.check_cancel() && st.is_low && !st.opt.skip_review) {
      st.closing_begin();
      if (st.closing_call) {
        while (!st.waited(*st.closing_call, clock::time_point::max())) {
          if (st.client_went()) co_return;
          co_yield KEEP_ALIVE;
        }
      }
      std::optional<std::string> final_event = st.closing_end();
      if (final_event) co_yield std::move(*final_event);
      else if (st.review_sum.asked > 0) co_yield st.closing_event(review_payload(st.review_sum));
    } else if (!st.check_cancel() && st.reviewing() && !st.is_low && st.review_sum.asked > 0) {
      // The page's word on the reviews: how many ran, changed nothing or
      // failed, and why.
      std::string word = st.closing_event(review_payload(st.review_sum));
      co_yield std::move(word);
    }
  } catch (...) {
    guard.failed();
    throw;
  }
  co_yield END_MARKER;
  guard.ended();
}

bool stream_gpu_usable() {
  // The probe runs external tools; its answer holds for the process, but a
  // lock-out since then (the engine crashed on the GPU) means no GPU now.
  if (inference::_is_cpu_engine()) return false;
  const std::string& dir = inference::get_engine_manager().yanlan_dir;
  std::error_code ec;
  return dir.empty() || !std::filesystem::exists(std::filesystem::path(dir) / "nogpu.txt", ec);
}

bool stream_is_low_end() {
  return prompting::_is_low_end_for(inference::engine_mode(), []() -> std::optional<double> {
    // Graphics memory does not change while the service runs: ask the tool
    // once, and only once a GPU engine runs.
    static const double vram = inference::_gpu_vram_gb();
    if (vram < 0) return std::nullopt;
    return vram;
  });
}

}  // namespace scriv::service
