#include "review/claude_config_route.h"

#include <optional>

#include "review/claude_config.h"
#include "text/chars.h"
#include "text/json.h"
#include "text/utf8.h"

namespace scriv::review {
namespace {

bool empty_value(const text::json& v) {
  return v.is_null() || (v.is_string() && v.get<std::string>().empty());
}

// A text member of the configuration, stripped; empty when absent.
std::u32string text_of(const text::json& cfg, const char* name) {
  auto it = cfg.find(name);
  if (it == cfg.end() || !it->is_string()) return {};
  return text::strip(text::from_utf8(it->get<std::string>()));
}

text::route_reply get_config() {
  std::string key_problem;
  text::json cfg = _claude_cfg_load(&key_problem);
  if (!cfg.is_object()) cfg = text::json::object();
  const std::u32string key = text_of(cfg, "claude_key");
  text::json out = text::json::object();
  out["success"] = true;
  out["hasKey"] = !key.empty();
  out["key_len"] = key.size();
  out["claude_key"] = key.empty() ? std::string() : text::to_utf8(masked_key(key));
  // Why a key the page may remember is not there.
  if (!key_problem.empty()) out["key_error"] = key_problem;
  for (const char* name : {"claude_url", "claude_plat"}) {
    auto it = cfg.find(name);
    out[name] = (it == cfg.end() || empty_value(*it)) ? text::json("") : *it;
  }
  // The endpoint used when none is stored (the setting; often empty): the
  // page must not promise a default that is not there.
  out["default_url"] = text::to_utf8(text::strip(CLAUDE_URL()));
  return text::json_route_reply(out);
}

// A text member of the body as it will be stored: stripped text, with null
// and false meaning "clear it". Nothing for any other type.
std::optional<std::u32string> stored_text(const text::json& v) {
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return std::u32string();
  if (v.is_string()) return text::strip(text::from_utf8(v.get<std::string>()));
  return std::nullopt;
}

// The endpoint a review goes to for a stored URL (empty: the default one).
std::u32string endpoint_of(const std::u32string& url) { return url.empty() ? CLAUDE_URL() : url; }

// Why the body of a post cannot be saved: a key or URL that is no text, or
// a key with a control character; nothing when it can.
std::optional<std::string> body_error(const text::json& body) {
  for (const char* name : {"claude_key", "claude_url"}) {
    if (body.contains(name) && !stored_text(body[name])) return std::string(name) + " must be text";
  }
  if (body.contains("claude_key") && key_has_control_char(*stored_text(body["claude_key"])))
    return std::string(KEY_CONTROL_CHAR_ERROR) + "，设置没有改变";
  return std::nullopt;
}

// Makes the change of `body` in `cfg`. True when it dropped a stored key
// (the endpoint moved and no key came with it).
bool apply_config_change(text::json& cfg, const text::json& body) {
  bool key_dropped = false;
  const std::u32string old_key = text_of(cfg, "claude_key");
  std::optional<std::u32string> new_key;  // nothing: the body keeps the stored key
  if (body.contains("claude_key")) {
    std::u32string sent = *stored_text(body["claude_key"]);
    // The page shows only the masked key; sending it back means "keep".
    if (sent != masked_key(old_key)) new_key = std::move(sent);
  }
  if (body.contains("claude_url")) {
    const std::u32string url = *stored_text(body["claude_url"]);
    // Any local program may post here. A stored key is bound to the
    // endpoint it was saved with: moving the endpoint without giving a key
    // drops it, or the next review would send it wherever the post said.
    // (Also a stored key that does not open here: its key file may return.)
    if (!new_key && endpoint_of(url) != endpoint_of(text_of(cfg, "claude_url"))) {
      new_key = U"";
      key_dropped = !old_key.empty();
    }
    cfg["claude_url"] = text::to_utf8(url);
  }
  if (new_key) {
    // An empty key leaves no member: a protected value that does not open
    // here must not come back when its key file does.
    if (new_key->empty())
      cfg.erase("claude_key");
    else
      cfg["claude_key"] = text::to_utf8(*new_key);
  }
  if (body.contains("claude_plat")) cfg["claude_plat"] = body.at("claude_plat");
  return key_dropped;
}

text::route_reply post_config(const text::route_request& request) {
  // No body means no change; anything else must be one JSON object, or
  // nothing is saved (a malformed body used to be saved as "no change" and
  // answered as a success).
  text::json body = text::json::object();
  if (!request.body.empty()) {
    auto parsed = text::parse_json(request.body);
    if (!parsed || !parsed->is_object())
      return text::json_route_reply(
          {{"success", false}, {"error", "请求体不是 JSON 对象（或不是有效的 UTF-8），设置没有改变"}},
          400);
    body = std::move(*parsed);
  }
  if (auto error = body_error(body)) return text::json_route_reply({{"success", false}, {"error", *error}}, 400);
  bool key_dropped = false;
  const platform::status saved =
      update_claude_cfg([&](text::json& cfg) { key_dropped = apply_config_change(cfg, body); });
  if (!saved.ok())
    return text::json_route_reply({{"success", false}, {"error", "配置保存失败: " + saved.message()}});
  text::json reply = {{"success", true}};
  if (key_dropped) {
    reply["hasKey"] = false;
    reply["key_dropped"] = true;
    reply["message"] = "接口地址已更改，原密钥只用于原来的地址，已清除；请为新地址重新填写密钥";
  }
  return text::json_route_reply(reply);
}

}  // namespace

text::route_reply api_claude_config(const text::route_request& request) {
  try {
    if (request.method == "GET") return get_config();
    if (request.method == "POST") return post_config(request);
    return text::json_route_reply({{"success", false}, {"error", "method not allowed"}}, 405);
  } catch (const std::exception& e) {
    return text::json_route_reply({{"success", false}, {"error", e.what()}}, 500);
  }
}

}  // namespace scriv::review
