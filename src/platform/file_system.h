// Small file-system calls beside the reads and writes of file_read.h and
// atomic_file.h: whether a name is taken, the names in a directory, making
// a directory and renaming a file. Thread-safe as far as the file system
// is; nothing here throws (except std::bad_alloc) or prints.
#pragma once

#include <string>
#include <vector>

#include "platform/status.h"

namespace scriv::platform {

// True when something stands at `path`: a file, a directory, a device, or a
// symbolic link (never followed, so a dangling link counts too). False for
// the empty path and when the name cannot be looked up.
bool path_exists(const std::string& path);

// The names in directory `dir` without "." and "..", in the order the
// system gives them; empty when it cannot be opened.
std::vector<std::string> directory_entries(const std::string& dir);

// Makes directory `path` with permissions `mode` (the umask narrows them).
// Ok when it was made and when the name is already taken, whatever stands
// there (what later opens below it find says whether it is a directory);
// otherwise "cannot create <path>: <reason>" with the errno.
status make_directory(const std::string& path, unsigned mode);

// `path` as the writer reads it in a message: below the home folder `home`
// as "~/…", the home folder itself as "~", any other path as it is. The
// messages then show where a file lies without the account's name.
std::string home_relative(const std::string& path, const std::string& home);
// The same below the home folder of this process ($HOME).
std::string home_relative(const std::string& path);

// Renames `from` to `to`, replacing a file at `to`. A failure carries the
// errno and its reason alone: the caller says what the rename was for.
status rename_path(const std::string& from, const std::string& to);

}  // namespace scriv::platform
