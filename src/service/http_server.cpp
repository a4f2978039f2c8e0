// HTTP layer: cpp-httplib with our own connection threads, guard, CORS and
// error replies.
#include "service/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "service/console_line.h"
#include "text/utf8.h"

namespace scriv::service {
namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- connections ---------------------------------------------------------

using steady = std::chrono::steady_clock;

std::string peer_key(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Calls `fn(fd, peer)` for every accepted connection socket of ours on
// `port` (the listening socket excluded). httplib keeps its sockets
// private, so they are found among the process's descriptors. The listing
// of /proc/self/fd stays open for the life of the process: at the
// descriptor limit, when it is needed most, it could not be opened.
template <typename Fn>
void for_each_connection(int port, Fn&& fn) {
  static std::mutex listing_mutex;
  static DIR* const listing = ::opendir("/proc/self/fd");
  std::lock_guard<std::mutex> lock(listing_mutex);
  if (listing == nullptr) return;
  ::rewinddir(listing);
  const int own = ::dirfd(listing);
  while (const dirent* e = ::readdir(listing)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port)
      continue;
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    fn(fd, peer_key(peer));
  }
}

// Connections that have sent a complete request head, by peer address; the
// rest are still connecting, idle, or slow on purpose.
struct connection_state {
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

// The connection served on this thread (one thread per connection).
thread_local std::string this_peer;

// How long a connection may go without a complete request head before it
// counts as stalled when the cap is reached.
constexpr auto STALLED_AFTER = std::chrono::seconds(2);

// A body must arrive whole within this time: a few seconds per 64 KiB, never
// less than 10 s. The read time-out alone would let a client that sends a
// byte now and then hold its connection for ever.
steady::duration body_deadline(std::size_t length) {
  const std::size_t pieces = (length + 65535) / 65536;
  return std::max<steady::duration>(std::chrono::seconds(10), std::chrono::seconds(3) * pieces);
}


// One thread per accepted connection: the requests of a kept-alive
// connection are served one after another on it, and a stream holds it until
// the stream ends, so a fixed pool would let a few long streams starve the
// status poll. Above the cap, stalled connections are closed (on accept and
// once a second, since at the descriptor limit nothing is accepted).
class thread_per_connection : public httplib::TaskQueue {
 public:
  thread_per_connection(int port, std::size_t cap) : port_(port), cap_(cap) {
    std::thread([state = state_, port, cap] {
      std::unique_lock<std::mutex> lock(state->m);
      while (!state->stopping) {
        state->cv.wait_for(lock, std::chrono::seconds(1));
        if (state->stopping) continue;
        const bool over_cap = state->active >= cap;
        const bool bodies = !state->reading_body.empty();
        if (!over_cap && !bodies) continue;
        lock.unlock();
        close_stalled(*state, port, over_cap);
        lock.lock();
      }
    }).detach();
  }

