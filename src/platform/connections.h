// Supervision of a server's connections: one thread per accepted connection,
// and above a cap the connections that hold a descriptor without sending a
// request are ended, so that a status poll is still answered when slow or
// idle clients fill the descriptors.
//
// The requests of a kept-alive connection are served one after another on
// its thread, and a stream holds it until the stream ends, so a fixed pool
// would let a few long streams starve the status poll. A connection counts as
// stalled once it has gone STALLED_AFTER without a complete request head; a
// request body must arrive whole within `body_deadline` of its head. Above
// the cap, stalled connections are ended on each new connection and once a
// second (at the descriptor limit nothing is accepted), and so are body
// readers still reading after STALLED_AFTER, the slowest first; an overdue
// body ends its connection at any count. Ending a connection shuts its
// socket down: the connection's own thread sees the end of its input and
// closes it.
//
// Connections are known by their peer address ("a.b.c.d:port") and found
// among the process's sockets on the served port. Thread-safe; never throws
// out of `serve` (a task that throws is ended quietly), never prints.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace scriv::platform {

// How long a connection may go without a complete request head before it
// counts as stalled when the cap is reached.
inline constexpr std::chrono::seconds STALLED_AFTER{2};

// The time a body of `length` bytes has to arrive whole: 3 s per 64 KiB,
// never less than 10 s. The read time-out alone would let a client that
// sends a byte now and then hold its connection for ever.
std::chrono::steady_clock::duration body_deadline(std::size_t length);

class connection_supervisor {
 public:
  // Supervises the connections accepted on `port`, at most `cap` of them
  // untrimmed. Starts the once-a-second watch, which runs until `stop`.
  connection_supervisor(int port, std::size_t cap);

  // Serves one accepted connection: runs `task` on a thread of its own (or
  // here when no thread can be had, rather than leaking its socket).
  void serve(std::function<void()> task);

  // Ends the watch and waits until every connection's task has returned.
  void stop();

  // Called on the connection's thread when a request head of `peer` is
  // complete; the connection is no longer a stall candidate.
  void note_request(const std::string& peer);

  // Called when a request head announced a body of `length` bytes that is
  // about to be read, and when that body has been read.
  void note_body(const std::string& peer, std::size_t length);
  void note_body_read(const std::string& peer);

 private:
  struct state;
  static void close_stalled(state& s, int port, bool over_cap);
  static void finish(state& s);

  int port_;
  std::size_t cap_;
  std::shared_ptr<state> state_;
};

}  // namespace scriv::platform
