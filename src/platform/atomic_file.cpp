#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace scriv::platform {
namespace {

std::string temp_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + "."; }

std::filesystem::path directory_of(const std::filesystem::path& target) {
  auto dir = target.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

}  // namespace

atomic_file::atomic_file(std::filesystem::path target, unsigned mode, mode_rule rule) : target_(std::move(target)) {
  static std::atomic<unsigned> counter{0};
  struct stat st;
  if (rule == mode_rule::existing_or_given && ::stat(target_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  temp_ = target_.parent_path() / (temp_prefix(target_) + std::to_string(::getpid()) + "." +
                                   std::to_string(counter++) + ".part");
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd_ < 0) {
    state_ = status::from_errno();
    temp_.clear();
    done_ = true;
  } else {
    ::fchmod(fd_, static_cast<mode_t>(mode));
  }
}

atomic_file::~atomic_file() { abandon(); }

void atomic_file::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!done_ && !temp_.empty()) ::unlink(temp_.c_str());
  if (state_.ok() && !done_) state_ = status::failure(ECANCELED, "abandoned");
  done_ = true;
}

status atomic_file::write(std::string_view bytes) {
  if (done_ || !state_.ok()) return state_.ok() ? status::failure(EBADF, "already finished") : state_;
  const char* data = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      state_ = status::from_errno();
      return state_;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

status atomic_file::commit(existing when_present) {
  if (done_ || !state_.ok()) return state_.ok() ? status::failure(EBADF, "already finished") : state_;
  status result;
  if (::fsync(fd_) != 0) result = status::from_errno();
  if (::close(fd_) != 0 && result.ok()) result = status::from_errno();
  fd_ = -1;
  if (result.ok()) {
    if (when_present == existing::replace) {
      if (::rename(temp_.c_str(), target_.c_str()) != 0) result = status::from_errno();
    } else {
      // A hard link never replaces: of two writers racing to create the
      // target, exactly one wins.
      if (::link(temp_.c_str(), target_.c_str()) != 0) result = status::from_errno();
      ::unlink(temp_.c_str());
    }
  }
  if (!result.ok()) {
    ::unlink(temp_.c_str());
    state_ = result;
    done_ = true;
    return result;
  }
  done_ = true;
  // The rename is durable only once the directory's entries are on disk.
  state_ = sync_directory(directory_of(target_));
  return state_;
}

void atomic_file::remove_leftovers(const std::filesystem::path& target) {
  const std::string prefix = temp_prefix(target);
  const auto dir = directory_of(target);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() > prefix.size() + 5 && name.substr(0, prefix.size()) == prefix &&
        name.substr(name.size() - 5) == ".part") {
      ::unlink((dir / std::string(name)).c_str());
    }
  }
  ::closedir(d);
}

status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  atomic_file out(target, mode);
  if (status s = out.write(bytes); !s.ok()) return s;
  return out.commit();
}

status sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return status::from_errno();
  status result;
  if (::fsync(fd) != 0 && errno != EINVAL) result = status::from_errno();
  ::close(fd);
  return result;
}

}  // namespace scriv::platform
