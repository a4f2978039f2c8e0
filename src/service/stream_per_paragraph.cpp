// Per-paragraph streaming: the generation workers and the polling loop land
// here; until then the mode answers the server's 500 reply rather than an
// empty stream that would look like success.
#include "service/stream_per_paragraph.h"

#include <stdexcept>

namespace scriv::service {

event_generator per_paragraph_stream(rewrite_options options) {
  (void)options;
  throw std::runtime_error("per-paragraph streaming is not available in this build");
  co_return;
}

}  // namespace scriv::service
