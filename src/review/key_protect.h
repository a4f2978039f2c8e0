// Internal to src/review.
// Per-user protection of the review key at rest, standing in for the
// desktop's per-user data protection: AES-256-GCM under a random 32-byte key
// kept in the user's own configuration directory ($XDG_CONFIG_HOME, else
// ~/.config; folder "scriv", file "review.key", mode 0600), made on the first
// protection. Internal to src/review. Thread-safe. Never throws or prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace scriv::review {

// The Base64 text (standard alphabet) of the protected UTF-8 bytes; nothing,
// with `failure` set to why, when the key file cannot be made or read.
std::optional<std::string> protect_secret(std::string_view plain, platform::status* failure = nullptr);

// The plain bytes of a value made by `protect_secret` for this user; nothing
// when it is not Base64, not ours, or does not authenticate under this key.
// Never creates the key file.
std::optional<std::string> unprotect_secret(std::string_view stored);

// True when `stored` has the form `protect_secret` gives, whether or not it
// unprotects for this user (a value copied from another user or machine).
// Never reads the key file.
bool looks_protected(std::string_view stored);

}  // namespace scriv::review
