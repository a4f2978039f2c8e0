// The route adapter: cpp-httplib with our own connection threads (see
// platform/connections.h), a bounded read of each request head, the request
// policy (service/request_policy.h) before any route, CORS and error replies.
// httplib keeps its sockets private, so the few things it cannot be told
// (end this connection now, has its client gone) go to the socket directly
// through platform/socket.h.
#include "service/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/connections.h"
#include "platform/socket.h"
#include "service/console_line.h"
#include "service/request_policy.h"
#include "text/chars.h"
#include "text/utf8.h"

namespace scriv::service {
namespace {

using steady = std::chrono::steady_clock;

constexpr const char* NOT_UTF8 = "请求不是 UTF-8 编码";

std::string peer_of(const httplib::Request& req) {
  return req.remote_addr + ":" + std::to_string(req.remote_port);
}

// ---- connections ---------------------------------------------------------

// Each accepted connection is served on a thread of its own, under the
// supervisor's cap.
class supervised_queue : public httplib::TaskQueue {
 public:
  explicit supervised_queue(std::shared_ptr<platform::connection_supervisor> supervisor)
      : supervisor_(std::move(supervisor)) {}
  void enqueue(std::function<void()> fn) override { supervisor_->serve(std::move(fn)); }
  void shutdown() override { supervisor_->stop(); }

