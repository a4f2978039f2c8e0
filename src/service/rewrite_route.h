// Internal to src/service.
// POST "/api/rewrite": the non-streaming rewrite route. It reads the rewrite
// options, refuses empty content, removes echo blocks from the input and
// answers once, when all work is done, with one JSON reply:
// {"success": true, "result": ...} (in per-paragraph mode also "segments",
// one {"orig", "new"} record per paragraph) or {"success": false, "error":
// ...}, HTTP status 200 for every outcome it handles. In per-paragraph mode
// an engine that gave no text for any paragraph is such a failure.
//
// Runs on the request's thread and blocks for the whole rewrite. Thread-safe:
// requests share only the engine and the services' own state. A body that is
// JSON but not an object, or a `content` that is not text, is not handled
// here: the failure reaches the HTTP layer, which answers its own 500 reply.
#pragma once

#include "text/http_message.h"

namespace scriv::service {

text::route_reply api_rewrite(const text::route_request& request);

}  // namespace scriv::service
