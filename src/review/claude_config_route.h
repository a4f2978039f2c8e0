// The page's view of the review configuration: route "/api/claude/config".
//
// GET answers the stored key only in masked form (first six characters and
// "..."), with its length and whether one is stored, plus the stored endpoint
// URL and platform choice. POST stores `claude_key`, `claude_url` and
// `claude_plat` when the body names them; sending back the masked key keeps
// the stored key. Both methods read the configuration file anew.
//
// Thread-safe (the file is written under the configuration's own lock). Never
// throws. A body that is not a JSON object counts as an empty object. Replies
// (status 200): {"success": true}, or {"success": false, "error": ...} when
// the file could not be written (the key is never stored unprotected).
// A `claude_key` or `claude_url` that is neither text, null nor false gets
// status 400 and changes nothing; other methods get status 405.
#pragma once

#include "text/http_message.h"

namespace scriv::review {

text::route_reply api_claude_config(const text::route_request& request);

}  // namespace scriv::review
