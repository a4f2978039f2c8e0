// A file written beside its target and renamed over it only when complete,
// so a failed write never destroys the file that was there. Internal to the
// launcher. One object per write; not thread-safe.
#pragma once

#include <filesystem>
#include <string>

namespace scriv::launcher {

class atomic_file {
 public:
  // Creates a fresh temporary file in the target's directory. A file that
  // already exists at the target lends its permissions to the new one.
  explicit atomic_file(const std::filesystem::path& target);
  // Removes the temporary file unless it was committed.
  ~atomic_file();
  atomic_file(const atomic_file&) = delete;
  atomic_file& operator=(const atomic_file&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool write(const char* data, std::size_t n);
  // Flushes to disk, closes and renames over the target; false (and the
  // target untouched) on any failure.
  bool commit();
  // The reason of the last failure.
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path target_, temp_;
  int fd_ = -1;
  bool committed_ = false;
  std::string error_;
};

}  // namespace scriv::launcher
