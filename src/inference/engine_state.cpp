/*
 * Keeps the process's one engine state behind an accessor and offers small helpers over it. Launch
 * and silence times are compared as steady-clock ticks held in atomics, so no start lock is
 * needed, and wait loops call pause_in_wait between checks to learn whether to go on.
 */
#include "inference/engine_state.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "inference/engine_address.h"
#include "inference/engine_process.h"
#include "inference/sizing.h"
#include "inference/yanlan_client.h"

namespace scriv::inference {

engine_state& the_engine() {
  static engine_state state;
  return state;
}

std::int64_t ticks_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

double seconds_since(steady::time_point t) {
  return std::chrono::duration<double>(steady::now() - t).count();
}

bool own_completions_hung() {
  const std::int64_t launched = the_engine().own_launched_at.load();
  // A silence noted before the launch belongs to an earlier engine: with a launch at 500, silence
  // at 400 gives false, at 600 true.
  return launched != 0 && the_engine().silent_completion_at.load() >= launched;
}

void note_start_failure(std::string text) { the_engine().start_failure.set(std::move(text)); }
std::string start_failure() { return the_engine().start_failure.get(); }

void note_engine_trouble(std::string text) { the_engine().trouble.set(std::move(text)); }
std::string engine_trouble() { return the_engine().trouble.get(); }

void note_engine_answers() {
  the_engine().ready.store(true);
  note_start_failure("");
}

void relabel() {
  if (engine_mode() != "CPU") return;
  // An unknown layer count does not return here but goes on to the GPU test.
  if (const std::optional<int> layers = running_engine_layers(); layers && *layers == 0) return;
  if (_detect_gpu()) set_engine_mode("GPU");
}

double test_seconds(const char* name) {
  const std::optional<std::string> v = platform::get_env(name);
  if (!v) return -1.0;
  try {
    return std::stod(*v);
  } catch (const std::exception&) {
    return -1.0;
  }
}

double start_timeout(double requested) {
  static const double cap = test_seconds("SCRIV_TEST_START_TIMEOUT");
  // With the variable unset the cap is -1 and 90 stays 90; a cap of 5 gives 5.
  return cap > 0 ? std::min(requested, cap) : requested;
}

bool request_left_the_wait() {
  if (request_stopped()) return true;
  const request_scope* scope = request_scope::current();
  return scope != nullptr && scope->engine_given_up();
}

bool pause_in_wait() {
  if (request_left_the_wait()) return false;
  std::this_thread::sleep_for(STOP_TEST_PERIOD);
  // Asked again, since the request may have stopped during the sleep.
  return !request_left_the_wait();
}

}  // namespace scriv::inference
