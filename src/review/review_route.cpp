#include "review/review_route.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fidelity/output_numerals.h"
#include "paragraph/paragraph.h"
#include "platform/console.h"
#include "platform/json_field.h"
#include "platform/status.h"
#include "postprocess/cleanup.h"
#include "postprocess/postprocess.h"
#include "postprocess/punctuation.h"
#include "checks/measures.h"
#include "inference/yanlan_client.h"
#include "review/claude_config.h"
#include "review/repair_rows.h"
#include "review/review_call.h"
#include "review/review_repair.h"
#include "review/review_scope.h"
#include "facts/facts.h"
#include "facts/steps.h"
#include "text/chars.h"
#include "text/json.h"
#include "text/matcher.h"
#include "text/utf8.h"

namespace scriv::review {
namespace {

text::route_reply failure(const std::string& error) {
  return text::json_route_reply({{"success", false}, {"error", error}});
}

void log_key(std::u32string_view key) {
  const std::u32string shown = key.empty() ? std::u32string(U"(空)") : masked_key(key);
  platform::write_console_line("[review] 收到 claude_key: " + text::to_utf8(shown) +
                               " len= " + std::to_string(key.size()));
}

bool has_answer(const std::optional<std::u32string>& answer) {
  return answer && !text::strip(*answer).empty();
}

std::u32string join_paragraphs(const std::vector<std::u32string>& paras) {
  return text::join(paras, U"\n\n");
}

// The reviewed article, or, when no review reached a reviewer (no key, every
// endpoint failed, no answer was an article), nothing and the reason.
// `answered`: per paragraph of the result, whether a reviewer's answer
// stands behind it (a line held back from review never does); `failed`:
// the paragraphs sent whose review gave no usable answer, `failure` why.
struct reviewed_article {
  std::optional<std::u32string> text;
  std::u32string failure;
  std::vector<bool> answered{};
  std::size_t failed = 0;
};

// The route's review calls, one after another, each within its own
// deadline of one review's wait: a reviewer that does not answer in that
// time is taken for one that will not answer, and the route makes no
// further call (the paragraphs after keep their text), so a slow reviewer
// costs the writer one wait, not one per paragraph and attempt.
class route_reviewer {
 public:
  route_reviewer(std::u32string key, std::u32string url) : key_(std::move(key)), url_(std::move(url)) {}

  review_answer operator()(const std::u32string& orig, const std::u32string& deai) {
    if (stalled_) return {std::nullopt, U"审校接口没有在限定时间内回答"};
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(REVIEW_TIMEOUT_S));
    const review_deadline deadline(until);
    review_answer answer = review_with_reason(orig, deai, REVIEW_TIMEOUT_S, key_, url_);
    if (!answer.text && review_deadline::passed()) stalled_ = true;
    return answer;
  }

 private:
  std::u32string key_, url_;
  bool stalled_ = false;
};

// No review reached a reviewer: nothing, and the last reason given.
reviewed_article no_review(const std::u32string& failure) {
  return {std::nullopt, failure.empty() ? std::u32string(U"审校没有返回结果") : failure, {}, 0};
}

// Every line is a heading, a summary or a line passed through as written.
reviewed_article nothing_to_review() { return no_review(U"没有需要审校的段落（标题和原样保留的行不送审）"); }

// The steps a corrected paragraph gets, each under its source's guard:
// those of every corrected paragraph; then, when it pairs with a source
// paragraph (the guard's source), those of a paired one. A paragraph the
// reviewer left as it was never comes here: these steps are the rewrite's
// own and it has had them.
std::u32string finish_corrected(std::u32string f, const facts::fact_guard& guard, bool paired) {
  f = facts::run_steps(guard, f, corrected_paragraph_steps());
  if (!paired) return f;
  return facts::run_steps(guard, f, paired_paragraph_steps());
}

// The guards of one review's sources, each read once however many steps
// and paragraphs need it: the whole source's, read when first asked (a
// review that reaches no reviewer reads none), and one per source paragraph
// text, the whole source's when the source is that paragraph alone.
class source_guards {
 public:
  explicit source_guards(const std::u32string& source) : source_(source) {}
  source_guards(const source_guards&) = delete;
  source_guards& operator=(const source_guards&) = delete;

