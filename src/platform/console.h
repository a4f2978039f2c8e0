// The one console line writer of the process. Every module's diagnostics
// (service, engine manager, article, post-processing, review, the guard) go
// through it: each line is handed to the operating system in a single write
// of the line and its "\n", under one process-wide lock, so lines of two
// modules or threads never merge, whatever else runs. Lines carry outside
// text (paths, request identifiers, failure texts of peers), so the writer
// escapes every control character and line separator in them
// (text::escape_for_log): no text can start a forged line or make the log
// binary. Thread-safe. Never throws, never blocks beyond the write itself; a
// failed write (closed output) is ignored.
#pragma once

#include <string_view>

namespace scriv::platform {

// Writes `line` (UTF-8, without its "\n"), its control characters escaped,
// and a line feed to standard output.
void write_console_line(std::string_view line);

}  // namespace scriv::platform
