#include "review/store_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace scriv::review {

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

bool set_aside_if_unparsable(const std::string& path) {
  return set_aside_unless(path, [](const text::json&) { return true; });
}

bool set_aside_unless(const std::string& path,
                      const std::function<bool(const text::json& value)>& usable) {
  auto bytes = read_whole_file(path);
  if (bytes) {
    if (auto v = text::parse_json(*bytes); v && usable(*v)) return true;
  }
  if (!bytes) {
    // Missing is fine; a file that exists but cannot be read still holds
    // whatever it held, and a rename over it would lose that.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string base = path + ".broken-" + stamp;
  std::string target = base;
  for (int i = 1; std::filesystem::exists(target); ++i) target = base + "-" + std::to_string(i);
  return ::rename(path.c_str(), target.c_str()) == 0;
}

double unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace scriv::review
