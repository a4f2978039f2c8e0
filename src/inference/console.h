// Internal to src/inference.
// Small helpers the engine manager shares between its parts: console lines
// and file-system facts.
// Thread-safe; none of them throws.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "platform/status.h"

namespace scriv::inference::detail {

// Writes one diagnostic line (UTF-8, without its "\n") to standard output
// through the process's one console line writer (platform/console.h), which
// escapes its control characters.
void print_line(std::string_view line);

// Joins a directory and a name with one "/" (none added when the directory
// already ends with one).
std::string join_path(std::string_view dir, std::string_view name);

// True when any kind of file-system entry exists at `path` (a link is not
// followed).
using platform::path_exists;

// Writes `content` to `path` through the atomic file writer, replacing its
// whole content. A failure names the reason and then the path.
platform::status write_text_file(const std::string& path, std::string_view content);

}  // namespace scriv::inference::detail
