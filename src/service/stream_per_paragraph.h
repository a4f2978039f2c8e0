// The per-paragraph stream producer of "/api/rewrite/stream" (mode chosen
// when `FULL_MODEL_MODE` is false): stream, done, update and final events for
// the paragraphs of the article, then the end marker.
//
// Runs on the request's thread as the HTTP layer pulls its events (see
// event_stream.h for the producer contract, clean-up and failures).
#pragma once

#include "service/event_stream.h"
#include "service/rewrite_options.h"

namespace scriv::service {

// `options.content` is non-empty and its identifier has been released from
// the cancel set already.
event_generator per_paragraph_stream(rewrite_options options);

}  // namespace scriv::service
