/*
 * Drives http_send against servers on the loopback address and checks redact_url on plain strings.
 * Well-formed replies come from an httplib server run by standin_server; a raw socket plays the
 * peer that closes early, stays silent or cuts its body short. Each exchange is judged by the
 * failure class, and where it matters by the status, headers, body and reason. The timing cases
 * use wide upper bounds, so they catch a wait that ignores its limit but not a small delay.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/http_client.h"
#include "support/standin_server.h"

using namespace scriv::platform;

namespace {

using scriv::testing::standin_server;

// A raw listener that accepts one connection, reads the request and then
// does what the test asks: close at once, stay silent, or send a reply whose
// body is shorter than its Content-Length and close in an orderly way.
enum class peer_mode { close, silent, short_body };

// The socket is bound and listening before the thread starts, so a client can connect as soon as
// the constructor returns. The object must outlive the request, since its destructor ends the
// silent mode.
class raw_listener {
 public:
  explicit raw_listener(peer_mode mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The address was bound with port 0, which lets the system choose a free port; getsockname
    // reads back which one it chose.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this, mode] {
      int c = ::accept(fd_, nullptr, nullptr);
      // If nobody ever connects, the destructor's shutdown makes accept fail on Linux, and the
      // thread ends here instead of blocking the join.
      if (c < 0) return;
      // The request is read before the socket is closed: closing with unread input can reset the
      // connection, and the client would not see an orderly end.
      char buf[4096];
      (void)!::read(c, buf, sizeof buf);
      if (mode == peer_mode::short_body) {
        // The header promises 100 bytes and only 10 follow, so the client can notice the loss only
        // by counting.
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
        (void)!::write(c, reply.data(), reply.size());
      }
      if (mode == peer_mode::silent) {
        while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::close(c);
    });
  }
  ~raw_listener() {
    // The flag releases a silent connection and the shutdown releases a pending accept. Both must
    // come before the join, which would otherwise wait forever.
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Binds to a port of the system's choosing and closes it again, which yields a port with no
// listener. Nothing reserves it after the return.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

TEST(HttpClient, PostsBodyAndHeadersAndReadsReply) {
  httplib::Server s;
  s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    // The request header is sent back under another name, so the reply shows that it really
    // reached the server.
    res.set_header("X-Seen", req.get_header_value("X-Token"));
    res.status = 201;
    res.set_content(req.body, "application/json");
  });
  standin_server server(s);
  http_request req;
  req.method = "POST";
  req.url = server.url("/echo");
  req.headers = {{"Content-Type", "application/json"}, {"X-Token", "abc"}};
  req.body = R"({"a": 1})";
  auto r = http_send(req);
  ASSERT_TRUE(r.replied()) << r.reason;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, req.body);
  bool seen = false;
  // Reply header names are handed over in lower case: the server wrote X-Seen.
  for (auto& [k, v] : r.headers) seen |= (k == "x-seen" && v == "abc");
  EXPECT_TRUE(seen);
}

TEST(HttpClient, StreamsChunksAndStopsWhenAsked) {
  httplib::Server s;
  s.Get("/chunks", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 5; ++i) {
        std::string piece = "piece" + std::to_string(i) + "\n";
        // A failed write means that the client has gone, as it does when on_data refuses a chunk;
        // returning false ends the reply.
        if (!sink.write(piece.data(), piece.size())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      sink.done();
      return true;
    });
  });
  standin_server server(s);
  http_request req;
  req.url = server.url("/chunks");
  std::string got;
  req.on_data = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  auto r = http_send(req);
  ASSERT_TRUE(r.replied()) << r.reason;
  EXPECT_EQ(got, "piece0\npiece1\npiece2\npiece3\npiece4\n");
  EXPECT_TRUE(r.body.empty());

  // A false return from on_data ends the transfer, and the caller's own stop is reported as
  // aborted, not as a lost connection.
  req.on_data = [&](std::string_view) { return false; };
  EXPECT_EQ(http_send(req).failure, http_failure::aborted);
}

TEST(HttpClient, ErrorReplyBodyIsNotStreamed) {
  httplib::Server s;
  s.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("data: {\"content\": \"x\"}\n\n", "text/event-stream");
  });
  standin_server server(s);
  http_request req;
  req.url = server.url("/fail");
  std::string streamed;
  // This must stay uncalled: an error body goes to r.body even when on_data is set, so a stream
  // parser never takes an error text for content.
  req.on_data = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  auto r = http_send(req);
  ASSERT_TRUE(r.replied()) << r.reason;
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(streamed.empty());
  EXPECT_EQ(r.body, "data: {\"content\": \"x\"}\n\n");
}

TEST(HttpClient, FailureClasses) {
  {  // nobody listens: the request cannot be sent
    http_request req;
    req.url = "http://127.0.0.1:" + std::to_string(free_port()) + "/";
    req.connect_timeout_s = 2;
    auto r = http_send(req);
    EXPECT_EQ(r.failure, http_failure::cannot_send);
    EXPECT_FALSE(r.reason.empty());
  }
  {  // the peer closes without a reply
    raw_listener l(peer_mode::close);
    http_request req;
    req.url = l.url();
    EXPECT_EQ(http_send(req).failure, http_failure::connection_lost);
  }
  {  // the peer closes in an orderly way before the body is complete
    raw_listener l(peer_mode::short_body);
    http_request req;
    req.url = l.url();
    auto r = http_send(req);
    EXPECT_EQ(r.failure, http_failure::body_incomplete);
    // The bytes that did arrive are kept beside the failure, so a body alone does not prove
    // success.
    EXPECT_EQ(r.body, "0123456789");
  }
  {  // the peer stays silent longer than one wait may take
    raw_listener l(peer_mode::silent);
    http_request req;
    req.url = l.url();
    req.idle_timeout_s = 0.5;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http_send(req).failure, http_failure::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST(HttpClient, IdleTimerIsPerWaitNotPerRequest) {
  httplib::Server s;
  s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (!sink.write("x", 1)) return false;
      }
      sink.done();
      return true;
    });
  });
  standin_server server(s);
  http_request req;
  req.url = server.url("/slow");
  // Six waits of 0.3 s make about 1.8 s in all, beyond the 1.5 s limit, yet no single wait comes
  // near it.
  req.idle_timeout_s = 1.5;  // the whole reply takes longer than that
  auto r = http_send(req);
  ASSERT_TRUE(r.replied()) << r.reason;
  EXPECT_EQ(r.body, "xxxxxx");
}

TEST(HttpClient, NonHttpSchemesAreRefused) {
  http_request req;
  req.url = "file:///etc/hostname";
  EXPECT_EQ(http_send(req).failure, http_failure::bad_url);
  // The scheme is accepted here, but the host holds a space and the port is above 65535.
  req.url = "http://exa mple.com:99999/";
  EXPECT_EQ(http_send(req).failure, http_failure::bad_url);
}

TEST(RedactUrl, DropsUserInfoAndQuery) {
  EXPECT_EQ(redact_url("https://user:pw@api.example.com/v1/chat?key=secret#x"),
            "https://api.example.com/v1/chat");
  EXPECT_EQ(redact_url("http://127.0.0.1:5002/completion"), "http://127.0.0.1:5002/completion");
  // An @ after the first slash of the path belongs to the path and must not be taken for the end
  // of user info.
  EXPECT_EQ(redact_url("https://host/a@b"), "https://host/a@b");
}

// A header value from outside (a review key) holding CR LF would end its
// line and put headers, or a whole request, of its own on the wire.
TEST(HttpClient, HeadersWithControlCharactersAreNeverSent) {
  httplib::Server s;
  // The handler runs on a server thread while the test reads the count, hence the atomic.
  std::atomic<int> requests{0};
  s.Post("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("{}", "application/json");
  });
  standin_server server(s);
  // The rows spoil either the value or the name. The one with a NUL gives its length, 9 + 1 + 3 =
  // 13, because the literal would otherwise end at the NUL.
  const std::pair<std::string, std::string> bad[] = {
      {"Authorization", "Bearer sk-abc\r\nX-Injected: 1"},
      {"Authorization", "Bearer sk\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"Authorization", "Bearer sk\nabc"},
      {"Authorization", std::string("Bearer sk\0abc", 13)},
      {"Authorization", "Bearer sk\x7f"},
      {"X-Bad\r\nName", "v"},
      {"X-Colon:", "v"},
  };
  for (const auto& header : bad) {
    http_request req;
    req.method = "POST";
    req.url = server.url("/x");
    req.headers = {header, {"Content-Type", "application/json"}};
    auto r = http_send(req);
    EXPECT_EQ(r.failure, http_failure::bad_header) << header.first;
    EXPECT_EQ(r.reason.find("sk"), std::string::npos) << "the value may be a secret";
  }
  EXPECT_EQ(requests.load(), 0);
  http_request ok;  // a tab is white space, not a control here
  ok.method = "POST";
  ok.url = server.url("/x");
  ok.headers = {{"X-Tab", "a\tb"}};
  EXPECT_TRUE(http_send(ok).replied());
  // The count moves for a good header, which shows that the zero above was not due to a dead
  // server.
  EXPECT_EQ(requests.load(), 1);
}

// A whole-exchange limit holds to the moment, where the idle timer (looked
// at about once a second) would have let a silent peer hold the caller far
// longer; and a caller that stops wanting the reply ends the wait at once.
TEST(HttpClient, TotalLimitAndCallerStopEndASilentExchange) {
  {
    raw_listener l(peer_mode::silent);
    http_request req;
    req.url = l.url();
    // An idle limit of 60 s lies far beyond the 20 s checked below, so only the total limit can
    // end this exchange in time.
    req.idle_timeout_s = 60;
    req.total_timeout_s = 0.3;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http_send(req).failure, http_failure::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
  {
    raw_listener l(peer_mode::silent);
    http_request req;
    req.url = l.url();
    req.idle_timeout_s = 60;
    const auto start = std::chrono::steady_clock::now();
    // The peer sends nothing, so this has to be asked during the wait and not only when data
    // arrives.
    req.should_stop = [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); };
    auto r = http_send(req);
    EXPECT_EQ(r.failure, http_failure::aborted);
    EXPECT_EQ(r.reason, "stopped by the caller");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}
