// Internal to src/inference.
// The engine's completion protocol as the generation calls use it: one JSON
// POST to the engine address, and the failure kinds of an engine request.
// Stateless and lock-free: every call opens its own connection.
#pragma once

#include <optional>
#include <string>

#include "platform/http_client.h"
#include "text/json.h"

namespace scriv::inference {

// A failed engine request as the HTTP client reported it.
struct engine_failure {
  platform::http_failure kind = platform::http_failure::other;  // none: a reply arrived
  long status = 0;    // an error status, when the engine answered with one
  bool data = false;  // the reply could not be read (bad JSON, bad UTF-8, ...)
  std::string text;   // the failure's text, for log lines
};

struct post_result {
  std::optional<text::json> reply;  // the parsed reply when there is no failure
  std::optional<engine_failure> failure;
};

// POSTs `payload` (ASCII JSON, "Content-Type: application/json") to the
// engine address + `path`; `timeout` bounds the connection set-up and every
// single wait for data. A failure to connect, a time-out, an error status
// and a body that is not valid UTF-8 or JSON come back as the failure.
post_result _http_post(const std::string& path, const text::json& payload, double timeout = 300);

// GET "/props" of whatever answers on the engine address: its JSON object,
// or no value (no answer, an error status, not a JSON object).
std::optional<text::json> engine_props(double timeout);

}  // namespace scriv::inference
