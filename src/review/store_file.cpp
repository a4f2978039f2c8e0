#include "review/store_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "platform/console.h"
#include "text/utf8.h"

namespace scriv::review {

platform::file_read read_store_file(const std::string& path, std::size_t max_bytes) {
  return platform::read_regular_file(path, max_bytes);
}

std::optional<std::string> read_whole_file(const std::string& path, std::size_t max_bytes) {
  auto r = read_store_file(path, max_bytes);
  if (!r.result.ok()) return std::nullopt;
  return std::move(r.bytes);
}

platform::status make_way_for_save(const std::string& path,
                                   const std::function<bool(const text::json& value)>& usable,
                                   if_unreadable unreadable, std::size_t max_bytes) {
  const auto r = read_store_file(path, max_bytes);
  if (is_missing(r)) return {};
  if (is_unreadable(r) && unreadable == if_unreadable::refuse)
    return platform::status::failure(r.result.code(), "cannot read " + r.result.message());
  if (r.result.ok()) {
    if (auto v = text::parse_json(r.bytes); v && usable(*v)) return {};
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string base = path + ".broken-" + stamp;
  std::string target = base;
  std::error_code ec;
  for (int i = 1; std::filesystem::exists(std::filesystem::symlink_status(target, ec)); ++i)
    target = base + "-" + std::to_string(i);
  if (::rename(path.c_str(), target.c_str()) != 0)
    return platform::status::from_errno("cannot set aside " + path);
  if (r.result.code() == EFBIG)
    platform::write_console_line("[review] " + text::escape_for_log(path) + " 超过 " +
                                 std::to_string(max_bytes >> 20) + " MiB，已改名为 " +
                                 text::escape_for_log(target) + " 保留");
  else if (!r.result.ok())
    platform::write_console_line("[review] 无法读取 " + text::escape_for_log(r.result.message()) +
                                 "，已改名为 " + text::escape_for_log(target) + " 保留");
  return {};
}

double unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace scriv::review
