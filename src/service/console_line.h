// Diagnostics of the service: single lines on standard output. Lines from
// several threads never interleave; control characters inside a line are
// written as escapes, so every line stays one line. Never throws.
#pragma once

#include <string_view>

namespace scriv::service {

// Writes `line` (UTF-8, without "\n") and a line feed, then flushes.
void print_line(std::string_view line);
// The same without the flush: the next flushed line carries it out.
void print_line_unflushed(std::string_view line);

}  // namespace scriv::service
