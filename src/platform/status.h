// The one small status value of I/O and validation paths: ok, or a code and
// a message. A function that can fail in an expected way returns one (or
// takes one beside its result) instead of throwing or filling a
// `std::string* error`.
// Codes: a positive value is the errno of the failed system call;
// `status::INVALID` marks input or data that failed a check. A value type:
// copy it freely, share it between threads like any const object. Never
// throws (except std::bad_alloc while building a message).
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace scriv::platform {

class status {
 public:
  static constexpr int INVALID = -1;

  // Ok.
  status() = default;
  static status failure(int code, std::string message) { return status(code, std::move(message)); }
  // Input or data that failed a check.
  static status invalid(std::string message) { return status(INVALID, std::move(message)); }
  // The failure of a system call: `err` (errno by default) with its reason,
  // after "`context`: " when a context is given.
  static status from_errno(std::string_view context = {}, int err = errno);

  bool ok() const { return code_ == 0; }
  int code() const { return code_; }
  // Empty when ok.
  const std::string& message() const { return message_; }

 private:
  status(int code, std::string message) : code_(code == 0 ? INVALID : code), message_(std::move(message)) {}
  int code_ = 0;
  std::string message_;
};

}  // namespace scriv::platform
