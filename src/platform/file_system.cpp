/*
 * Wraps POSIX calls so that failures come back as values: false, an empty list, or a status built
 * from errno. The two-argument home_relative shortens paths purely as text, without touching the
 * disk; the other overload feeds it $HOME, and make_directory uses that one for its error message.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace scriv::platform {

bool path_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> directory_entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

status make_directory(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return status::from_errno("cannot create " + home_relative(path));
  return {};
}

status rename_path(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return status::from_errno();
  return {};
}

std::string home_relative(const std::string& path, const std::string& home) {
  // Trailing slashes go first: home "/home/an/" becomes the 8-character "/home/an", so path[8] of
  // "/home/an/x" is the '/' tested below and the result is "~/x".
  std::string base = home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty() || base == "/" || path.compare(0, base.size(), base) != 0) return path;
  if (path.size() == base.size()) return "~";
  if (path[base.size()] != '/') return path;  // /home/ann is not below /home/an
  return "~" + path.substr(base.size());
}

std::string home_relative(const std::string& path) {
  const char* home = std::getenv("HOME");
  // An unset HOME becomes an empty home, which leaves the path unchanged.
  return home_relative(path, home ? home : "");
}

}  // namespace scriv::platform
