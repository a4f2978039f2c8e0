// A shared library opened at run time, for an optional dependency that the
// program must be able to start without (the launcher's web-view runtime):
// a missing library is an answer, not a failed start.
//
// The library is opened with every symbol bound at once and none of its
// symbols made visible to libraries opened later. It stays loaded for the
// rest of the process (the object only names it): code of it may still be
// running on another thread. Thread-safe; nothing here throws or prints.
#pragma once

#include <optional>
#include <string>

namespace scriv::platform {

class shared_library {
 public:
  // Opens `name` (a path, or a file name looked up the way the dynamic
  // loader looks it up); no value when it cannot be loaded.
  static std::optional<shared_library> open(const std::string& name);

  // The address of the symbol `name`; null when the library has none.
  void* symbol(const char* name) const;

 private:
  explicit shared_library(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace scriv::platform
