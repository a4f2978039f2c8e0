#include "service/console_line.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "text/utf8.h"

namespace scriv::service {
namespace {

std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

void write_line(std::string_view raw, bool flush) {
  // Lines carry request text (identifiers, paths, failure texts): a control
  // character in it must not start a forged line or make the log binary.
  const std::string line = text::escape_for_log(raw);
  std::lock_guard<std::mutex> lock(output_lock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  if (flush) std::fflush(stdout);
}

}  // namespace

void print_line(std::string_view line) { write_line(line, true); }
void print_line_unflushed(std::string_view line) { write_line(line, false); }

}  // namespace scriv::service
