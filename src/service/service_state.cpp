// Process-wide service state: the rewrite mode and the cancel set.
#include "service/service_state.h"

#include <mutex>
#include <set>

#include "platform/process.h"

namespace scriv::service {
namespace {

std::mutex& cancel_lock() {
  static std::mutex CANCEL_LOCK;
  return CANCEL_LOCK;
}

std::set<std::u32string, std::less<>>& cancel_set() {
  static std::set<std::u32string, std::less<>> CANCEL_SET;
  return CANCEL_SET;
}

}  // namespace

bool FULL_MODEL_MODE() {
  static const bool mode = platform::get_env("YANLAN_FULL_MODEL").value_or("1") == "1";
  return mode;
}

void cancel_add(std::u32string_view rid) {
  std::lock_guard<std::mutex> lock(cancel_lock());
  cancel_set().emplace(rid);
}

bool cancel_contains(std::u32string_view rid) {
  std::lock_guard<std::mutex> lock(cancel_lock());
  return cancel_set().find(rid) != cancel_set().end();
}

void cancel_discard(std::u32string_view rid) {
  std::lock_guard<std::mutex> lock(cancel_lock());
  auto it = cancel_set().find(rid);
  if (it != cancel_set().end()) cancel_set().erase(it);
}

}  // namespace scriv::service
