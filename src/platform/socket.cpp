// Linux implementation of the connection socket calls.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace scriv::platform {
namespace {

std::string peer_key(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}


}  // namespace

void for_each_connection(int port, const std::function<void(int fd, const std::string& peer)>& fn) {
  static std::mutex listing_mutex;
  // Opened once, under the language's guarantee that a static local is initialised by one thread.
  // If this first attempt fails, the null stays and later calls find nothing.
  static DIR* const listing = ::opendir("/proc/self/fd");
  // All callers share one directory position, so the lock covers the whole walk, `fn` included; a
  // nested call would deadlock.
  std::lock_guard<std::mutex> lock(listing_mutex);
  if (listing == nullptr) return;
  ::rewinddir(listing);
  const int own = ::dirfd(listing);
  while (const dirent* e = ::readdir(listing)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    // The listing's own descriptor appears in the listing as well.
    if (fd == own) continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    // This also weeds out files and pipes, for which getsockname fails.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port)
      continue;
    // The length is both input and output, so it is set anew before the second call.
    len = sizeof peer;
    // A listening socket has no peer, so it fails here; that is what keeps it away from `fn`.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    fn(fd, peer_key(peer));
  }
}

bool wait_socket(int fd, bool for_writing, int ms) {
  pollfd p{fd, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  // An error or hang-up also counts as ready, even though it was not asked for, so the caller's
  // next read or write is what reveals it. A timeout gives false.
  return n > 0;
}

long receive_some(int fd, char* buf, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long send_some(int fd, std::string_view bytes) {
  ssize_t n;
  do {
    n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

void send_now(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full send buffer ends the loop as an error does, since MSG_DONTWAIT makes the call fail
    // instead of blocking.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

void shutdown_socket(int fd, bool both) { ::shutdown(fd, both ? SHUT_RDWR : SHUT_WR); }

void close_socket(int fd) { ::close(fd); }

bool peer_has_closed(int fd) {
  // POLLIN is not asked for: a pipelined next request is no close.
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  // poll reports POLLHUP and POLLERR unasked, while POLLRDHUP has to be requested; it marks a peer
  // that has shut down its sending side.
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void socket_address(int fd, bool peer, std::string& ip, int& port) {
  // sockaddr_storage has room for either family; the family filled in decides which cast below is
  // valid.
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (got != 0) return;
  char host[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
  }
  ip = host;
}

void allow_address_reuse(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void widen_listen_backlog(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    // Descriptors that are closed or are no sockets make getsockopt fail and are skipped, so the
    // plain count from 0 needs no list of open ones.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t addr_len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) continue;
    // On Linux, calling listen on a socket that already listens only changes its backlog;
    // connections already queued stay.
    if (addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) ::listen(fd, SOMAXCONN);
  }
}

}  // namespace scriv::platform
