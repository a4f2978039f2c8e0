// The socket calls of the HTTP service, for connection sockets that the HTTP
// library accepted and keeps private: finding them among the process's
// descriptors, waiting on them, reading and writing them, ending them, and
// widening the listening socket's backlog. Each works on one descriptor the
// caller owns (or, for the lookups, on the sockets bound to one local
// port). Thread-safe; never throws; a failed call reports through its
// result (or does nothing where noted) and never prints.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace scriv::platform {

// Calls `fn(fd, peer)` for every connection socket of this process bound to
// IPv4 `port` (the listening socket excluded), `peer` being "a.b.c.d:port".
// The listing of /proc/self/fd is opened on the first call and kept open for
// the life of the process: at the descriptor limit, when it is needed most,
// it could not be opened. Calls are serialised; `fn` must not call this
// function again.
void for_each_connection(int port, const std::function<void(int fd, const std::string& peer)>& fn);

// Waits up to `ms` milliseconds (0: not at all) for `fd` to have input (or
// the end of it) or, with `for_writing`, room for output. Retries on EINTR.
bool wait_socket(int fd, bool for_writing, int ms);

// Reads at most `size` bytes into `buf`: the count, 0 at the end of input,
// negative on an error. Retries on EINTR.
long receive_some(int fd, char* buf, std::size_t size);

// Writes what the socket takes of `bytes` (blocking as the socket does): the
// count, or negative on an error. Never raises SIGPIPE. Retries on EINTR.
long send_some(int fd, std::string_view bytes);

// Writes what the socket takes of `bytes` at once, without waiting; the rest
// is dropped.
void send_now(int fd, std::string_view bytes);

// Ends the socket's output, or (`both`) its input and output: the thread
// that serves it sees the end of its input. Does nothing on an error.
void shutdown_socket(int fd, bool both);

// Closes the descriptor.
void close_socket(int fd);

// True once the peer of a connection socket has closed its side or the
// connection broke; false while it is open (a pipelined next request counts
// as open). Never waits.
bool peer_has_closed(int fd);

// The socket's local (or, with `peer`, its remote) address as text and its
// port. Leaves both alone when the address cannot be read; an address that
// is neither IPv4 nor IPv6 gives an empty `ip` and leaves `port` alone.
void socket_address(int fd, bool peer, std::string& ip, int& port);

// Lets a socket bind its address past the closed connections of an earlier
// process (SO_REUSEADDR, never SO_REUSEPORT). Does nothing on an error.
void allow_address_reuse(int fd);

// Listens again, with the system's largest backlog, on each listening IPv4
// socket of this process bound to `port` (among the first 1024 descriptors):
// a library that listens with a short backlog drops bursts of connections.
void widen_listen_backlog(int port);

}  // namespace scriv::platform