  const std::u32string& source() const { return source_; }
  const facts::fact_guard& whole() {
    if (!whole_) whole_.emplace(source_);
    return *whole_;
  }
  const facts::fact_guard& of_paragraph(const std::u32string& p) {
    if (p == source_) return whole();
    return paragraphs_.try_emplace(p, p).first->second;
  }

 private:
  const std::u32string& source_;
  std::optional<facts::fact_guard> whole_;
  std::map<std::u32string, facts::fact_guard> paragraphs_;  // a node's guard never moves
};

// The article back from its paragraphs: the de-AI text as it came when no
// paragraph was corrected, else the paragraphs with a blank line between.
std::u32string article_of(const std::vector<std::u32string>& paras, const std::vector<bool>& corrected,
                          const std::u32string& deai) {
  for (bool c : corrected)
    if (c) return join_paragraphs(paras);
  return deai;
}

// The whole text gets its numerals, reviewed or not (the stream's and the
// rewrite route's paragraphs have them too), line by line so its layout
// stays: every line passes the numeral conversion under the source's guard,
// except a heading, a summary and a line that stands as the source writes
// it (held back from review, the writer's as written). `guard` is the guard
// of the whole source.
std::u32string with_numerals(const std::u32string& text, const facts::fact_guard& guard) {
  std::vector<std::u32string> source_lines;
  for (const std::u32string& p : paragraph::split_paragraphs(guard.source())) source_lines.push_back(p);
  std::vector<std::u32string> lines = text::split(text, U"\n");
  for (std::u32string& line : lines) {
    const std::u32string own = text::strip(line);
    if (own.empty() || held_from_review(U"", own) ||
        std::find(source_lines.begin(), source_lines.end(), own) != source_lines.end())
      continue;
    line = fidelity::mix_cn_numbers(line, guard);
  }
  return text::join(lines, U"\n");
}

// Each rewritten paragraph reviewed against its source paragraph; a line
// held back is not sent, and one that got no answer stays as it was.
reviewed_article review_by_paragraph(source_guards& guards, const std::vector<std::u32string>& P,
                                     const std::vector<std::u32string>& D, const std::u32string& deai,
                                     route_reviewer& review) {
  // A review that reached no reviewer is no review: the writer's text is not
  // put through the local steps and called reviewed.
  bool any_sent = false, any_answer = false;
  reviewed_article out;
  std::vector<std::u32string> paras = D;
  std::vector<bool> corrected(D.size(), false);
  out.answered.assign(D.size(), false);
  for (std::size_t i = 0; i < P.size(); ++i) {
    if (held_from_review(P[i], D[i])) continue;
    any_sent = true;
    review_answer answer = review(P[i], D[i]);
    if (!has_answer(answer.text)) {
      out.failure = answer.failure.empty() ? std::u32string(U"审校没有返回结果") : answer.failure;
      ++out.failed;
      continue;
    }
    any_answer = true;
    out.answered[i] = true;
    const std::u32string own = text::strip(*answer.text);
    if (same_but_white_space(D[i], own)) continue;
    const facts::fact_guard& guard = guards.of_paragraph(P[i]);
    std::u32string a = facts::run_step(guard, own, postprocess::strip_echo_blocks_step());
    a = _strip_review_thinking_leak(a, P[i] + U"\n" + D[i]);
    if (same_but_white_space(D[i], a)) continue;
    a = facts::run_step(guard, std::move(a), post_review_echo_fix_step());
    paras[i] = finish_corrected(std::move(a), guard, true);
    corrected[i] = paras[i] != D[i];
  }
  if (!any_sent) return nothing_to_review();
  if (!any_answer) return no_review(out.failure);
  out.text = article_of(paras, corrected, deai);
  return out;
}

// The whole rewrite reviewed in one call (its paragraphs do not pair with
// the source's), without the lines held back; the answer goes back
// paragraph by paragraph.
reviewed_article review_whole(source_guards& guards, const std::vector<std::u32string>& P,
                              const std::u32string& deai, route_reviewer& review) {
  const review_selection sel = select_for_review(guards.source(), deai);
  if (sel.sent.empty()) return nothing_to_review();
  review_answer answer = review(sel.source, sel.text);
  if (!answer.text || answer.text->empty()) return no_review(answer.failure);
  const facts::fact_guard& guard = guards.whole();
  std::u32string a = facts::run_step(guard, *answer.text, postprocess::strip_echo_blocks_step());
  a = _strip_review_thinking_leak(a, sel.source + U"\n" + sel.text);
  merged_review merged = merge_review(sel, a);
  if (!merged.paragraphs) return no_review(merged.failure);
  std::vector<std::u32string>& paras = *merged.paragraphs;
  // The paragraph steps compare with the source's by position: only when
  // the counts agree.
  const bool paired = paras.size() == P.size();
  for (std::size_t i = 0; i < paras.size(); ++i) {
    if (!merged.corrected[i]) continue;
    paras[i] = finish_corrected(std::move(paras[i]), paired ? guards.of_paragraph(P[i]) : guard, paired);
  }
  reviewed_article out;
  out.text = article_of(paras, merged.corrected, deai);
  out.answered = std::move(merged.answered);
  out.failed = merged.failed;
  out.failure = merged.failure;
  return out;
}

reviewed_article review_article(const std::u32string& source, const std::u32string& deai,
                                const std::u32string& key, const std::u32string& url) {
  const auto P = paragraph::split_paragraphs(source);
  const auto D = paragraph::split_paragraphs(deai);
  route_reviewer review(key, url);
  source_guards guards(source);
  reviewed_article out = !P.empty() && P.size() == D.size() ? review_by_paragraph(guards, P, D, deai, review)
                                                            : review_whole(guards, P, deai, review);
  if (out.text) out.text = with_numerals(*out.text, guards.whole());
  return out;
}

}  // namespace

