// Connection supervision: the connection count, the stall bookkeeping and
// the ending of stalled connections.
#include "platform/connections.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket.h"

namespace scriv::platform {

using steady = std::chrono::steady_clock;

// Connections that have sent a complete request head, by peer address; the
// rest are still connecting, idle, or slow on purpose.
struct connection_supervisor::state {
  std::mutex m;
  std::condition_variable cv;
  std::size_t active = 0;
  std::set<std::string> with_request;
  std::map<std::string, steady::time_point> first_seen;  // of the others
  // Connections whose request head announced a body that is being read.
  struct body_read {
    steady::time_point began, deadline;
    std::size_t length;
  };
  std::map<std::string, body_read> reading_body;
  bool stopping = false;
};

namespace {

// The connection served on this thread (one thread per connection).
thread_local std::string this_peer;

void run(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    // The server catches handler failures itself; nothing may end the
    // process from a connection thread.
  }
}

}  // namespace

steady::duration body_deadline(std::size_t length) {
  const std::size_t pieces = (length + 65535) / 65536;
  return std::max<steady::duration>(std::chrono::seconds(10), std::chrono::seconds(3) * pieces);
}

connection_supervisor::connection_supervisor(int port, std::size_t cap)
    : port_(port), cap_(cap), state_(std::make_shared<state>()) {
  std::thread([s = state_, port, cap] {
    std::unique_lock<std::mutex> lock(s->m);
    while (!s->stopping) {
      s->cv.wait_for(lock, std::chrono::seconds(1));
      if (s->stopping) continue;
      const bool over_cap = s->active >= cap;
      const bool bodies = !s->reading_body.empty();
      if (!over_cap && !bodies) continue;
      lock.unlock();
      close_stalled(*s, port, over_cap);
      lock.lock();
    }
  }).detach();
}

void connection_supervisor::serve(std::function<void()> fn) {
  bool over_cap = false;
  {
    std::lock_guard<std::mutex> lock(state_->m);
    over_cap = ++state_->active > cap_;
  }
  if (over_cap) close_stalled(*state_, port_, true);
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  try {
    std::thread([s = state_, task] {
      run(*task);
      finish(*s);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: serve the connection here rather than leaking
    // its socket.
    run(*task);
    finish(*state_);
  }
}

void connection_supervisor::stop() {
  std::unique_lock<std::mutex> lock(state_->m);
  state_->stopping = true;
  state_->cv.notify_all();
  state_->cv.wait(lock, [&] { return state_->active == 0; });
}

void connection_supervisor::note_request(const std::string& peer) {
  if (peer == this_peer) return;
  this_peer = peer;
  std::lock_guard<std::mutex> lock(state_->m);
  state_->with_request.insert(peer);
  state_->first_seen.erase(peer);
}

void connection_supervisor::note_body(const std::string& peer, std::size_t length) {
  const auto now = steady::now();
  std::lock_guard<std::mutex> lock(state_->m);
  state_->reading_body[peer] = {now, now + body_deadline(length), length};
}

void connection_supervisor::note_body_read(const std::string& peer) {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->reading_body.erase(peer);
}

// Ends the connections whose body is overdue, and above the cap also those
// without a complete head for STALLED_AFTER and the body readers still
// reading after that long, the slowest first.
void connection_supervisor::close_stalled(state& s, int port, bool over_cap) {
  const auto now = steady::now();
  {
    std::lock_guard<std::mutex> lock(s.m);
    const bool overdue = std::any_of(s.reading_body.begin(), s.reading_body.end(),
                                     [&](const auto& b) { return b.second.deadline <= now; });
    if (!over_cap && !overdue) return;
  }
  std::vector<std::pair<int, std::string>> candidates;
  for_each_connection(port, [&](int fd, const std::string& peer) {
    candidates.emplace_back(fd, peer);
  });
  std::vector<int> victims;
  std::vector<std::pair<double, int>> slow_bodies;  // (minus the share of the deadline used, fd)
  {
    std::lock_guard<std::mutex> lock(s.m);
    std::map<std::string, steady::time_point> seen;
    for (const auto& [fd, peer] : candidates) {
      if (auto b = s.reading_body.find(peer); b != s.reading_body.end()) {
        const state::body_read& read = b->second;
        if (read.deadline <= now) {
          victims.push_back(fd);
        } else if (over_cap && now - read.began >= STALLED_AFTER) {
          // On this loopback service a body takes milliseconds: one still
          // arriving after STALLED_AFTER is slow, the more so the more of
          // its deadline it has used.
          const double used = std::chrono::duration<double>(now - read.began) /
                              std::chrono::duration<double>(read.deadline - read.began);
          slow_bodies.emplace_back(-used, fd);
        }
        continue;
      }
      if (!over_cap || s.with_request.count(peer)) continue;
      auto it = s.first_seen.find(peer);
      const auto first = it == s.first_seen.end() ? now : it->second;
      seen.emplace(peer, first);
      if (now - first >= STALLED_AFTER) victims.push_back(fd);
    }
    if (over_cap) s.first_seen = std::move(seen);
  }
  std::sort(slow_bodies.begin(), slow_bodies.end());
  for (const auto& slow : slow_bodies) victims.push_back(slow.second);
  for (int fd : victims) shutdown_socket(fd, true);
}

void connection_supervisor::finish(state& s) {
  {
    std::lock_guard<std::mutex> lock(s.m);
    --s.active;
    if (!this_peer.empty()) {
      s.with_request.erase(this_peer);
      s.reading_body.erase(this_peer);
    }
  }
  this_peer.clear();
  s.cv.notify_all();
}

}  // namespace scriv::platform
