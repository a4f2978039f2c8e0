// Internal to src/review.
// File helpers shared by review's stored files (configuration, error store,
// rules cache): whole-file reads and setting aside a file that cannot be
// parsed (writes go through platform/atomic_file.h). Thread-safe as far as the
// file system is; callers serialise their own read-change-write cycles.
// Nothing here throws or prints.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "text/json.h"

namespace scriv::review {

// The whole file as bytes; nothing when it is missing or unreadable.
std::optional<std::string> read_whole_file(const std::string& path);

// When `path` exists but cannot be read or is not valid JSON, renames it to
// "<path>.broken-<YYYYmmdd-HHMMSS>" (with a counter when that name is taken)
// so the next write cannot destroy what it held. False when a rename was
// needed and failed.
bool set_aside_if_unparsable(const std::string& path);

// The same for a file that parses but whose value `usable` rejects (a store
// of the wrong shape): such a file is set aside too, under the same name.
bool set_aside_unless(const std::string& path,
                      const std::function<bool(const text::json& value)>& usable);

// Seconds since 1970-01-01 00:00 UTC, with a fractional part.
double unix_now();

}  // namespace scriv::review
