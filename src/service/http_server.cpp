// HTTP layer: cpp-httplib with our own connection threads, guard, CORS and
// error replies.
#include "service/http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "service/console_line.h"
#include "text/utf8.h"

namespace scriv::service {
namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One thread per accepted connection: the requests of a kept-alive
// connection are served one after another on it, and a stream holds it until
// the stream ends, so a fixed pool would let a few long streams starve the
// status poll.
class thread_per_connection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(state_->m);
      ++state_->active;
    }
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
    state_->cv.wait(lock, [&] { return state_->active == 0; });
  }

 private:
  struct state {
    std::mutex m;
    std::condition_variable cv;
    std::size_t active = 0;
  };

  static void run(const std::function<void()>& task) {
    try {
      task();
    } catch (...) {
      // The server catches handler failures itself; nothing may end the
      // process from a connection thread.
    }
  }
  static void finish(state& s) {
    {
      std::lock_guard<std::mutex> lock(s.m);
      --s.active;
    }
    s.cv.notify_all();
  }

  std::shared_ptr<state> state_ = std::make_shared<state>();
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

text::route_request to_route_request(const httplib::Request& req) {
  text::route_request out;
  out.method = req.method;
  out.path = req.path;
  out.body = req.body;
  out.content_type = req.get_header_value("Content-Type");
  for (const auto& [name, value] : req.headers) out.headers.emplace(lower_ascii(name), value);
  for (const auto& [name, value] : req.params) out.params.emplace(name, value);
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
    case 413:
      return "413 Payload Too Large";
    case 414:
      return "414 URI Too Long";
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

}  // namespace

text::route_reply json_reply(const text::json& value) { return text::json_route_reply(value); }

bool serve_http(const std::vector<route>& routes, const std::string& host, int port) {
  httplib::Server server;
  server.new_task_queue = [] { return new thread_per_connection; };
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

  server.set_pre_routing_handler([paths, own_hosts, own_origins](const httplib::Request& req,
                                                                 httplib::Response& res) {
    // A page from another site must not drive the service through the
    // user's browser, and a foreign Host name means DNS rebinding.
    const std::string host_header = lower_ascii(req.get_header_value("Host"));
    const bool foreign_host = own_hosts.count(host_header) == 0;
    const bool foreign_origin = req.has_header("Origin") &&
                                own_origins.count(lower_ascii(req.get_header_value("Origin"))) == 0;
    if (foreign_host || foreign_origin) {
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    const auto it = paths->find(req.path);
    if (it == paths->end()) {
      res.status = 404;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "OPTIONS") {
      res.status = 200;
      res.set_header("Allow", it->second.allow);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (it->second.methods.count(req.method) == 0) {
      res.status = 405;
      res.set_header("Allow", it->second.allow);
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
    for (const auto& m : r.methods) {
      if (m == "GET") server.Get(pattern, handler);
      if (m == "POST") server.Post(pattern, handler);
    }
  }

  if (!server.bind_to_port(host, port)) {
    print_line("[http] 无法监听 " + host + ":" + port_text);
    return false;
  }
  widen_listen_backlog(port);
  return server.listen_after_bind();
}

}  // namespace scriv::service
