// Whole-article mode of the streaming route: the chain, with the review key
// and endpoint read from the request only when the review step runs.
#include "service/whole_article_route.h"

#include "service/whole_article_chain.h"

namespace scriv::service {

std::u32string run_whole_article_chain(const rewrite_options& options) {
  return whole_article_chain(options.content, options.level, options.skip_review, [&options] {
    return review_target{claude_key(options), claude_url(options)};
  });
}

}  // namespace scriv::service
