// Reading files that something else may have put in place of the one
// expected: a FIFO, a device, a symbolic link to /dev/zero or a file of
// gigabytes. Every read of content here takes only a regular file, never
// blocks on anything else and never takes in more than the caller asked for:
// a small file whole, the head of a file, a large file in pieces; and the
// facts of a file (its identity, size and times). Thread-safe (an `input_file` is used
// by one thread at a time); nothing here throws (except std::bad_alloc) or
// prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/status.h"

namespace scriv::platform {

// What `read_regular_file` found. `result` is ok with the whole content in
// `bytes`, or says why not, by its code:
// - ENOENT: there is no such file;
// - EFBIG: a regular file larger than the bound (nothing is read);
// - ELOOP: the path names a symbolic link (never followed);
// - ENODEV: not a regular file (a FIFO, a device, a directory, a socket);
// - any other errno: the open or the read failed (EACCES, EIO, ...).
struct file_read {
  status result;
  std::string bytes;
};

// Whether a symbolic link that `path` names is followed or refused (ELOOP).
enum class final_link { refuse, follow };

// Opens `path` without waiting (O_NONBLOCK: a FIFO with no writer does not
// hold the caller), by default without following a final symbolic link,
// accepts only a regular file of at most `max_bytes`, and reads it whole.
file_read read_regular_file(const std::string& path, std::size_t max_bytes,
                            final_link link = final_link::refuse);

// The first `max_bytes` bytes of the regular file at `path` (all of it when
// it is shorter), following symbolic links: a look at a magic number or a
// short record of a file of any size. Never reads further. Codes as for
// `read_regular_file`, without EFBIG and ELOOP.
file_read read_file_head(const std::string& path, std::size_t max_bytes);

// What tells one file from another put in its place, with its size and
// times (nanoseconds since the epoch). A replacement, moved or copied over
// the file, has another device or inode number or a later change time
// (which no tool sets back), whatever modification time it carries.
struct file_facts {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool regular = false;  // a regular file (not a directory, FIFO, device, ...)
};

// The facts of what `path` names, following symbolic links; no value when
// it does not exist or cannot be looked at.
std::optional<file_facts> facts_of(const std::string& path);

// `read_regular_file` (following a final link) of the very file `same_as`
// describes: a name that now names another file (one moved or linked in its
// place since those facts were taken, a symbolic link swapped in) gets
// ESTALE and nothing is read.
file_read read_same_file(const std::string& path, std::size_t max_bytes, const file_facts& same_as);
// Opens that very file for reading, as above: the descriptor, which the
// caller owns, or -1 with `why` set.
int open_same_file(const std::string& path, const file_facts& same_as, status& why);
// Closes a descriptor `open_same_file` gave that no reader took over.
void close_file(int fd);

// A regular file opened for reading in pieces (a model of gigabytes read as
// it is decrypted), following symbolic links. The descriptor is closed when
// the object goes.
class input_file {
 public:
  // Opens `path` as `read_regular_file` does (following a final link); a
  // failure is kept in `state()` and every read then fails with it.
  explicit input_file(const std::string& path);
  ~input_file();
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;

  // Ok while the file is open.
  const status& state() const { return state_; }
  // The facts of the opened file itself: they describe what is read even
  // when the path is given to another file meanwhile.
  const file_facts& facts() const { return facts_; }
  // Exactly `n` bytes from the current position into `buffer`; EIO when the
  // file ends first, else the errno of the failed read.
  status read(void* buffer, std::size_t n);
  // Exactly `n` bytes from `offset`, leaving the current position as it is.
  status read_at(void* buffer, std::size_t n, std::uint64_t offset);

 private:
  int fd_ = -1;
  status state_;
  file_facts facts_;
};

}  // namespace scriv::platform