  void enqueue(std::function<void()> fn) override {
    bool over_cap = false;
    {
      std::lock_guard<std::mutex> lock(state_->m);
      over_cap = ++state_->active > cap_;
    }
    if (over_cap) close_stalled(*state_, port_, true);
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([state = state_, task] {
        run(*task);
        finish(*state);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve the connection here rather than leaking
      // its socket.
      run(*task);
      finish(*state_);
    }
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(state_->m);
    state_->stopping = true;
    state_->cv.notify_all();
    state_->cv.wait(lock, [&] { return state_->active == 0; });
  }

  // Called when a connection's request head is complete.
  static void note_request(connection_state& state, const std::string& peer) {
    if (peer == this_peer) return;
    this_peer = peer;
    std::lock_guard<std::mutex> lock(state.m);
    state.with_request.insert(peer);
    state.first_seen.erase(peer);
  }

  // Called when a request head announced a body of `length` bytes that is
  // about to be read, and when that body has been read.
  static void note_body(connection_state& state, const std::string& peer, std::size_t length) {
    const auto now = steady::now();
    std::lock_guard<std::mutex> lock(state.m);
    state.reading_body[peer] = {now, now + body_deadline(length), length};
  }
  static void note_body_read(connection_state& state, const std::string& peer) {
    std::lock_guard<std::mutex> lock(state.m);
    state.reading_body.erase(peer);
  }

  const std::shared_ptr<connection_state>& state() const { return state_; }

 private:
  // Ends the connections whose body is overdue, and above the cap also those
  // without a complete head for STALLED_AFTER and the body readers still
  // reading after that long, the slowest first.
  static void close_stalled(connection_state& state, int port, bool over_cap) {
    const auto now = steady::now();
    {
      std::lock_guard<std::mutex> lock(state.m);
      const bool overdue = std::any_of(state.reading_body.begin(), state.reading_body.end(),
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
      std::lock_guard<std::mutex> lock(state.m);
      std::map<std::string, steady::time_point> seen;
      for (const auto& [fd, peer] : candidates) {
        if (auto b = state.reading_body.find(peer); b != state.reading_body.end()) {
          const connection_state::body_read& read = b->second;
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
        if (!over_cap || state.with_request.count(peer)) continue;
        auto it = state.first_seen.find(peer);
        const auto first = it == state.first_seen.end() ? now : it->second;
        seen.emplace(peer, first);
        if (now - first >= STALLED_AFTER) victims.push_back(fd);
      }
      if (over_cap) state.first_seen = std::move(seen);
    }
    std::sort(slow_bodies.begin(), slow_bodies.end());
    for (const auto& slow : slow_bodies) victims.push_back(slow.second);
    // The connection's own thread sees the end of its input and closes it.
    for (int fd : victims) ::shutdown(fd, SHUT_RDWR);
  }

  static void run(const std::function<void()>& task) {
    try {
      task();
    } catch (...) {
      // The server catches handler failures itself; nothing may end the
      // process from a connection thread.
    }
  }
  static void finish(connection_state& s) {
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

  int port_;
  std::size_t cap_;
  std::shared_ptr<connection_state> state_ = std::make_shared<connection_state>();
};

std::string status_text(int status);

// A handler runs once the request's body (if any) has been read whole.
void body_was_read(const std::shared_ptr<connection_state>& state, const httplib::Request& req) {
  if (state && !req.body.empty())
    thread_per_connection::note_body_read(*state,
                                          req.remote_addr + ":" + std::to_string(req.remote_port));
}

// Writes `status` with a JSON error straight onto this request's connection
// and ends the connection: httplib cannot be told to close a kept-alive
// connection, and a body left unread in it would be taken for the next
// request. httplib's own write of the reply then fails and it closes the
// socket. False when the connection was not found (httplib answers then).
// A complete refusal with the CORS headers and a JSON error, after which the
// connection ends.
std::string refusal_bytes(int status, const std::string& error, bool with_body) {
  text::json value = text::json::object();
  value["success"] = false;
  value["error"] = error;
  const std::string body = text::write_route_reply(value);
  std::string bytes = "HTTP/1.1 " + status_text(status) +
                      "\r\nAccess-Control-Allow-Origin: *"
                      "\r\nAccess-Control-Allow-Methods: GET,POST,OPTIONS"
                      "\r\nAccess-Control-Allow-Headers: Content-Type"
                      "\r\nContent-Type: application/json"
                      "\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (with_body) bytes += body;
  return bytes;
}

// Sends what it can of `bytes` without waiting.
void send_now(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

bool answer_and_close(const httplib::Request& req, int port, int status,
                      const std::string& error) {
  const std::string bytes = refusal_bytes(status, error, req.method != "HEAD");
  const std::string peer = req.remote_addr + ":" + std::to_string(req.remote_port);
  bool found = false;
  for_each_connection(port, [&](int fd, const std::string& p) {
    if (p != peer || found) return;
    found = true;
    send_now(fd, bytes);
    ::shutdown(fd, SHUT_RDWR);
  });
  return found;
}

// ---- the connection's byte stream ------------------------------------------

// httplib reads a request head without any bound of its own (a line may
// grow without end, and so may the number of lines): one connection could
// take gigabytes. Each connection is read through this stream instead, which
// counts the bytes of the request head and refuses a head over
// MAX_HEAD_BYTES with 431 before reading more. One stream serves all the
// requests of a kept-alive connection, so bytes a client sent ahead
// (pipelined) stay with it.
class connection_stream : public httplib::Stream {
 public:
  connection_stream(int fd, int read_ms, int write_ms)
      : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override { return pos_ < len_ || wait(POLLIN, read_ms_); }
  bool is_writable() const override { return !refused_ && wait(POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (refused_) return -1;
    if (pos_ == len_) {
      if (!wait(POLLIN, read_ms_)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, len_ - pos_);
    if (in_head_) {
      if (head_bytes_ + n > MAX_HEAD_BYTES) {
        refuse_head();
        return -1;
      }
      head_bytes_ += n;
    }
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // A new request head begins; it ends when the routes see the request.
  void begin_request() {
    in_head_ = true;
    head_bytes_ = 0;
  }
  void head_complete() { in_head_ = false; }
  bool refused() const { return refused_; }

  // Waits up to `ms` for the next request's first byte (at once when some
  // are here already); false when none comes or `stop` says so.
  bool next_request_arrives(int ms, const std::function<bool()>& stop) const {
    if (pos_ < len_) return true;
    const auto until = steady::now() + std::chrono::milliseconds(ms);
    while (!stop()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now());
      if (left.count() <= 0) return false;
      // In slices, so a server that stops is noticed.
      if (wait(POLLIN, static_cast<int>(std::min<long long>(left.count(), 100)))) return true;
    }
    return false;
  }

 private:
  bool wait(short events, int ms) const {
    pollfd p{fd_, events, 0};
    int n;
    do {
      n = ::poll(&p, 1, ms);
    } while (n < 0 && errno == EINTR);
    return n > 0;
  }

  // Answers 431 and ends the connection. What the client is still sending is
  // read and dropped for a moment first (within bounds): closing with unread
  // bytes would reset the connection, and the reset can destroy the answer
  // before the client reads it.
  void refuse_head() {
    refused_ = true;
    send_now(fd_, refusal_bytes(431, "请求头过大（上限 " + std::to_string(MAX_HEAD_BYTES >> 10) + " KiB）",
                                true));
    ::shutdown(fd_, SHUT_WR);
    const auto until = steady::now() + std::chrono::seconds(1);
    std::size_t dropped = 0;
    while (dropped < MAX_BODY_BYTES && steady::now() < until && wait(POLLIN, 100)) {
      const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n <= 0) break;
      dropped += static_cast<std::size_t>(n);
    }
    ::shutdown(fd_, SHUT_RDWR);
  }

  template <typename Get>
  void address_of(Get get, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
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

  int fd_;
  int read_ms_, write_ms_;
  char buf_[4096];
  std::size_t pos_ = 0, len_ = 0;
  bool in_head_ = false;
  std::size_t head_bytes_ = 0;
  bool refused_ = false;
};

// The stream of the connection served on this thread, for the routing hook
// that marks the end of a request head.
thread_local connection_stream* this_stream = nullptr;

// httplib's server with each connection read through a connection_stream.
class bounded_server : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    const auto ms = [](time_t sec, time_t usec) {
      return static_cast<int>(sec * 1000 + usec / 1000);
    };
    connection_stream stream(sock, ms(read_timeout_sec_, read_timeout_usec_),
                             ms(write_timeout_sec_, write_timeout_usec_));
    this_stream = &stream;
    const auto stopped = [this] { return svr_sock_ == INVALID_SOCKET; };
    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && !stopped(); --left) {
      if (!stream.next_request_arrives(static_cast<int>(keep_alive_timeout_sec_ * 1000), stopped))
        break;
      stream.begin_request();
      bool closed = false;
      ok = process_request(stream, left == 1, closed, nullptr);
      if (!ok || closed || stream.refused()) break;
    }
    this_stream = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }
};

// set_header appends in this httplib; the hook must replace earlier values.
void replace_header(httplib::Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);
  res.set_header(name, value);
}

// Runs on every reply just before it is written.
void add_cors(httplib::Response& res) {
  replace_header(res, "Access-Control-Allow-Origin", "*");
  replace_header(res, "Access-Control-Allow-Methods", "GET,POST,OPTIONS");
  replace_header(res, "Access-Control-Allow-Headers", "Content-Type");
}

// True once the client of this request has closed its side of the
// connection or the connection broke. Looks the socket up on first use only
// (long rewrites ask it before every engine call; other routes never do).
std::function<bool()> client_gone_test(const httplib::Request& req) {
  if (req.local_port <= 0) return {};
  auto fd = std::make_shared<int>(-2);  // -2: not looked up yet
  return [peer = req.remote_addr + ":" + std::to_string(req.remote_port), port = req.local_port,
          fd] {
    if (*fd == -2) {
      *fd = -1;
      for_each_connection(port, [&](int f, const std::string& p) {
        if (p == peer) *fd = f;
      });
    }
    if (*fd < 0) return false;
    // POLLIN is not asked for: a pipelined next request is no close.
    pollfd p{*fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
}

text::route_request to_route_request(const httplib::Request& req) {
  text::route_request out;
  out.method = req.method;
  out.path = req.path;
  out.body = req.body;
  out.content_type = req.get_header_value("Content-Type");
  for (const auto& [name, value] : req.headers) out.headers.emplace(lower_ascii(name), value);
  for (const auto& [name, value] : req.params) out.params.emplace(name, value);
  out.client_gone = client_gone_test(req);
  return out;
}

void apply_reply(const text::route_reply& reply, httplib::Response& res) {
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type);
  for (const auto& [name, value] : reply.headers) replace_header(res, name, value);
}

struct path_entry {
  std::set<std::string> methods;  // with HEAD for GET paths and OPTIONS
  std::string allow;
  const route* post = nullptr;    // the route serving POST on this path
};

std::string allow_text(const std::set<std::string>& methods) {
  std::string out;
  for (const auto& m : methods) {  // std::set keeps them sorted
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

std::string status_text(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 405:
      return "405 Method Not Allowed";
    case 411:
      return "411 Length Required";
    case 413:
      return "413 Payload Too Large";
    case 414:
      return "414 URI Too Long";
    case 431:
      return "431 Request Header Fields Too Large";
    case 500:
      return "500 Internal Server Error";
    default:
      return std::to_string(status);
  }
}

std::string path_pattern(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-') {
      out += c;
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

// This httplib build listens with a backlog of 5, so a burst of connections
// (a page opening several at once, a busy launcher poll) has its connection
// attempts dropped and retried a second later. Listening again on the bound
// socket only raises the backlog; the socket is found by its bound address
// because httplib keeps it private.
void widen_listen_backlog(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t addr_len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) continue;
    if (addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) ::listen(fd, SOMAXCONN);
  }
}

std::string cut(std::string_view utf8, std::size_t n) {
  std::u32string t = text::from_utf8(utf8);
  if (t.size() > n) t.resize(n);
  return text::to_utf8(t);
}

void report_failure(const std::string& where, std::exception_ptr failure) {
  std::string what = "unknown failure";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  print_line("[http] " + where + " 失败: " + cut(what, 200));
}

void serve_plain(const route& r, const httplib::Request& req, httplib::Response& res) {
  apply_reply(r.plain(to_route_request(req)), res);
}

void serve_stream(const route& r, const httplib::Request& req, httplib::Response& res) {
  auto producer = std::make_shared<event_generator>(r.stream(to_route_request(req)));
  // Run the producer up to its first event while the reply can still become
  // a 500: httplib commits status and headers before a provider's first call.
  auto pending = std::make_shared<std::optional<std::string>>(producer->next());
  const std::string where = req.method + " " + req.path;
  // httplib compresses a "text/..." reply for a client that accepts gzip or
  // br unless its type is exactly "text/event-stream", and a compressor holds
  // the events back until the stream ends; ours carries a charset. The
  // request object is the server's own mutable one, handed over as const.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  res.status = 200;
  res.set_chunked_content_provider(
      r.stream_content_type, [producer, pending, where](std::size_t, httplib::DataSink& sink) {
        try {
          std::optional<std::string> event;
          if (pending->has_value()) {
            event = std::exchange(*pending, std::nullopt);
          } else {
            event = producer->next();
          }
          if (!event) {
            sink.done();
            return true;
          }
          // False when the client has gone: httplib stops calling us, and the
          // producer is destroyed with the reply.
          return sink.write(event->data(), event->size());
        } catch (...) {
          // Ends the reply without its end marker (and without the final
          // chunk), so the client sees the stream as broken.
          report_failure(where, std::current_exception());
          return false;
        }
      });
}

// An answer the pre-routing hook gives instead of a route.
struct answer {
  int status = 0;     // 0: let the route answer
  std::string allow;  // the Allow header, when not empty
  void apply(httplib::Response& res) const {
    res.status = status;
    if (!allow.empty()) replace_header(res, "Allow", allow);
  }
};

// The answer decided before this connection's request body was read.
thread_local answer deferred_answer;

bool apply_deferred_answer(httplib::Response& res) {
  if (deferred_answer.status == 0) return false;
  deferred_answer.apply(res);
  deferred_answer = {};
  return true;
}

// What a request says of its body, from its head alone.
struct body_head {
  bool present = false;  // a body follows the head
  std::size_t length = 0;  // its announced length
  int refusal = 0;       // 0, or the status that refuses it unread
  std::string error;
};

body_head body_of(const httplib::Request& req) {
  body_head b;
  if (req.has_header("Transfer-Encoding") &&
      lower_ascii(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos) {
    // Its size shows only while it is read.
    b.present = true;
    b.refusal = 411;
    b.error = "请求体须带 Content-Length";
    return b;
  }
  if (!req.has_header("Content-Length")) return b;
  const std::string length = req.get_header_value("Content-Length");
  const bool digits = !length.empty() && length.size() <= 19 &&
                      std::all_of(length.begin(), length.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    b.present = true;
    b.refusal = 400;
    b.error = "Content-Length 无效";
    return b;
  }
  const unsigned long long n = std::strtoull(length.c_str(), nullptr, 10);
  b.present = n > 0;
  b.length = static_cast<std::size_t>(std::min<unsigned long long>(n, MAX_BODY_BYTES + 1));
  if (n > MAX_BODY_BYTES) {
    b.refusal = 413;
    b.error = "请求体过大（上限 " + std::to_string(MAX_BODY_BYTES >> 20) + " MiB）";
  }
  return b;
}

// The refusal of a body that is not read; true when it was sent and the
// connection ended.
void refuse_body(const body_head& b, const httplib::Request& req, httplib::Response& res,
                 int port) {
  if (answer_and_close(req, port, b.refusal, b.error)) return;
  res.status = b.refusal;
  text::json error = text::json::object();
  error["success"] = false;
  error["error"] = b.error;
  res.set_content(text::write_route_reply(error), "application/json");
}

}  // namespace

text::route_reply json_reply(const text::json& value) { return text::json_route_reply(value); }

std::size_t connection_cap(std::size_t descriptor_limit) {
  const std::size_t reserve = std::max<std::size_t>(64, descriptor_limit / 8);
  if (descriptor_limit <= reserve + 16) return 16;
  return std::min<std::size_t>(2048, descriptor_limit - reserve);
}

bool serve_http(const std::vector<route>& routes, const std::string& host, int port,
                std::size_t max_connections) {
  bounded_server server;
  auto connections = std::make_shared<std::shared_ptr<connection_state>>();
  server.new_task_queue = [port, max_connections, connections] {
    auto* queue = new thread_per_connection(port, max_connections);
    *connections = queue->state();
    return queue;
  };
  // A body that passed the checks below is still bounded here.
  server.set_payload_max_length(MAX_BODY_BYTES);
  server.set_keep_alive_max_count(1000000);
  // Replies go out as a header write and a body write; without this the
  // second waits for the client's delayed acknowledgement (about 40 ms).
  server.set_tcp_nodelay(true);
  // httplib's default is SO_REUSEPORT, which would let a second service bind
  // the same port beside us and share our connections. SO_REUSEADDR alone
  // still lets a restarted service bind past the old one's closed
  // connections.
  server.set_socket_options([](socket_t sock) {
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });

  const std::string port_text = std::to_string(port);
  const std::set<std::string> own_hosts = {host + ":" + port_text, "localhost:" + port_text};
  const std::set<std::string> own_origins = {"http://" + host + ":" + port_text,
                                             "http://localhost:" + port_text};

  auto paths = std::make_shared<std::map<std::string, path_entry>>();
  for (const auto& r : routes) {
    auto& entry = (*paths)[r.path];
    for (const auto& m : r.methods) {
      entry.methods.insert(m);
      if (m == "GET") entry.methods.insert("HEAD");
      if (m == "POST") entry.post = &r;
    }
    entry.methods.insert("OPTIONS");
  }
  for (auto& [path, entry] : *paths) entry.allow = allow_text(entry.methods);

  // A client that waits for "100 Continue" before sending a body it may not
  // send gets the refusal instead, and sends nothing.
  server.set_expect_100_continue_handler(
      [port](const httplib::Request& req, httplib::Response& res) {
        const body_head body = body_of(req);
        if (body.refusal == 0) return 100;
        refuse_body(body, req, res, port);
        add_cors(res);
        return body.refusal;
      });

  server.set_pre_routing_handler([paths, own_hosts, own_origins, port, connections](
                                     const httplib::Request& req, httplib::Response& res) {
    const std::string peer = req.remote_addr + ":" + std::to_string(req.remote_port);
    if (*connections) thread_per_connection::note_request(**connections, peer);
    if (this_stream) this_stream->head_complete();
    // Byte ranges are not served: 2,700 ranges of the page made an 8 KB
    // request into a 170 MB reply. The whole reply goes out instead (the
    // request object is the server's own mutable one, handed over as const).
    auto& mutable_req = const_cast<httplib::Request&>(req);
    mutable_req.ranges.clear();
    mutable_req.headers.erase("Range");
    deferred_answer = {};
    const body_head body = body_of(req);
    // The library reads an accepted body next; it must come within its
    // deadline (the handlers below say when it has been read).
    const auto reading_body = [&] {
      if (*connections) thread_per_connection::note_body(**connections, peer, body.length);
    };
    // A page from another site must not drive the service through the
    // user's browser, and a foreign Host name means DNS rebinding.
    const std::string host_header = lower_ascii(req.get_header_value("Host"));
    const bool foreign_host = own_hosts.count(host_header) == 0;
    const bool foreign_origin = req.has_header("Origin") &&
                                own_origins.count(lower_ascii(req.get_header_value("Origin"))) == 0;
    if (body.refusal != 0 && !foreign_host && !foreign_origin) {
      refuse_body(body, req, res, port);
      return httplib::Server::HandlerResponse::Handled;
    }
    answer a;
    const auto it = paths->find(req.path);
    if (foreign_host || foreign_origin) {
      a.status = 403;
    } else if (it == paths->end()) {
      a.status = 404;
    } else if (req.method == "OPTIONS") {
      a.status = 200;
      a.allow = it->second.allow;
    } else if (it->second.methods.count(req.method) == 0) {
      a.status = 405;
      a.allow = it->second.allow;
    }
    const bool body_is_read = req.method == "POST" || req.method == "PUT" ||
                              req.method == "PATCH" || req.method == "DELETE";
    if (a.status != 0 && body.present && body_is_read && body.refusal == 0) {
      // Answering now would leave the body in the connection; httplib reads
      // it first and the route (or the catch-all) gives this answer.
      deferred_answer = a;
      reading_body();
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (body.present && (!body_is_read || body.refusal != 0)) {
      // The body stays unread (GET, HEAD and OPTIONS never read one): the
      // answer goes out and the connection ends.
      body_head refused = body;
      if (a.status != 0 && a.status != 200) {
        refused.refusal = a.status;
        refused.error = status_text(a.status);
      } else if (refused.refusal == 0) {
        refused.refusal = 400;
        refused.error = req.method + " 请求不带请求体";
      }
      refuse_body(refused, req, res, port);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (a.status != 0) {
      a.apply(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // A POST without Content-Length or chunked body (`curl -X POST` without
    // data) has an empty body. The HTTP library would instead read until the
    // client closes and answer 400 after its read time-out; serve it here,
    // before the library reads anything.
    if (req.method == "POST" && it->second.post && !req.has_header("Content-Length") &&
        !req.has_header("Transfer-Encoding")) {
      const route& r = *it->second.post;
      if (r.stream)
        serve_stream(r, req, res);
      else
        serve_plain(r, req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (body.present && body_is_read) reading_body();
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
        report_failure(req.method + " " + req.path, failure);
        res = httplib::Response();
        res.status = 500;
      });

  // Plain bodies for the server's own error replies (the handlers' own
  // replies already have one).
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.content_provider_) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        res.set_content(status_text(res.status) + "\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));

  server.set_post_routing_handler(
      [](const httplib::Request&, httplib::Response& res) { add_cors(res); });

  for (const auto& r : routes) {
    const std::string pattern = path_pattern(r.path);
    httplib::Server::Handler handler;
    if (r.stream) {
      handler = [&r](const httplib::Request& req, httplib::Response& res) {
        serve_stream(r, req, res);
      };
    } else {
      handler = [&r](const httplib::Request& req, httplib::Response& res) {
        serve_plain(r, req, res);
      };
    }
    handler = [inner = std::move(handler), connections](const httplib::Request& req,
                                                        httplib::Response& res) {
      body_was_read(*connections, req);
      if (!apply_deferred_answer(res)) inner(req, res);
    };
    for (const auto& m : r.methods) {
      if (m == "GET") server.Get(pattern, handler);
      if (m == "POST") server.Post(pattern, handler);
    }
  }
  // Requests whose body was read before their answer (see the pre-routing
  // hook) and match no route; registered last, so they match only then.
  const auto catch_all = [connections](const httplib::Request& req, httplib::Response& res) {
    body_was_read(*connections, req);
    if (!apply_deferred_answer(res)) res.status = 404;
  };
  server.Post(".*", catch_all);
  server.Put(".*", catch_all);
  server.Patch(".*", catch_all);
  server.Delete(".*", catch_all);

  if (!server.bind_to_port(host, port)) {
    print_line("[http] 无法监听 " + host + ":" + port_text);
    return false;
  }
  widen_listen_backlog(port);
  // Opens the descriptor listing now, while descriptors are plentiful.
  for_each_connection(port, [](int, const std::string&) {});
  return server.listen_after_bind();
}

}  // namespace scriv::service
