#include "service/console_line.h"

#include <cstdio>
#include <mutex>

namespace scriv::service {
namespace {

std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

void write_line(std::string_view line, bool flush) {
  std::lock_guard<std::mutex> lock(output_lock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  if (flush) std::fflush(stdout);
}

}  // namespace

void print_line(std::string_view line) { write_line(line, true); }
void print_line_unflushed(std::string_view line) { write_line(line, false); }

}  // namespace scriv::service
