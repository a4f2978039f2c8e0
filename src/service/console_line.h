// Internal to src/service.
// Diagnostics of the service: single lines on standard output, through the
// process's one console line writer (platform/console.h), which keeps lines
// of other modules and threads apart and escapes control characters, so
// every line stays one line. Never throws.
#pragma once

#include <string_view>

namespace scriv::service {

// Writes `line` (UTF-8, without "\n") and a line feed in one write.
void print_line(std::string_view line);

}  // namespace scriv::service
