// The whole-article rewrite chain as the rewrite routes call it (the default
// mode, `FULL_MODEL_MODE`): the streaming route sends its result as the only
// final event, then the end marker.
//
// Runs on the request's thread and may block for as long as the generation
// takes. A failure it throws before the final event reaches the HTTP layer
// (the streaming route then answers the server's own 500 reply).
#pragma once

#include <string>

#include "service/rewrite_options.h"

namespace scriv::service {

// The rewritten article for `options` (content is non-empty and stripped;
// the request identifier has already been released from the cancel set).
std::u32string run_whole_article_chain(const rewrite_options& options);

}  // namespace scriv::service