text::route_reply api_review(const text::route_request& request) {
  try {
    text::json body =
        text::parse_request_json(request.content_type, request.body).value_or(text::json::object());
    if (!body.is_object()) body = text::json::object();

    std::u32string source, deai, key, url;
    if (platform::status s = platform::read_text_field(body, "content", source); !s.ok())
      return failure(s.message());
    if (platform::status s = platform::read_text_field(body, "deai", deai); !s.ok()) return failure(s.message());
    if (source.empty() || deai.empty()) return failure("缺少内容");
    // Each paragraph may cost a review call and a regeneration.
    for (const std::u32string* text : {&source, &deai})
      if (std::string error = paragraph::paragraph_count_error(*text, "审校"); !error.empty()) return failure(error);
    if (platform::status s = platform::read_text_field(body, "claude_key", key); !s.ok())
      return failure(s.message());
    if (key_has_control_char(key)) return failure(KEY_CONTROL_CHAR_ERROR);
    log_key(key);
    if (platform::status s = platform::read_text_field(body, "claude_url", url); !s.ok())
      return failure(s.message());

    // A client that went away wants no more review calls or regenerations.
    const inference::request_scope scope(request.client_gone);
    const reviewed_article reviewed = review_article(source, deai, key, url);
    if (!reviewed.text) return failure(text::to_utf8(reviewed.failure));
    text::json reply = text::json::object();
    reply["success"] = true;
    reply["result"] = text::to_utf8(*reviewed.text);
    // Which paragraphs of the result a reviewer's answer stands behind,
    // whether the text changed at all (character for character), how many
    // paragraphs sent got no usable answer, and why.
    text::json answered = text::json::array();
    for (std::size_t i = 0; i < reviewed.answered.size(); ++i)
      if (reviewed.answered[i]) answered.push_back(int(i));
    reply["reviewed_paragraphs"] = std::move(answered);
    reply["changed"] = *reviewed.text != deai;
    reply["failed"] = int(reviewed.failed);
    if (reviewed.failed > 0 && !reviewed.failure.empty()) reply["review_error"] = text::to_utf8(reviewed.failure);
    return text::json_route_reply(reply);
  } catch (const std::exception& e) {
    return failure(e.what());
  } catch (...) {
    return failure("审核失败");
  }
}

}  // namespace scriv::review
