/*
 * Runs the article steps over one sample source and its rewrite, dropping the results, since the
 * calls matter for what they build.
 */
#include "article/pieces.h"
#include "article/whole_article.h"
#include "text/warm_up_sample.h"

namespace scriv::article {

void warm_up() {
  // Argument order differs below: `_restore_paragraphs` takes the draft first, the order, quality
  // and time checks the source.
  const std::u32string_view src = text::WARM_UP_SOURCE, out = text::WARM_UP_REWRITE;
  (void)_restore_paragraphs(out, src);
  (void)_fix_paragraph_order(src, out);
  (void)_full_quality_ok(src, out);
  (void)_detect_time_misread(src, out);
  (void)split_chunk(src, 60);
  (void)join_subs(split_dense(src));
}

}  // namespace scriv::article
