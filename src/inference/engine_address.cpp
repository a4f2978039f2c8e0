// Engine address, health probe and engine mode.
#include "inference/engine_address.h"

#include <atomic>

#include "inference/yanlan_client.h"
#include "platform/http_client.h"

namespace scriv::inference {
namespace {

// The mode only ever holds one of two texts, so a flag is enough to make
// every reader see either the old or the new value.
std::atomic<bool> gpu_mode{false};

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
  // Status polls and every generation's fast path ask this: a new
  // connection each time overflowed the engine's listen queue under load.
  request.reuse_connection = true;
  // Only the status counts: the health body is never read, so a reply whose
  // body is cut short or slow after a 200 status line still means "up".
  const platform::http_response response = platform::http_send(request);
  return response.status == 200;
}

std::string engine_mode() { return gpu_mode.load() ? "GPU" : "CPU"; }

void set_engine_mode(std::string_view mode) { gpu_mode.store(mode == "GPU"); }

}  // namespace scriv::inference
