/*
 * Wraps dlopen and dlsym; no destructor calls dlclose, so copies of the object can share one
 * handle without ownership.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace scriv::platform {

std::optional<shared_library> shared_library::open(const std::string& name) {
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::nullopt;
  return shared_library(handle);
}

void* shared_library::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace scriv::platform
