/*
 * Supplies stateless helpers for console lines, paths and text files as thin layers over the
 * platform code.
 */
#include "inference/console.h"

#include "platform/atomic_file.h"
#include "platform/console.h"

namespace scriv::inference::detail {

void print_line(std::string_view line) { platform::write_console_line(line); }

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty `dir` gets the slash too: "" and "a" give "/a", a path from the root.
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

platform::status write_text_file(const std::string& path, std::string_view content) {
  const platform::status s = platform::write_file_atomically(path, content);
  if (s.ok()) return s;
  return platform::status::failure(s.code(), s.message() + ": '" + path + "'");
}

}  // namespace scriv::inference::detail
