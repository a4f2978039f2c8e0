/*
 * Takes the current time in the local zone and returns it as formatted text or a year.
 */
#include "platform/local_time.h"

#include <time.h>

#include <ctime>

namespace scriv::platform {
namespace {

std::tm local_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string local_time_text(const char* format) {
  const std::tm tm = local_now();
  char buf[64];
  // A text of 64 bytes or more yields n = 0, hence an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

int local_year() { return local_now().tm_year + 1900; }

}  // namespace scriv::platform
