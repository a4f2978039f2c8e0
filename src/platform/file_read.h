// Reading a small file that something else may have put in place of the one
// expected: a FIFO, a device, a symbolic link to /dev/zero or a file of
// gigabytes. The read never blocks on such a thing and never takes in more
// than the caller's bound. Thread-safe; nothing here throws (except
// std::bad_alloc) or prints.
#pragma once

#include <cstddef>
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

// Opens `path` without following a final symbolic link and without waiting
// (O_NONBLOCK: a FIFO with no writer does not hold the caller), accepts only
// a regular file of at most `max_bytes`, and reads it whole.
file_read read_regular_file(const std::string& path, std::size_t max_bytes);

}  // namespace scriv::platform
