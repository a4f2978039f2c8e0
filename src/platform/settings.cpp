/*
 * Reads settings from the environment on each call; a variable that is set but empty yields an
 * empty string, not the fallback.
 */
#include "platform/settings.h"

#include <cstdlib>
#include <sstream>

namespace scriv::platform {

std::string setting(const std::string& name, const std::string& fallback) {
  const char* v = std::getenv(("YANLAN_" + name).c_str());
  return v ? std::string(v) : fallback;
}

std::vector<std::string> drive_roots() {
  std::vector<std::string> roots;
  std::stringstream ss(setting("DRIVE_ROOTS"));
  std::string item;
  while (std::getline(ss, item, ':')) {
    // Empty items are dropped: "/a::/b" gives two roots.
    if (!item.empty()) roots.push_back(item);
  }
  return roots;
}

}  // namespace scriv::platform
