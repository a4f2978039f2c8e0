#include "platform/work_stop.h"

#include <atomic>
#include <chrono>

namespace scriv::platform {
namespace {

std::atomic<bool (*)()> stop_test{nullptr};
// How long an answer of the test stands on one thread: a request's test may
// read the connection table.
constexpr std::chrono::milliseconds ASK_PERIOD{20};

}  // namespace

void set_work_stop_test(bool (*stopped)()) { stop_test.store(stopped); }

bool work_stop_requested() {
  bool (*const test)() = stop_test.load(std::memory_order_relaxed);
  if (!test) return false;
  // Only a "still wanted" stands for a while: the next request on this
  // thread must not inherit the last one's stop.
  thread_local std::chrono::steady_clock::time_point wanted_at{};
  const auto now = std::chrono::steady_clock::now();
  if (wanted_at != std::chrono::steady_clock::time_point{} && now - wanted_at < ASK_PERIOD) return false;
  if (test()) {
    wanted_at = {};
    return true;
  }
  wanted_at = now;
  return false;
}

void stop_if_unwanted() {
  if (work_stop_requested()) throw work_stopped();
}

}  // namespace scriv::platform
