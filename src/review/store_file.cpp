#include "review/store_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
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

bool replace_file_atomically(const std::string& path, const std::string& bytes,
                             std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
  };
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string tmp =
      path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng() & 0xffffffffu);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot create " + tmp);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = saved;
      return fail("cannot write " + tmp);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return fail("cannot flush " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return fail("cannot rename onto " + path);
  }
  return true;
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
