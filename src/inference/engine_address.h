// Internal to src/inference.
// Where the inference engine listens, the health probe that asks whether it
// answers, and the process-wide engine mode ("GPU" or "CPU").
//
// Thread-safe: `is_running` keeps one connection per calling thread, reused
// by that thread's next health check; the engine mode is one value replaced as a whole, read and
// written without a lock. Nothing here prints or throws.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace scriv::inference {

inline constexpr const char* YANLAN_HOST = "127.0.0.1";
inline constexpr int YANLAN_PORT = 5002;
// "http://127.0.0.1:5002"; request paths ("/health", "/completion") are
// appended to it.
const std::string& YANLAN_URL();

// `is_running` and `engine_mode` are declared in yanlan_client.h:
//   is_running(): true when GET YANLAN_URL + "/health" answered status 200
//     within 3 s; false for any other status and every failure. Blocks the
//     caller for at most about 3 s.
//   engine_mode(): "GPU" or "CPU"; "CPU" until the engine start sets "GPU".

// What the health checks of this process have seen: when the engine last
// answered (no value before its first answer), and since when every check
// that began after that answer has failed (no value while the engine answers).
// A check that fails is dated by when it began; one that answers, by when it
// ended. Thread-safe; never blocks for long.
struct health_record {
  std::optional<std::chrono::steady_clock::time_point> last_answer;
  std::optional<std::chrono::steady_clock::time_point> silent_since;
};
health_record last_health();
// Forgets what the health checks have seen (tests only).
void reset_health_record_for_testing();

// Sets the engine mode: "GPU" for exactly that text, "CPU" for anything else.
// Only the engine start calls it.
void set_engine_mode(std::string_view mode);

}  // namespace scriv::inference
