// The review configuration `claude_config.json` beside the service: which key,
// endpoint, model and fall-back endpoints a review uses when its caller does
// not name them, and the built-in defaults behind it.
//
// The key is kept protected at rest: AES-256-GCM under a per-user key file
// ($XDG_CONFIG_HOME or ~/.config, folder "scriv", file "review.key", mode
// 0600, made on the first save that stores a key). A stored value that is
// not in protected form (written into the file by hand) is used as the key
// itself; one in protected form that does not open (the key file is gone,
// or the file came from another user) is no key at all, and saves keep it
// as it is.
//
// `init_claude_config` runs once at start-up, before any other function here.
// The file is read only when it is a regular file (no FIFO, device or
// symbolic link; the read never blocks) of at most 4 MiB.
//
// Thread-safety: loads may run anywhere at any time; every write replaces the
// file through a temporary file and a rename under one process lock, and a
// file that cannot be parsed is set aside (".broken-<time>") before it is
// replaced, and so is one whose JSON value is not an object or that is
// larger than 4 MiB (logged). A file that exists but cannot be read is never
// set aside or replaced: saves fail, saying why. Nothing here throws;
// only setting aside an oversized file prints.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "text/json.h"

namespace scriv::review {

// Fixes the path of `claude_config.json` in `service_dir`, and removes the
// temporary files that a save cut off by the end of its process left there.
void init_claude_config(const std::string& service_dir);
// The configuration path (empty before `init_claude_config`).
std::string _claude_cfg_path();

// Built-in defaults. The default endpoint is the setting YANLAN_CLAUDE_URL
// (empty by default); the default key is always empty.
inline constexpr const char32_t* CLAUDE_KEY = U"";
inline constexpr const char32_t* CLAUDE_MODEL = U"claude-opus-4-5-20251101";
inline constexpr bool CLAUDE_REVIEW_ENABLED = true;
std::u32string CLAUDE_URL();

// The file's object with `claude_key` unprotected; an empty object when the
// file is missing, cannot be read or is not JSON. A stored key that cannot be opened loads as
// the empty text, and `key_problem` (when given) is then set to why. Never
// fails.
text::json _claude_cfg_load(std::string* key_problem = nullptr);

// Runs load-change-save as one cycle under the configuration's lock: the
// changed value is written whole, protecting `claude_key`. An unchanged key
// that is stored protected keeps that form byte for byte (also when it was
// protected for another user); a key written into the file by hand is
// protected. A failure (file untouched) when the write or the protection
// failed, or the file in place cannot be read, saying why.
platform::status update_claude_cfg(const std::function<void(text::json& cfg)>& change);

// The first six characters of `key` followed by "...".
std::u32string masked_key(std::u32string_view key);

// True when `key` holds a control character (C0, DEL or C1; CR and LF
// among them): sent in the Authorization header it would end the line and
// add headers or a request of its own, so such a key is refused, never sent
// or stored.
bool key_has_control_char(std::u32string_view key);

// The refusal of such a key, for replies and log lines.
inline constexpr const char* KEY_CONTROL_CHAR_ERROR = "密钥含控制字符（如换行），未使用";

// What a review call will use, resolved from the caller's values, the file
// and the defaults. The stored key goes only to stored endpoints: when the
// caller names a URL that is neither the stored endpoint nor a fall-back
// endpoint and brings no key of its own, `key` is empty.
struct review_target {
  std::u32string key;
  std::u32string url;  // the first endpoint
  std::u32string model;
  std::vector<std::u32string> endpoints;  // url, then usable fall-backs
};
review_target resolve_review_target(const text::json& cfg, std::u32string_view caller_key,
                                    std::u32string_view caller_url);

}  // namespace scriv::review
