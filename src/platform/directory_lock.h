// An exclusive lock on a directory, held by one object while it lives: two
// processes (or two objects of one process) that lock the same directory
// take turns. The lock is advisory (flock): it keeps out only those who
// lock too, and the system drops it when its holder ends, however it ends,
// so a crash never leaves a directory locked.
//
// One object per holder, used by one thread; distinct objects are
// independent. Nothing here throws or prints.
#pragma once

#include <filesystem>

namespace scriv::platform {

class directory_lock {
 public:
  // Waits until the lock on `dir` is taken. A directory that cannot be
  // opened (missing, no access) gives no lock: `held()` is false and
  // nothing is waited for.
  explicit directory_lock(const std::filesystem::path& dir);
  // Releases the lock.
  ~directory_lock();
  directory_lock(const directory_lock&) = delete;
  directory_lock& operator=(const directory_lock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace scriv::platform
