#include "platform/file_read.h"
#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace scriv::platform {

namespace {

file_facts facts_from(const struct stat& st) {
  file_facts f;
  f.device = static_cast<std::uint64_t>(st.st_dev);
  f.inode = static_cast<std::uint64_t>(st.st_ino);
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  f.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  f.regular = S_ISREG(st.st_mode);
  return f;
}

// Opens `path` for reading without waiting and accepts only a regular file:
// the descriptor (or -1 with `why` set) and the file's facts.
int open_regular(const std::string& path, final_link link, status& why, file_facts& facts) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (link == final_link::refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    why = errno == ELOOP && link == final_link::refuse ? status::failure(ELOOP, home_relative(path) + ": a symbolic link")
                                                       : status::from_errno(home_relative(path));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = status::from_errno(home_relative(path));
  } else if (!S_ISREG(st.st_mode)) {
    why = status::failure(ENODEV, home_relative(path) + ": not a regular file");
  } else {
    facts = facts_from(st);
    return fd;
  }
  ::close(fd);
  return -1;
}

// Reads from `fd` until `limit` bytes came in or the file ends.
status read_up_to(int fd, const std::string& path, std::size_t limit, std::string& bytes) {
  char buf[65536];
  while (bytes.size() < limit) {
    const std::size_t want = limit - bytes.size() < sizeof buf ? limit - bytes.size() : sizeof buf;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return status::from_errno(home_relative(path));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

// Exactly `n` bytes into `p`, from the current position or from `offset`.
status read_exactly(int fd, char* p, std::size_t n, std::optional<std::uint64_t> offset) {
  while (n > 0) {
    const ssize_t r = offset ? ::pread(fd, p, n, static_cast<off_t>(*offset)) : ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return status::from_errno();
    if (r == 0) return status::failure(EIO, "the file ended early");
    p += r;
    n -= static_cast<std::size_t>(r);
    if (offset) *offset += static_cast<std::uint64_t>(r);
  }
  return {};
}

// The file read whole from `fd` (closed here), as `read_regular_file` does.
file_read read_open_file(int fd, const std::string& path, const file_facts& facts, std::size_t max_bytes) {
  file_read out;
  if (facts.size > max_bytes) {
    out.result = status::failure(EFBIG, home_relative(path) + ": larger than " + std::to_string(max_bytes) + " bytes");
  } else {
    // The file may grow while it is read: one byte beyond the bound is
    // enough to tell.
    std::string bytes;
    out.result = read_up_to(fd, path, max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1, bytes);
    if (out.result.ok() && bytes.size() > max_bytes)
      out.result = status::failure(EFBIG, home_relative(path) + ": larger than " + std::to_string(max_bytes) + " bytes");
    if (out.result.ok()) out.bytes = std::move(bytes);
  }
  ::close(fd);
  return out;
}

}  // namespace

file_read read_regular_file(const std::string& path, std::size_t max_bytes, final_link link) {
  file_read out;
  file_facts facts;
  const int fd = open_regular(path, link, out.result, facts);
  if (fd < 0) return out;
  return read_open_file(fd, path, facts, max_bytes);
}

int open_same_file(const std::string& path, const file_facts& same_as, status& why) {
  file_facts facts;
  const int fd = open_regular(path, final_link::follow, why, facts);
  if (fd < 0) return -1;
  if (facts.device != same_as.device || facts.inode != same_as.inode) {
    ::close(fd);
    why = status::failure(ESTALE, home_relative(path) + ": another file since it was chosen");
    return -1;
  }
  return fd;
}

void close_file(int fd) {
  if (fd >= 0) ::close(fd);
}

file_read read_same_file(const std::string& path, std::size_t max_bytes, const file_facts& same_as) {
  file_read out;
  const int fd = open_same_file(path, same_as, out.result);
  if (fd < 0) return out;
  return read_open_file(fd, path, same_as, max_bytes);
}

file_read read_file_head(const std::string& path, std::size_t max_bytes) {
  file_read out;
  file_facts facts;
  const int fd = open_regular(path, final_link::follow, out.result, facts);
  if (fd < 0) return out;
  std::string bytes;
  out.result = read_up_to(fd, path, max_bytes, bytes);
  if (out.result.ok()) out.bytes = std::move(bytes);
  ::close(fd);
  return out;
}

std::optional<file_facts> facts_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return facts_from(st);
}

input_file::input_file(const std::string& path) { fd_ = open_regular(path, final_link::follow, state_, facts_); }

input_file::~input_file() {
  if (fd_ >= 0) ::close(fd_);
}

status input_file::read(void* buffer, std::size_t n) {
  return state_.ok() ? read_exactly(fd_, static_cast<char*>(buffer), n, std::nullopt) : state_;
}

status input_file::read_at(void* buffer, std::size_t n, std::uint64_t offset) {
  return state_.ok() ? read_exactly(fd_, static_cast<char*>(buffer), n, offset) : state_;
}

}  // namespace scriv::platform
