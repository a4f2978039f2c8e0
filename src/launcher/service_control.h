// Internal to src/launcher.
// The engine control: the launcher's single owner of the rewrite service
// process. `prepare` provisions the engine directory, starts `scrivd` hidden
// (its own process group, output appended to engine/scrivd.log, working
// directory engine/), and polls its status route; `stop` ends that service
// and everything it started, and nothing else.
//
// What it starts (the service, and the engine groups the service started)
// is recorded in engine/launcher.pids: process id, group, start time and
// program path. Before a new service starts, a recorded process of an earlier
// run that crashed or was killed is ended, but only when it is that very
// process (same id, group and start time) still running that program; no
// process is ever ended by its name.
//
// Thread safety: `prepare` runs on one thread (the provisioning thread or
// the main thread), `stop` may run on another at any time: a service whose
// start is still under way when `stop` runs is never started, and one that
// was started is always ended.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "launcher/provisioning.h"
#include "platform/process.h"

namespace scriv::launcher {

// The service's base address.
inline const std::string URL = "http://127.0.0.1:5005";

struct engine_options {
  std::filesystem::path base;          // the product directory (BASE)
  std::string url = URL;               // where the service answers
  int polls = 180;                     // status polls before giving up
  double poll_wait_s = 1;              // pause after a failed poll
  double poll_timeout_s = 2;           // time-out of one poll
  std::optional<provision_config> provisioning;  // nothing: from the settings at `prepare`
};

class Engine {
 public:
  explicit Engine(engine_options options);

  // Provisioning, start and wait; true when the service answered 200 within
  // the polls. Reports "启动本地服务...", then "✅ 就绪" or "⚠️ 服务启动超时", or
  // "准备失败: " and the first 50 characters of an error. Never throws.
  bool prepare(const status_callback& status_cb);
  // Starts the service and stores its handle; throws std::runtime_error when
  // it cannot be started (or when `stop` has already run).
  void _start_server();
  // One GET of "/api/status": true only for status 200.
  bool _is_ready();
  // Ends the service's process group and the groups of the processes it
  // started (the engine), waiting briefly for them. Runs once; a caller that
  // comes while it runs waits for it to finish. Never throws.
  void stop();

  // engine/scrivd/scrivd, engine/, engine/scrivd.log and engine/launcher.pids
  // of the product.
  std::filesystem::path service_executable() const;
  std::filesystem::path engine_dir() const;
  std::filesystem::path log_path() const;
  std::filesystem::path record_path() const;

  // Writes the record of the started service and its engine groups.
  void record_started();
  // Ends the recorded processes of an earlier run that still run what they
  // ran, and removes the record. Never throws.
  void end_leftovers();

  // The started service (nothing before a start), read under the lock that
  // orders a start against `stop`.
  std::optional<platform::child_process> srv_proc() const;

 private:
  engine_options options_;
  mutable std::mutex mutex_;  // orders a start against `stop`; guards srv_proc_
  std::optional<platform::child_process> srv_proc_;
  bool stopped_ = false;
  std::once_flag stop_once_;
};

}  // namespace scriv::launcher