 private:
  std::shared_ptr<platform::connection_supervisor> supervisor_;
};

// Writes `status` with a JSON error straight onto this request's connection
// and ends the connection: httplib cannot be told to close a kept-alive
// connection, and a body left unread in it would be taken for the next
// request. httplib's own write of the reply then fails and it closes the
// socket. False when the connection was not found (httplib answers then).
bool answer_and_close(const httplib::Request& req, int port, int status,
                      const std::string& error) {
  const std::string bytes = refusal_bytes(status, error, req.method != "HEAD");
  const std::string peer = peer_of(req);
  bool found = false;
  platform::for_each_connection(port, [&](int fd, const std::string& p) {
    if (p != peer || found) return;
    found = true;
    platform::send_now(fd, bytes);
    platform::shutdown_socket(fd, true);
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

  bool is_readable() const override {
    return pos_ < len_ || platform::wait_socket(fd_, false, read_ms_);
  }
  bool is_writable() const override {
    return !refused_ && platform::wait_socket(fd_, true, write_ms_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (refused_) return -1;
    if (pos_ == len_) {
      if (!platform::wait_socket(fd_, false, read_ms_)) return -1;
      const long n = platform::receive_some(fd_, buf_, sizeof buf_);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, len_ - pos_);
    if (!head_.take(n)) {
      refuse_head();
      return -1;
    }
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return platform::send_some(fd_, std::string_view(ptr, size));
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    platform::socket_address(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    platform::socket_address(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // A new request head begins; it ends when the routes see the request.
  void begin_request() { head_.begin(); }
  void head_complete() { head_.end(); }
  // The last request never reached the routes: the library answered it
  // itself (a malformed request line, a URI too long, a refused "Expect").
  bool head_unrouted() const { return head_.open(); }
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
      if (platform::wait_socket(fd_, false, static_cast<int>(std::min<long long>(left.count(), 100))))
        return true;
    }
    return false;
  }

 private:
  // Answers 431 and ends the connection. What the client is still sending is
  // read and dropped for a moment first (within bounds): closing with unread
  // bytes would reset the connection, and the reset can destroy the answer
  // before the client reads it.
  void refuse_head() {
    refused_ = true;
    platform::send_now(fd_, head_refusal_bytes());
    platform::shutdown_socket(fd_, false);
    const auto until = steady::now() + std::chrono::seconds(1);
    std::size_t dropped = 0;
    while (dropped < MAX_BODY_BYTES && steady::now() < until &&
           platform::wait_socket(fd_, false, 100)) {
      const long n = platform::receive_some(fd_, buf_, sizeof buf_);
      if (n <= 0) break;
      dropped += static_cast<std::size_t>(n);
    }
    platform::shutdown_socket(fd_, true);
  }

  int fd_;
  int read_ms_, write_ms_;
  char buf_[4096];
  std::size_t pos_ = 0, len_ = 0;
  head_meter head_;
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
      // After a request the library could not read, what follows on the
      // connection cannot be trusted to start a request either.
      if (!ok || closed || stream.refused() || stream.head_unrouted()) break;
    }
    this_stream = nullptr;
    platform::shutdown_socket(sock, true);
    platform::close_socket(sock);
    return ok;
  }
};

// ---- requests and replies --------------------------------------------------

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
  return [peer = peer_of(req), port = req.local_port, fd] {
    if (*fd == -2) {
      *fd = -1;
      platform::for_each_connection(port, [&](int f, const std::string& p) {
        if (p == peer) *fd = f;
      });
    }
    return *fd >= 0 && platform::peer_has_closed(*fd);
  };
}

text::route_request to_route_request(const httplib::Request& req) {
  text::route_request out;
  out.method = req.method;
  out.path = req.path;
  out.body = req.body;
  out.content_type = req.get_header_value("Content-Type");
  for (const auto& [name, value] : req.headers) out.headers.emplace(text::lower_ascii(name), value);
  for (const auto& [name, value] : req.params) out.params.emplace(name, value);
  out.client_gone = client_gone_test(req);
  return out;
}

void apply_reply(const text::route_reply& reply, httplib::Response& res) {
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type);
  for (const auto& [name, value] : reply.headers) replace_header(res, name, value);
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

void report_failure(const std::string& where, std::exception_ptr failure) {
  std::string what = "unknown failure";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    // Not an exception type: "unknown failure" says as much as there is.
  }
  print_line("[http] " + where + " 失败: " + text::first_code_points(what, 200));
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

void serve(const route& r, const httplib::Request& req, httplib::Response& res) {
  if (r.stream)
    serve_stream(r, req, res);
  else
    serve_plain(r, req, res);
}

// ---- the request policy at the library's hooks -----------------------------

// An answer decided before this connection's request body was read, given
// once the body is in (by the route or the catch-all).
struct answer {
  int status = 0;     // 0: let the route answer
  std::string allow;  // the Allow header, when not empty
  void apply(httplib::Response& res) const {
    res.status = status;
    if (!allow.empty()) replace_header(res, "Allow", allow);
  }
};
thread_local answer deferred_answer;

bool apply_deferred_answer(httplib::Response& res) {
  if (deferred_answer.status == 0) return false;
  deferred_answer.apply(res);
  deferred_answer = {};
  return true;
}

request_head head_of(const httplib::Request& req) {
  const auto header = [&](const char* name) -> std::optional<std::string> {
    if (!req.has_header(name)) return std::nullopt;
    return req.get_header_value(name);
  };
  request_head head;
  head.method = req.method;
  head.path = req.path;
  head.host = req.get_header_value("Host");
  head.origin = header("Origin");
  head.content_length = header("Content-Length");
  head.transfer_encoding = header("Transfer-Encoding");
  // The library reads the first of several; any of them may name a coding.
  const auto [first, last] = req.headers.equal_range("Content-Encoding");
  for (auto it = first; it != last; ++it)
    head.content_encoding = head.content_encoding ? *head.content_encoding + ", " + it->second : it->second;
  return head;
}

// The refusal of a body that is not read: onto the connection, which ends,
// or (when the connection is not found) as the library's reply.
void refuse_unread(int status, const std::string& error, const httplib::Request& req,
                   httplib::Response& res, int port) {
  if (answer_and_close(req, port, status, error)) return;
  res.status = status;
  text::json value = text::json::object();
  value["success"] = false;
  value["error"] = error;
  res.set_content(text::write_route_reply(value), "application/json");
}

// What one server needs at its hooks.
struct hook_context {
  request_policy policy;
  std::map<std::string, const route*> post_routes;  // the route serving POST on a path
  std::shared_ptr<platform::connection_supervisor> supervisor;
  int port;
};

// The pre-routing hook: the request head is complete; the policy decides
// before the library reads any body.
httplib::Server::HandlerResponse before_route(const hook_context& c, const httplib::Request& req,
                                              httplib::Response& res) {
  const std::string peer = peer_of(req);
  c.supervisor->note_request(peer);
  if (this_stream) this_stream->head_complete();
  // Byte ranges are not served: 2,700 ranges of the page made an 8 KB
  // request into a 170 MB reply. The whole reply goes out instead (the
  // request object is the server's own mutable one, handed over as const).
  auto& mutable_req = const_cast<httplib::Request&>(req);
  mutable_req.ranges.clear();
  mutable_req.headers.erase("Range");
  deferred_answer = {};
  const head_decision d = c.policy.decide(head_of(req));
  // The library reads an accepted body next; it must come within its
  // deadline (the handlers say when it has been read).
  if (d.reads_body) c.supervisor->note_body(peer, d.body_length);
  switch (d.action) {
    case head_action::refuse_unread:
      refuse_unread(d.status, d.error, req, res, c.port);
      return httplib::Server::HandlerResponse::Handled;
    case head_action::answer_after_body:
      deferred_answer = {d.status, d.allow};
      return httplib::Server::HandlerResponse::Unhandled;
    case head_action::answer:
      answer{d.status, d.allow}.apply(res);
      return httplib::Server::HandlerResponse::Handled;
    case head_action::serve_empty_post:
      serve(*c.post_routes.at(req.path), req, res);
      return httplib::Server::HandlerResponse::Handled;
    case head_action::route:
      break;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// ---- the stages of serve_http ----------------------------------------------

void configure(bounded_server& server) {
  // A body that passed the policy is still bounded here.
  server.set_payload_max_length(MAX_BODY_BYTES);
  server.set_keep_alive_max_count(1000000);
  // Replies go out as a header write and a body write; without this the
  // second waits for the client's delayed acknowledgement (about 40 ms).
  server.set_tcp_nodelay(true);
  // httplib's default is SO_REUSEPORT, which would let a second service bind
  // the same port beside us and share our connections. SO_REUSEADDR alone
  // still lets a restarted service bind past the old one's closed
  // connections.
  server.set_socket_options([](socket_t sock) { platform::allow_address_reuse(sock); });
}

void install_policy(bounded_server& server, std::shared_ptr<const hook_context> c) {
  // A client that waits for "100 Continue" before sending a body it may not
  // send gets the refusal instead, and sends nothing.
  server.set_expect_100_continue_handler(
      [c](const httplib::Request& req, httplib::Response& res) {
        const body_head body = body_of(head_of(req));
        if (body.refusal == 0) return 100;
        refuse_unread(body.refusal, body.error, req, res, c->port);
        add_cors(res);
        return body.refusal;
      });
  server.set_pre_routing_handler([c](const httplib::Request& req, httplib::Response& res) {
    return before_route(*c, req, res);
  });
}

void install_replies(bounded_server& server) {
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
}

void install_routes(bounded_server& server, const std::vector<route>& routes,
                    std::shared_ptr<platform::connection_supervisor> supervisor) {
  // A handler runs once the request's body (if any) has been read whole.
  const auto body_was_read = [supervisor](const httplib::Request& req) {
    if (!req.body.empty()) supervisor->note_body_read(peer_of(req));
  };
  for (const auto& r : routes) {
    const httplib::Server::Handler handler = [&r, body_was_read](const httplib::Request& req,
                                                                 httplib::Response& res) {
      body_was_read(req);
      if (apply_deferred_answer(res)) return;
      // Every route reads its body as UTF-8 text: bytes that are not would
      // otherwise read as no body at all ("内容为空"), hiding the sender's fault.
      if (!req.body.empty() && !text::is_valid_utf8(req.body)) {
        apply_reply(text::json_route_reply(text::json{{"error", NOT_UTF8}, {"success", false}}, 400), res);
        return;
      }
      serve(r, req, res);
    };
    const std::string pattern = path_pattern(r.path);
    for (const auto& m : r.methods) {
      if (m == "GET") server.Get(pattern, handler);
      if (m == "POST") server.Post(pattern, handler);
    }
  }
  // Requests whose body was read before their answer (see the pre-routing
  // hook) and match no route; registered last, so they match only then.
  const auto catch_all = [body_was_read](const httplib::Request& req, httplib::Response& res) {
    body_was_read(req);
    if (!apply_deferred_answer(res)) res.status = 404;
  };
  server.Post(".*", catch_all);
  server.Put(".*", catch_all);
  server.Patch(".*", catch_all);
  server.Delete(".*", catch_all);
}

// Why the address could not be bound, as the writer reads it.
std::string bind_failure_reason(int error) {
  if (error == EADDRINUSE) return "端口已被其他程序占用";
  if (error == EACCES) return "没有权限使用该端口";
  if (error == EADDRNOTAVAIL) return "本机没有这个地址";
  return error != 0 ? std::string(std::strerror(error)) : std::string("原因不明");
}

bool bind_and_listen(bounded_server& server, const std::string& host, int port,
                     const std::function<void()>& on_bound) {
  errno = 0;
  if (!server.bind_to_port(host, port)) {
    print_line("[http] 无法监听 " + host + ":" + std::to_string(port) + "（" + bind_failure_reason(errno) + "）");
    return false;
  }
  // This httplib build listens with a backlog of 5, so a burst of
  // connections (a page opening several at once, a busy launcher poll) would
  // have its connection attempts dropped and retried a second later.
  platform::widen_listen_backlog(port);
  // Opens the descriptor listing now, while descriptors are plentiful.
  platform::for_each_connection(port, [](int, const std::string&) {});
  if (on_bound) on_bound();
  return server.listen_after_bind();
}

}  // namespace

text::route_reply json_reply(const text::json& value) { return text::json_route_reply(value); }

std::size_t connection_cap(std::size_t descriptor_limit) {
  const std::size_t reserve = std::max<std::size_t>(64, descriptor_limit / 8);
  if (descriptor_limit <= reserve + 16) return 16;
  return std::min<std::size_t>(2048, descriptor_limit - reserve);
}

bool serve_http(const std::vector<route>& routes, const std::string& host, int port,
                std::size_t max_connections, const std::function<void()>& on_bound) {
  auto hooks = std::make_shared<hook_context>(hook_context{
      request_policy(host, port), {},
      std::make_shared<platform::connection_supervisor>(port, max_connections), port});
  for (const auto& r : routes) {
    hooks->policy.add_route(r.path, r.methods);
    for (const auto& m : r.methods)
      if (m == "POST") hooks->post_routes[r.path] = &r;
  }
  bounded_server server;
  server.new_task_queue = [supervisor = hooks->supervisor] {
    return new supervised_queue(supervisor);
  };
  configure(server);
  install_policy(server, hooks);
  install_replies(server);
  install_routes(server, routes, hooks->supervisor);
  return bind_and_listen(server, host, port, on_bound);
}

}  // namespace scriv::service
