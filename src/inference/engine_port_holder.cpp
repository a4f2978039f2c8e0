#include "inference/engine_port_holder.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "inference/console.h"
#include "inference/engine_address.h"
#include "inference/engine_dir.h"
#include "inference/engine_process.h"
#include "inference/engine_state.h"
#include "platform/process.h"
#include "platform/process_record.h"
#include "platform/process_watch.h"

namespace scriv::inference {

namespace {

bool same_file_path(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const auto ca = std::filesystem::weakly_canonical(a, ea);
  const auto cb = std::filesystem::weakly_canonical(b, eb);
  return (!ea && !eb) ? ca == cb : a == b;
}

// The engine of an earlier run of the service that listens on the engine
// port, as the launcher's process record holds it: still that very process
// (pid and start time), still running the recorded program, and that
// program our engine executable. Its pid; nothing when there is none.
std::optional<int> recorded_engine_listening(unsigned long socket) {
  const std::optional<std::string> file = platform::get_env(platform::PROCESS_RECORD_ENV);
  if (!file || file->empty()) return std::nullopt;
  const engine_manager& m = get_engine_manager();
  if (!m.yanlan_exe) return std::nullopt;
  for (const platform::recorded_process& r : platform::read_process_record(*file)) {
    if (r.kind != "engine" || !same_file_path(r.program, *m.yanlan_exe)) continue;
    if (platform::still_the_recorded_process(r) && platform::holds_socket(r.pid, socket)) return r.pid;
  }
  return std::nullopt;
}

void remember_port_holder(int pid) {
  engine_state& state = the_engine();
  const std::optional<platform::process_identity> id = platform::identity_of(pid);
  std::lock_guard<std::mutex> lock(state.holder_mu);
  if (id) state.holder.emplace(pid, id->start_ticks);
  else state.holder.reset();
}

// The remembered holder still runs (same pid and start time, no zombie).
bool port_holder_still_runs() {
  engine_state& state = the_engine();
  std::lock_guard<std::mutex> lock(state.holder_mu);
  if (!state.holder) return false;
  const std::optional<platform::process_identity> id = platform::identity_of(state.holder->first);
  if (id && id->start_ticks == state.holder->second) return true;
  state.holder.reset();
  return false;
}

}  // namespace

void forget_port_holder() {
  std::lock_guard<std::mutex> lock(the_engine().holder_mu);
  the_engine().holder.reset();
}

port_holder engine_port_holder() {
  const std::optional<unsigned long> socket = platform::listening_socket(YANLAN_HOST, YANLAN_PORT);
  if (!socket) return port_holder::nobody;
  std::optional<int> holder;
  if (const std::optional<int> pid = running_engine_pid(); pid && platform::holds_socket(*pid, *socket))
    holder = pid;
  else
    holder = recorded_engine_listening(*socket);
  if (!holder) return port_holder::stranger;
  remember_port_holder(*holder);
  return port_holder::ours;
}

port_holder known_port_holder() {
  return port_holder_still_runs() ? port_holder::ours : engine_port_holder();
}

bool refuse_stranger() {
  const std::string where = std::string(YANLAN_HOST) + ":" + std::to_string(YANLAN_PORT);
  detail::print_line("[YanlanAPI] " + where + " 上的程序不是本产品的推理引擎，不使用它");
  note_start_failure("端口 " + std::to_string(YANLAN_PORT) + "（" + where +
                     "）已被其他程序占用，它不是砚澜的推理引擎；请关闭占用该端口的程序后重试");
  return false;
}

}  // namespace scriv::inference
