#include "platform/console.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/atomic_file.h"
#include "text/utf8.h"

namespace scriv::platform {

void write_console_line(std::string_view line) {
  static std::mutex lock;
  try {
    std::string out = text::escape_for_log(line);
    out += '\n';
    std::lock_guard<std::mutex> guard(lock);
    // Whatever a module still holds in stdio's buffer goes first, so the
    // order of lines stays the order they were written in.
    std::fflush(stdout);
    // A failed write (closed output) loses the line, nothing else.
    (void)write_all(STDOUT_FILENO, out);
  } catch (...) {
    // No memory for the line: it is dropped, the caller goes on.
  }
}

}  // namespace scriv::platform
