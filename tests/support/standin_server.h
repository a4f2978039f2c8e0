// A test's stand-in HTTP server (an engine's health route, a file host, a
// status page) run on a thread of its own, and always ended.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace scriv::testing {

// Binds `server` (routes may be set before or after), runs its loop on a
// thread of its own and returns only once the loop runs; the end stops the
// loop and waits for it. cpp-httplib's stop() does nothing until the loop
// runs (Debian 12's 0.11.4), and the loop's thread may start late on a
// loaded machine: an early end first waits for the loop, so the listening
// socket is closed whatever the loop's state. Every wait is bounded: a
// server that cannot listen or whose loop never starts is a test failure,
// and one whose loop never ends (a handler that never returns) ends the
// test program with a message saying so, rather than hanging it.
class standin_server {
 public:
  static constexpr std::chrono::seconds LOOP_START_LIMIT{30};
  static constexpr std::chrono::seconds LOOP_END_LIMIT{60};

  // Port 0: any free port. See running() for whether it listens.
  explicit standin_server(httplib::Server& server, const std::string& host = "127.0.0.1", int port = 0);
  ~standin_server();
  standin_server(const standin_server&) = delete;
  standin_server& operator=(const standin_server&) = delete;

  // Whether the loop runs (false once stop() has returned, or when it could
  // not start; that was reported as a test failure).
  bool running() const;
  int port() const { return port_; }
  std::string url(const std::string& path = "") const;
  // Ends the loop and waits for it, bounded; again does nothing.
  void stop();

 private:
  bool wait_for_loop(std::chrono::seconds limit) const;

  httplib::Server& server_;
  std::string host_;
  int port_ = 0;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace scriv::testing
