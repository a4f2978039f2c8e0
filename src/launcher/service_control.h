// Internal to src/launcher.
// The engine control: the launcher's single owner of the rewrite service
// process. `prepare` provisions the engine directory, starts `scrivd` hidden
// (its own process group, output appended to engine/scrivd.log, working
// directory engine/), and polls its status route; `stop` ends that service
// and everything it started, and nothing else.
//
// What it is answerable for is recorded in engine/launcher.pids (see
// platform/process_record.h): the launcher itself, the service it started,
// and every engine that service starts, which the service adds when it
// starts it. Before a new service starts, whatever a run that crashed or was
// killed left behind is ended: a recorded service with every process group
// it started, only while it is that very process (same id, group and start
// time) still running that program, and a recorded engine whose line names
// the program the service launched (this product's engine program,
// YanlanAPI.exe) while it is that very process, whatever it runs now (an
// engine started through a wrapper script runs its interpreter, then what
// the script execs); no process is ever ended by its name. While the launcher that wrote the record still runs, a second
// launcher on the same product ends nothing and starts nothing: it uses the
// running service, says so, and leaves it running when it ends.
//
// Thread safety: `prepare` runs on one thread (the provisioning thread or
// the main thread), `stop` may run on another at any time: a service whose
// start is still under way when `stop` runs is never started, and one that
// was started is always ended. Two launchers that start at the same moment
// decide one after the other (a lock on the engine directory).
#pragma once

#include <filesystem>
#include <functional>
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
  // Stands in for the look at who listens at `url` (tests whose status
  // route is served by the test program itself); empty: the system's.
  std::function<bool()> listener_check;
};

inline const std::string ENGINE_LOADED_TEXT = "引擎与模型已加载，可以开始改写";

class Engine {
 public:
  explicit Engine(engine_options options);

  // Provisioning, start and wait; true when the service answered 200 within
  // the polls and is ours (`service_is_ours`): another program that holds
  // the port gets no window, and "⚠️ 端口 … 已被其他程序占用" says so. Reports "启动本地服务...", then "✅ 本地服务就绪" and the
  // engine's state (`engine_status_text`), or "⚠️ 服务启动超时", or "准备失败: "
  // and the first 50 characters of an error. While another launcher of this
  // product runs, only the wait: "已有启动器在运行，直接使用其本地服务" and
  // then the same texts. Never throws.
  bool prepare(const status_callback& status_cb);
  // Starts the service and stores its handle; throws std::runtime_error when
  // it cannot be started (or when `stop` has already run).
  void _start_server();
  // One GET of "/api/status": true only for status 200.
  bool _is_ready();
  // Whether the process `pid` is a service of this product: the one this
  // control started, one the record names while it is still that very
  // process running that program, or one that runs this product's service
  // program (a service started by hand).
  bool is_our_service(int pid) const;
  // Whether what listens at `url` is a service of this product: one of the
  // processes holding its socket is (a program that merely answers the
  // status route with 200 is not). False when nothing listens there. Looks
  // through the user's processes only when the started service does not
  // hold the socket itself.
  bool service_is_ours() const;
  // What "/api/status" says of the engine and its model, as one status text
  // without "就绪" (the service's readiness is said before it): loaded
  // (ENGINE_LOADED_TEXT), still loading, the engine or the model not found,
  // or not running.
  std::string engine_status_text();
  // Ends the service's process group and the groups of the processes it
  // started (the engine, also one the service recorded and left), waiting
  // briefly for them, and removes the record. Runs once; a caller that
  // comes while it runs waits for it to finish. Never throws. Ends nothing
  // when the service was another launcher's.
  void stop();

  // engine/scrivd/scrivd, engine/, engine/scrivd.log and engine/launcher.pids
  // of the product.
  std::filesystem::path service_executable() const;
  std::filesystem::path engine_dir() const;
  std::filesystem::path log_path() const;
  std::filesystem::path record_path() const;

  // Under the lock on the engine directory: when the record names another
  // launcher that still runs, false (nothing is touched); otherwise ends
  // what the record's run left behind (`end_leftovers`), starts a new
  // record naming this launcher, and answers true.
  bool claim_record();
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
  bool owns_record_ = false;  // this launcher wrote engine/launcher.pids
  std::once_flag stop_once_;
};

}  // namespace scriv::launcher
