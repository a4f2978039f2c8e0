// A prompt against the running engine's context, measured by the engine.
#include "inference/completion.h"
#include "inference/engine_address.h"
#include "inference/testing.h"
#include "inference/yanlan_client.h"
#include "platform/http_client.h"
#include "text/json.h"
#include "text/utf8.h"

namespace scriv::inference {

namespace {

// Both answer at once (neither waits for a slot), also while the engine generates.
constexpr double MEASURE_TIMEOUT_S = 10;

// The tokens one request may hold, as the engine reports them.
std::optional<long long> slot_context() {
  auto props = engine_props(MEASURE_TIMEOUT_S);
  if (!props) return std::nullopt;
  auto settings = props->find("default_generation_settings");
  if (settings == props->end() || !settings->is_object()) return std::nullopt;
  auto n_ctx = settings->find("n_ctx");
  if (n_ctx == settings->end() || !n_ctx->is_number_integer()) return std::nullopt;
  long long n = n_ctx->get<long long>();
  // A context of zero or less counts as unknown, so a caller that gets a value can rely on it
  // being positive.
  return n > 0 ? std::optional<long long>(n) : std::nullopt;
}

// Lets the engine cut the prompt into tokens and counts the entries of the array it returns; an
// empty array is a valid count of 0.
std::optional<long long> prompt_tokens(std::u32string_view prompt) {
  text::json req = text::json::object();
  req["content"] = text::to_utf8(prompt);
  // Counted as the completion counts it.
  req["add_special"] = true;
  req["parse_special"] = true;
  post_result r = _http_post("/tokenize", req, MEASURE_TIMEOUT_S);
  // `reply` is set only when there is no failure, so the failure has to be tested first.
  if (r.failure || !r.reply->is_object()) return std::nullopt;
  auto tokens = r.reply->find("tokens");
  if (tokens == r.reply->end() || !tokens->is_array()) return std::nullopt;
  return static_cast<long long>(tokens->size());
}

}  // namespace

std::optional<text::json> engine_props(double timeout) {
  platform::http_request r;
  r.url = YANLAN_URL() + "/props";
  r.connect_timeout_s = timeout;
  r.idle_timeout_s = timeout;
  platform::http_response resp = platform::http_send(r);
  if (!resp.replied() || resp.status != 200 || !text::is_valid_utf8(resp.body))
    return std::nullopt;
  auto props = text::parse_json(resp.body);
  if (!props || !props->is_object()) return std::nullopt;
  return props;
}

// The context comes first because that call starts the engine when needed; the token count does
// not, and relies on a running one.
std::optional<context_measure> measure_prompt(std::u32string_view prompt) {
  auto context = engine_context_tokens();
  if (!context) return std::nullopt;
  auto tokens = prompt_token_count(prompt);
  // Tests for a missing value, not for zero: a prompt of 0 tokens is still measured.
  if (!tokens) return std::nullopt;
  return context_measure{*tokens, *context};
}

std::optional<long long> engine_context_tokens() {
  // The order matters: `ensure_started` is reached only when no other backend is set and the
  // request still runs, so a stopped request does not start an engine.
  if (generation_backend_set() || request_stopped() || !ensure_started()) return std::nullopt;
  return slot_context();
}

std::optional<long long> prompt_token_count(std::u32string_view prompt) {
  // With no engine listening, the request itself fails and the result is no value.
  if (generation_backend_set() || request_stopped()) return std::nullopt;
  return prompt_tokens(prompt);
}

}  // namespace scriv::inference
