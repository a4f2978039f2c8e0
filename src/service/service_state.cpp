// Process-wide service state: the rewrite mode and the cancel set.
#include "service/service_state.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/process.h"
#include "service/testing.h"

namespace scriv::service {
namespace {

std::mutex& cancel_lock() {
  static std::mutex CANCEL_LOCK;
  return CANCEL_LOCK;
}

using steady = std::chrono::steady_clock;

std::atomic<double> clock_offset_s{0};

steady::time_point now() {
  return steady::now() + std::chrono::duration_cast<steady::duration>(
                             std::chrono::duration<double>(clock_offset_s.load()));
}

// Identifier -> when its cancel arrived.
std::map<std::u32string, steady::time_point, std::less<>>& cancel_set() {
  static std::map<std::u32string, steady::time_point, std::less<>> CANCEL_SET;
  return CANCEL_SET;
}

// Drops entries no running request can still be waiting for. The set is
// small (bounded below), so a sweep per addition costs little.
void drop_expired(steady::time_point t) {
  const auto keep = std::chrono::duration<double>(CANCEL_KEEP_SECONDS);
  auto& set = cancel_set();
  for (auto it = set.begin(); it != set.end();) {
    it = t - it->second > keep ? set.erase(it) : std::next(it);
  }
  while (set.size() >= MAX_CANCEL_ENTRIES) {
    auto oldest = set.begin();
    for (auto it = set.begin(); it != set.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    set.erase(oldest);
  }
}

}  // namespace

bool FULL_MODEL_MODE() {
  static const bool mode = platform::get_env("YANLAN_FULL_MODEL").value_or("1") == "1";
  return mode;
}

void cancel_add(std::u32string_view rid) {
  std::lock_guard<std::mutex> lock(cancel_lock());
  const auto t = now();
  auto it = cancel_set().find(rid);
  if (it != cancel_set().end()) {
    it->second = t;
    return;
  }
  drop_expired(t);
  cancel_set().emplace(std::u32string(rid), t);
}

bool cancel_contains(std::u32string_view rid) {
  std::lock_guard<std::mutex> lock(cancel_lock());
  const auto it = cancel_set().find(rid);
  return it != cancel_set().end() &&
         now() - it->second <= std::chrono::duration<double>(CANCEL_KEEP_SECONDS);
}

void cancel_discard(std::u32string_view rid) {
  std::lock_guard<std::mutex> lock(cancel_lock());
  auto it = cancel_set().find(rid);
  if (it != cancel_set().end()) cancel_set().erase(it);
}

void advance_cancel_clock_for_testing(double seconds) {
  clock_offset_s.store(clock_offset_s.load() + seconds);
}

}  // namespace scriv::service
