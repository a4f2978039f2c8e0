#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace scriv::platform {

file_read read_regular_file(const std::string& path, std::size_t max_bytes) {
  file_read out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    out.result = errno == ELOOP ? status::failure(ELOOP, path + ": a symbolic link")
                                : status::from_errno(path);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.result = status::from_errno(path);
  } else if (!S_ISREG(st.st_mode)) {
    out.result = status::failure(ENODEV, path + ": not a regular file");
  } else if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    out.result = status::failure(EFBIG, path + ": larger than " + std::to_string(max_bytes) + " bytes");
  } else {
    // The file may grow while it is read: stop as soon as more than the
    // bound came in.
    std::string bytes;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.result = status::from_errno(path);
        break;
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
      if (bytes.size() > max_bytes) {
        out.result = status::failure(EFBIG, path + ": larger than " + std::to_string(max_bytes) + " bytes");
        break;
      }
    }
    if (out.result.ok()) out.bytes = std::move(bytes);
  }
  ::close(fd);
  return out;
}

}  // namespace scriv::platform
