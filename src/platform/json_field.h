// The text members of a request's JSON body, read with the one refusal every
// route gives for a value that is not a text. Pure and thread-safe; never
// prints, never throws (except std::bad_alloc).
#pragma once

#include <string>
#include <string_view>

#include "platform/status.h"
#include "text/json.h"

namespace scriv::platform {

// The member `key` of `body` as text into `out`: empty when absent or false
// (`text::is_truthy`: null, "", 0, [], {}), else the member's text stripped of
// white space. A true value of another kind is invalid, with the message
// "KEY 不是文本 (TYPE)" and `out` empty: the message names only the kind of
// value, since a misplaced review key must not reach a reply or a log.
status read_text_field(const text::json& body, std::string_view key, std::u32string& out);

}  // namespace scriv::platform
