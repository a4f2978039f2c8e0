// Internal to src/launcher.
// The .docx reader and writer of the window functions, on paragraph texts
// only (libzip + pugixml). Pure functions over files; thread-safe; never
// throw, never print.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace scriv::launcher {

// The texts (UTF-8) of the document body's paragraphs, in document order,
// white space kept: runs joined (also inside hyperlinks), a tab as "\t", a
// line break as "\n". No value when the file is not a readable document,
// and none for a crafted one: a document part that declares or unpacks to
// more than 16 MiB is not read past that bound, and one whose markup would
// cost more than 64 MiB to parse is not parsed. Memory stays below about
// 100 MB whatever the archive holds.
std::optional<std::vector<std::string>> read_docx_paragraphs(const std::filesystem::path& path);

// Writes a minimal valid document with one paragraph per text (a tab
// becomes a tab element, a "\r" a line break), through a temporary file
// renamed over `path`. False, with the old file untouched, on any failure,
// including text that XML cannot carry (control characters).
bool write_docx(const std::filesystem::path& path, const std::vector<std::string>& paragraphs);

}  // namespace scriv::launcher
