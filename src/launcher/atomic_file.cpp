/*
 * Puts a file's new content in a hidden temporary beside the target and brings it into place with
 * one rename. The constructor opens the temporary, write() appends to it, and commit() flushes,
 * closes and renames; the destructor deletes what was not committed. The descriptor fd_ links
 * these steps: while it is negative, write() and commit() return false.
 */
#include "launcher/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace scriv::launcher {

atomic_file::atomic_file(const std::filesystem::path& target) : target_(target) {
  static std::atomic<unsigned> counter{0};
  mode_t mode = 0644;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // For "a.txt" in process 4242 the first name is ".a.txt.4242.0.part"; the counter keeps apart
  // objects of one process.
  temp_ = target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                                  std::to_string(counter++) + ".part");
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
  } else {
    ::fchmod(fd_, mode);  // the umask must not narrow an existing file's rights
  }
}

atomic_file::~atomic_file() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

bool atomic_file::write(const char* data, std::size_t n) {
  if (fd_ < 0) return false;
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      error_ = std::strerror(errno);
      return false;
    }
    // A short write is no error: the loop sends the rest.
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool atomic_file::commit() {
  if (fd_ < 0) return false;
  bool good = ::fsync(fd_) == 0;
  if (!good) error_ = std::strerror(errno);
  if (::close(fd_) != 0 && good) {
    good = false;
    error_ = std::strerror(errno);
  }
  fd_ = -1;
  if (!good) return false;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    error_ = std::strerror(errno);
    return false;
  }
  committed_ = true;
  return true;
}

}  // namespace scriv::launcher
