// JSON at the edges: one reader over nlohmann-json (member order kept) and
// four writers, one per wire format, each byte-exact:
//   - route replies: compact, keys sorted at every level, non-ASCII as
//     lower-case \u escapes (UTF-16 pairs beyond the BMP), then "\n";
//   - event payloads: insertion order, ", " and ": " separators, UTF-8 raw;
//   - outgoing request bodies: insertion order, ", " and ": ", ASCII only
//     (non-ASCII as \u escapes);
//   - files: insertion order, two-space indent, UTF-8 raw.
// Escapes in every writer: \" \\ \n \r \t \b \f, other controls as \u00XX;
// the two ASCII-only writers escape U+007F too. Floats are written with
// `float_text` (shortest round trip), non-finite ones as the bare words NaN,
// Infinity, -Infinity; integers as integers. The bytes each writer gives are
// pinned by the wire table of tests/text/json_test.cpp. Strings in a `json`
// value are UTF-8; broken bytes put there by code are written as U+FFFD, so
// the output is always UTF-8.
// All functions are pure and thread-safe; none prints or blocks, the writers
// never fail.
//
// Exceptions: `parse_json` gives no value for bytes that are not JSON and
// throws nothing; the writers throw only std::bad_alloc. Work on a `json`
// value itself is nlohmann-json's and throws its json::exception (type_error
// from get<> of the wrong type, out_of_range from at() on a missing key), so
// readers of outside data test a member's type and presence first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "text/http_message.h"

namespace scriv::text {

using json = nlohmann::ordered_json;

// Parses a whole document; no value for anything that is not valid JSON
// (including invalid UTF-8 and lone surrogate escapes) and for documents
// nested more than 1000 arrays or objects deep. Never throws.
std::optional<json> parse_json(std::string_view bytes);

// A request body as JSON: parsed when `content_type` declares JSON
// ("application/json" or "application/<subtype>+json", parameters and case
// ignored) and the body is valid JSON. A browser's JSON.stringify writes a
// cut surrogate pair (half an emoji) as a lone "\ud83d"-style escape, which
// `parse_json` refuses; such escapes read as U+FFFD instead of voiding the
// whole body. No value for an empty body, another content type or text that
// is not JSON.
std::optional<json> parse_request_json(std::string_view content_type, std::string_view body);

std::string write_route_reply(const json& value);
std::string write_event_payload(const json& value);

// A route's JSON reply: `value` written as a route reply, content type
// "application/json", with `status`.
route_reply json_route_reply(const json& value, int status = 200);
std::string write_request_body(const json& value);
std::string write_json_file(const json& value);

// A text as one JSON string literal in the request-body form: quoted,
// escaped, non-ASCII as \u escapes. Being ASCII only, it is also a valid
// script string literal whatever the text holds (the launcher's page scripts).
std::string json_string_literal(std::string_view utf8);

// The truthiness of a request value: null, false, 0, 0.0, "", [] and {} are
// false; everything else is true.
bool is_truthy(const json& value);

// Convenience: a string member as code-point text, or `fallback` when absent
// or not a string.
std::u32string get_text(const json& object, std::string_view key, std::u32string_view fallback = U"");

}  // namespace scriv::text
