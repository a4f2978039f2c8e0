#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace scriv::platform {

void write_console_line(std::string_view line) {
  static std::mutex lock;
  try {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out += '\n';
    std::lock_guard<std::mutex> guard(lock);
    // Whatever a module still holds in stdio's buffer goes first, so the
    // order of lines stays the order they were written in.
    std::fflush(stdout);
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  } catch (...) {
    // No memory for the line: it is dropped, the caller goes on.
  }
}

}  // namespace scriv::platform
