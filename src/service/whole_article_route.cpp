// Whole-article mode of the streaming route: the chain, with the review key
// and endpoint read from the request only when the review step runs.
#include "service/whole_article_route.h"

#include <chrono>

#include "inference/yanlan_client.h"
#include "paragraph/paragraph.h"
#include "review/review_call.h"
#include "review/review_scope.h"
#include "service/segment_review.h"
#include "service/service_state.h"
#include "service/whole_article_chain.h"
#include "text/chars.h"
#include "text/utf8.h"

namespace scriv::service {

rewrite_result<std::u32string> run_whole_article_chain(const rewrite_options& options,
                                                       const std::function<bool()>& client_gone,
                                                       review_summary* review, std::vector<kept_paragraph>* kept) {
  // The review step as the chain's own, also keeping what it came to, so
  // the page can say whether the review ran, failed or changed nothing.
  whole_article_chain_steps steps;
  if (review) {
    steps.review = [review](std::u32string_view source, std::u32string_view candidate,
                            const review_request_target& target, const std::vector<bool>& held) {
      // Headings, the lines passed through and the kept paragraphs stay out
      // of it, and an answer that corrects nothing leaves the article as it is.
      // One review wait for the article, whatever its attempts would take.
      const review::review_deadline deadline(std::chrono::steady_clock::now() + segment_review_deadline());
      review::text_review r =
          review::review_text(source, candidate, review::REVIEW_TIMEOUT_S, target.key, target.url, held);
      if (!r.asked) return r.text;  // nothing a reviewer may touch: no word on it
      review->asked = 1;
      if (r.unconfigured) {
        review->skipped = true;
      } else if (r.answered) {
        review->reviewed = 1;
        review->changed = r.text && *r.text != candidate ? 1 : 0;
        // Paragraphs whose answer was no rewrite of them kept their text.
        if (r.failed > 0) {
          review->failed = int(r.failed);
          review->error = r.failure;
        }
      } else {
        review->failed = 1;
        review->error = r.failure.empty() ? std::u32string(U"审校没有返回结果") : r.failure;
      }
      return r.text;
    };
  }
  if (kept) {
    steps.kept = [kept](std::optional<std::size_t> index, const std::string& reason) {
      kept->push_back({index, reason});
    };
  }
  // Asked before every engine call of the chain: a cancelled or abandoned
  // request used to run its chain to the end.
  return run_as_request(options.rid, client_gone, [&options, &steps]() -> rewrite_result<std::u32string> {
    // The chain runs on this thread, so the thread's own count tells
    // whether any of its generations gave text.
    const std::uint64_t before = inference::generations_with_text();
    // The chain's steps read paragraphs at "\n" alone: a text with "\r"
    // breaks had its paragraphs run into one, and its blank lines lost.
    rewrite_result<std::u32string> result =
        whole_article_chain(paragraph::unify_line_breaks(options.content), options.level,
                            options.skip_review, [&options] {
                              return review_request_target{value_or_throw(claude_key(options)),
                                                           value_or_throw(claude_url(options))};
                            },
                            steps);
    if (!result.ok()) return result;
    if (inference::generations_with_text() == before && !text::strip(options.content).empty())
      return rewrite_failure::no_engine_text(inference::engine_state_text());
    if (text::strip(result.value()).empty()) return rewrite_failure::empty_rewrite();
    return result;
  });
}

}  // namespace scriv::service
