// Internal to src/inference.
// Where the inference engine listens, the health probe that asks whether it
// answers, and the process-wide engine mode ("GPU" or "CPU").
//
// Thread-safe: `is_running` keeps one connection per calling thread, reused
// by that thread's next health check; the engine mode is one value replaced as a whole, read and
// written without a lock. Nothing here prints or throws.
#pragma once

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

// Sets the engine mode: "GPU" for exactly that text, "CPU" for anything else.
// Only the engine start calls it.
void set_engine_mode(std::string_view mode);

}  // namespace scriv::inference
