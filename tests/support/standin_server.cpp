#include "support/standin_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace scriv::testing {

namespace {

std::string where(const std::string& host, int port) { return host + ":" + std::to_string(port); }

// A bounded wait that cannot be passed without the process hanging: it is
// reported and the program ends, so the test fails with the reason.
[[noreturn]] void give_up(const std::string& what) {
  ADD_FAILURE() << what;
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(nullptr);
  std::abort();
}

}  // namespace

standin_server::standin_server(httplib::Server& server, const std::string& host, int port)
    : server_(server), host_(host) {
  errno = 0;
  if (port == 0) {
    port_ = server_.bind_to_any_port(host_);
  } else {
    port_ = server_.bind_to_port(host_, port) ? port : -1;
  }
  if (port_ <= 0) {
    ADD_FAILURE() << "the stand-in server cannot listen on " << where(host_, port) << ": "
                  << std::strerror(errno);
    port_ = port;
    ended_ = true;
    return;
  }
  try {
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      ended_ = true;
    });
  } catch (const std::system_error& e) {
    // The loop never ran, so nothing but the process's end closes the
    // listening socket: end it with the reason.
    give_up("the stand-in server on " + where(host_, port_) + " cannot start its thread: " + e.what());
  }
  if (!wait_for_loop(LOOP_START_LIMIT))
    ADD_FAILURE() << "the stand-in server on " << where(host_, port_) << " did not start its loop within "
                  << LOOP_START_LIMIT.count() << " s";
}

standin_server::~standin_server() { stop(); }

bool standin_server::running() const { return !ended_ && server_.is_running(); }

std::string standin_server::url(const std::string& path) const {
  return "http://" + where(host_, port_) + path;
}

bool standin_server::wait_for_loop(std::chrono::seconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!server_.is_running() && !ended_) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void standin_server::stop() {
  if (!thread_.joinable()) return;
  // A stop before the loop runs would be lost, and the loop would then
  // accept for ever: wait for it first.
  if (!wait_for_loop(LOOP_END_LIMIT))
    give_up("the stand-in server on " + where(host_, port_) + " never started its loop, so it cannot be stopped");
  // One stop once the loop runs ends it: the loop runs until its socket
  // is closed, and then waits for the handlers still running.
  if (!ended_) server_.stop();
  const auto until = std::chrono::steady_clock::now() + LOOP_END_LIMIT;
  while (!ended_) {
    if (std::chrono::steady_clock::now() > until)
      give_up("the stand-in server on " + where(host_, port_) + " did not end within " +
              std::to_string(LOOP_END_LIMIT.count()) + " s of its stop: a handler still runs");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread_.join();
}

}  // namespace scriv::testing
