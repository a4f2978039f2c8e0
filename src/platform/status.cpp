#include "platform/status.h"

#include <cstring>

namespace scriv::platform {

status status::from_errno(std::string_view context, int err) {
  // strerror's text is copied at once: another thread's call may reuse its buffer.
  std::string reason = std::strerror(err);
  if (context.empty()) return status(err == 0 ? EIO : err, reason);
  return status(err == 0 ? EIO : err, std::string(context) + ": " + reason);
}

}  // namespace scriv::platform
