// JSON at the edges: one reader over nlohmann-json (member order kept) and
// four writers, one per wire format, each byte-exact:
//   - route replies: compact, keys sorted at every level, non-ASCII as
//     lower-case \u escapes (UTF-16 pairs beyond the BMP), then "\n";
//   - event payloads: insertion order, ", " and ": " separators, UTF-8 raw;
//   - outgoing request bodies: insertion order, ", " and ": ", ASCII only
//     (non-ASCII as \u escapes);
//   - files: insertion order, two-space indent, UTF-8 raw.
// Escapes in every writer: \" \\ \n \r \t \b \f, other controls as \u00XX;
// the two ASCII-only writers escape U+007F too, as the reference does.
// Floats are written with `float_text` (shortest round trip, the reference's
// layout), non-finite ones as the reference's NaN, Infinity, -Infinity;
// integers as integers. Strings in a `json` value are UTF-8; broken bytes
// put there by code are written as U+FFFD, so the output is always UTF-8.
// All functions are pure and thread-safe; none prints or blocks, the writers
// never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace scriv::text {

using json = nlohmann::ordered_json;

// Parses a whole document; no value for anything that is not valid JSON
// (including invalid UTF-8 and lone surrogate escapes) and for documents
// nested more than 1000 arrays or objects deep. Never throws.
std::optional<json> parse_json(std::string_view bytes);

std::string write_route_reply(const json& value);
std::string write_event_payload(const json& value);
std::string write_request_body(const json& value);
std::string write_json_file(const json& value);

// The truthiness of a request value: null, false, 0, 0.0, "", [] and {} are
// false; everything else is true.
bool is_truthy(const json& value);

// Convenience: a string member as code-point text, or `fallback` when absent
// or not a string.
std::u32string get_text(const json& object, std::string_view key, std::u32string_view fallback = U"");

}  // namespace scriv::text
