// Settings: configuration read from environment variables prefixed YANLAN_.
// Each setting's name and default is documented in the README. Never a secret
// as a default. Thread-safe; read at the time of the call.
#pragma once

#include <string>
#include <vector>

namespace scriv::platform {

// The value of `YANLAN_<name>` (pass the name without the prefix), or
// `fallback` when unset.
std::string setting(const std::string& name, const std::string& fallback = "");

// Drive roots that stand in for the product's "D:\" and "C:\" candidates, in
// that order (setting YANLAN_DRIVE_ROOTS, a ':'-separated list, empty by
// default on this platform).
std::vector<std::string> drive_roots();

}  // namespace scriv::platform
