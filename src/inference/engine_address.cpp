// Engine address, health probe and engine mode.
#include "inference/engine_address.h"

#include <atomic>
#include <mutex>

#include "inference/yanlan_client.h"
#include "platform/http_client.h"

namespace scriv::inference {
namespace {

// The mode only ever holds one of two texts, so a flag is enough to make
// every reader see either the old or the new value.
std::atomic<bool> gpu_mode{false};

std::mutex health_mu;
health_record health;  // under health_mu

void note_health(bool answered, std::chrono::steady_clock::time_point began) {
  std::lock_guard<std::mutex> lock(health_mu);
  if (answered) {
    health.last_answer = std::chrono::steady_clock::now();
    health.silent_since.reset();
  } else if (!health.silent_since && (!health.last_answer || began > *health.last_answer)) {
    // A check that began before the last answer says nothing new.
    health.silent_since = began;
  }
}

}  // namespace

const std::string& YANLAN_URL() {
  static const std::string url =
      std::string("http://") + YANLAN_HOST + ":" + std::to_string(YANLAN_PORT);
  return url;
}

bool is_running() {
  platform::http_request request;
  request.method = "GET";
  request.url = YANLAN_URL() + "/health";
  request.connect_timeout_s = 3;
  request.idle_timeout_s = 3;
  // The idle timer is looked at about once a second, which made the 3 s
  // check take up to 4 s: the whole check is bounded exactly instead.
  request.total_timeout_s = 3;
  // Status polls and every generation's fast path ask this: a new
  // connection each time overflowed the engine's listen queue under load.
  request.reuse_connection = true;
  // Only the status counts: the health body is never read, so a reply whose
  // body is cut short or slow after a 200 status line still means "up".
  const auto began = std::chrono::steady_clock::now();
  const platform::http_response response = platform::http_send(request);
  const bool answered = response.status == 200;
  note_health(answered, began);
  return answered;
}

health_record last_health() {
  std::lock_guard<std::mutex> lock(health_mu);
  return health;
}

void reset_health_record_for_testing() {
  std::lock_guard<std::mutex> lock(health_mu);
  health = {};
}

std::string engine_mode() { return gpu_mode.load() ? "GPU" : "CPU"; }

void set_engine_mode(std::string_view mode) { gpu_mode.store(mode == "GPU"); }

}  // namespace scriv::inference
