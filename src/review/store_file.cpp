#include "review/store_file.h"

#include <cerrno>
#include <chrono>

#include "platform/atomic_file.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/local_time.h"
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
  const std::string base = path + ".broken-" + platform::local_time_text("%Y%m%d-%H%M%S");
  std::string target = base;
  for (int i = 1; platform::path_exists(target); ++i) target = base + "-" + std::to_string(i);
  if (platform::status moved = platform::rename_path(path, target); !moved.ok())
    return platform::status::failure(moved.code(), "cannot set aside " + platform::home_relative(path) + ": " + moved.message());
  if (r.result.code() == EFBIG)
    platform::write_console_line("[review] " + platform::home_relative(path) + " 超过 " + std::to_string(max_bytes >> 20) +
                                 " MiB，已改名为 " + platform::home_relative(target) + " 保留");
  else if (!r.result.ok())
    platform::write_console_line("[review] 无法读取 " + r.result.message() + "，已改名为 " +
                                 platform::home_relative(target) + " 保留");
  return {};
}

platform::status write_store_file(const std::string& path, std::string_view bytes) {
  return platform::write_file_atomically(path, bytes, STORE_FILE_MODE,
                                        platform::atomic_file::mode_rule::exactly);
}

double unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace scriv::review
