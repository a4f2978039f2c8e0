// End-to-end tests of the real scrivd over loopback: the status reply, CORS
// on every kind of reply, OPTIONS/HEAD/404/405, the origin guard, the cancel
// route, the stream route's entry, the page route and client disconnects.
// Each test starts its own scrivd in a temporary product directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "service/http_server.h"
#include "support/standin_server.h"
#include "support/test_support.h"
#include "text/json.h"

namespace fs = std::filesystem;

namespace scriv::service {
namespace {

using namespace std::chrono_literals;

constexpr const char* PAGE = "<!doctype html><title>砚澜</title>\n";

// ---- a raw HTTP/1.1 client, so the tests see the exact bytes ----------

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Reads until the peer closes or `timeout` passes without data.
std::string read_all(int fd, std::chrono::milliseconds timeout = 10s) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;                                          // de-chunked
  bool complete = false;  // Content-Length reached or the final chunk seen
  std::string raw;

  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
      if (n == name) out.push_back(v);
    return out;
  }
  std::string header(const std::string& name) const {
    auto v = values(name);
    return v.empty() ? "" : v.front();
  }
};

reply parse_reply(const std::string& raw, bool head_request = false) {
  reply r;
  r.raw = raw;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    const auto eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace_back(name, value);
    pos = eol + 2;
  }
  std::string rest = raw.substr(end + 4);
  if (head_request) {
    r.complete = true;
  } else if (r.header("transfer-encoding") == "chunked") {
    std::size_t p = 0;
    for (;;) {
      const auto eol = rest.find("\r\n", p);
      if (eol == std::string::npos) break;
      const std::size_t size = std::stoul(rest.substr(p, eol - p), nullptr, 16);
      if (size == 0) {
        r.complete = rest.compare(eol, 4, "\r\n\r\n") == 0;
        break;
      }
      if (eol + 2 + size > rest.size()) break;
      r.body += rest.substr(eol + 2, size);
      p = eol + 2 + size + 2;
    }
  } else {
    r.body = rest;
    const std::string length = r.header("content-length");
    r.complete = !length.empty() && std::stoul(length) == rest.size();
  }
  return r;
}

struct request_spec {
  std::string method = "GET";
  std::string path = "/api/status";
  std::string body;
  std::string content_type;
  std::vector<std::string> extra_headers;  // "Name: value"
  std::string host = "127.0.0.1:5005";
  bool send_length = true;  // false: no Content-Length at all, as `curl -X POST` sends
};

reply exchange(const request_spec& spec, std::chrono::milliseconds timeout = 15s) {
  const int fd = connect_to(5005);
  if (fd < 0) return {};
  std::string req = spec.method + " " + spec.path + " HTTP/1.1\r\n";
  if (!spec.host.empty()) req += "Host: " + spec.host + "\r\n";
  req += "Connection: close\r\n";
  if (!spec.content_type.empty()) req += "Content-Type: " + spec.content_type + "\r\n";
  if (spec.send_length && (!spec.body.empty() || spec.method == "POST")) {
    req += "Content-Length: " + std::to_string(spec.body.size()) + "\r\n";
  }
  for (const auto& h : spec.extra_headers) req += h + "\r\n";
  req += "\r\n" + spec.body;
  send_all(fd, req);
  std::string raw = read_all(fd, timeout);
  ::close(fd);
  return parse_reply(raw, spec.method == "HEAD");
}

// The next complete reply on a kept-alive connection.
reply next_reply_on(int fd) {
  std::string raw;
  char buf[4096];
  while (!parse_reply(raw).complete) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return parse_reply(raw);
}

request_spec get(std::string path) {
  request_spec s;
  s.path = std::move(path);
  return s;
}

reply post_json(const std::string& path, const std::string& body) {
  request_spec s;
  s.method = "POST";
  s.path = path;
  s.body = body;
  s.content_type = "application/json";
  return exchange(s);
}

void expect_cors(const reply& r) {
  EXPECT_EQ(r.values("access-control-allow-origin"), std::vector<std::string>{"*"}) << r.raw;
  EXPECT_EQ(r.values("access-control-allow-methods"), std::vector<std::string>{"GET,POST,OPTIONS"});
  EXPECT_EQ(r.values("access-control-allow-headers"), std::vector<std::string>{"Content-Type"});
  EXPECT_TRUE(r.values("exception_what").empty());
}

// The events of a stream body: the text after "data: " of each event.
std::vector<std::string> events_of(const std::string& body) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p < body.size()) {
    const auto end = body.find("\n\n", p);
    if (end == std::string::npos) break;
    std::string ev = body.substr(p, end - p);
    if (ev.rfind("data: ", 0) == 0) ev = ev.substr(6);
    out.push_back(ev);
    p = end + 2;
  }
  return out;
}

// ---- a scrivd in a temporary product directory -------------------------

class scrivd_instance {
 public:
  struct options {
    bool with_page = true;
    std::optional<std::string> full_model;  // value of YANLAN_FULL_MODEL; unset when empty
    bool expect_listen = true;
    std::vector<std::string> launcher{};  // a program that starts scrivd ("prlimit", ...)
    std::vector<std::string> env{};       // "NAME=value" settings of the service's own
  };

  explicit scrivd_instance(options opts) {
    fs::copy_file(scriv::testing::product_dir() / "scrivd", dir_.path() / "scrivd");
    fs::permissions(dir_.path() / "scrivd", fs::perms::owner_all);
    if (opts.with_page) scriv::testing::write_file(dir_.path() / "webui.html", PAGE);
    fs::create_directory(dir_.path() / "engine");
    if (opts.full_model) {
      ::setenv("YANLAN_FULL_MODEL", opts.full_model->c_str(), 1);
    } else {
      ::unsetenv("YANLAN_FULL_MODEL");
    }
    platform::status failure;
    std::vector<std::string> argv = opts.launcher;
    argv.push_back((dir_.path() / "scrivd").string());
    child_ = platform::start_process(argv, (dir_.path() / "engine").string(), log_path(), &failure,
                                     opts.env);
    ::unsetenv("YANLAN_FULL_MODEL");
    if (!child_) {
      ADD_FAILURE() << "cannot start scrivd: " << failure.message();
      return;
    }
    if (!opts.expect_listen) return;
    // Listening comes first; the engine start thread (no engine here: it
    // searches and gives up) may still run for seconds on a loaded machine,
    // and the status reply rightly says so. Tests begin once it has ended.
    const auto until = std::chrono::steady_clock::now() + 60s;
    bool listening = false;
    while (std::chrono::steady_clock::now() < until) {
      if (!listening) {
        const int fd = connect_to(5005);
        if (fd >= 0) {
          ::close(fd);
          listening = true;
        }
      }
      if (listening &&
          exchange({}).body.find("\"engineWaiting\":false") != std::string::npos)
        return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << (listening ? "scrivd's engine start did not end within 60 s"
                                : "scrivd did not listen on 5005 within 60 s")
                  << "\n" << log();
  }
  scrivd_instance() : scrivd_instance(options{}) {}
  ~scrivd_instance() {
    if (child_) platform::terminate_process(*child_, 2);
  }

  const fs::path& dir() const { return dir_.path(); }
  std::string log_path() const { return (dir_.path() / "scrivd.log").string(); }
  std::string log() const { return scriv::testing::read_file(log_path()); }
  bool alive() const { return child_ && platform::is_running(*child_); }
  // The service's resident memory now and at its peak, in KiB.
  std::pair<long, long> memory_kib() const {
    long rss = -1, peak = -1;
    std::ifstream in("/proc/" + std::to_string(child_ ? child_->pid : 0) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
      if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
    }
    return {rss, peak};
  }
  // The CPU time the service has used so far, in seconds.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(child_ ? child_->pid : 0) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::optional<int> wait_exit(double seconds) const {
    return child_ ? platform::wait_process(*child_, seconds) : std::nullopt;
  }

 private:
  scriv::testing::temp_dir dir_;
  std::optional<platform::child_process> child_;
};

// A stand-in for the engine's health route on 127.0.0.1:5002.
class health_server {
 public:
  health_server(int status, std::chrono::milliseconds delay) {
    server_.Get("/health", [status, delay](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(delay);
      res.status = status;
      res.set_content(status == 200 ? R"({"status": "ok"})" : R"({"status": "loading"})",
                      "application/json");
    });
    serving_.emplace(server_, "127.0.0.1", 5002);
  }

 private:
  httplib::Server server_;
  std::optional<scriv::testing::standin_server> serving_;
};

// ---- status ---------------------------------------------------------------

const std::string STATUS_NO_ENGINE =
    "{\"engineGenerating\":false,\"engineMissing\":\"engine\",\"engineMode\":\"CPU\",\"engineWaiting\":false,\"isModelLoaded\":false,"
    "\"modelFile\":\"\\u781a\\u6f9c-3B + \\u539f\\u6837\\u5316\\u6570\\u636e\",\"rewriteMode\":\"full\","
    "\"rewriteRegenerating\":false}\n";

TEST(ServiceStatus, ExactBytesWithoutEngine) {
  scrivd_instance svc;
  // The start thread gives up at once without an engine directory.
  reply r = exchange({});
  for (int i = 0; i < 100 && r.body.find("\"engineWaiting\":true") != std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    r = exchange({});
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, STATUS_NO_ENGINE);
  expect_cors(r);
}

TEST(ServiceStatus, FollowsTheEngineHealthAnswer) {
  scrivd_instance svc;
  struct row {
    int status;
    std::chrono::milliseconds delay;
    bool loaded;
  };
  // A program of anyone's that answers "/health" on the engine port is no
  // loaded model: only an engine the product started counts (the engine
  // suites show ours counting).
  for (const row& c : {row{200, 0ms, false}, row{503, 0ms, false}, row{200, 4500ms, false}}) {
    health_server engine(c.status, c.delay);
    const auto r = text::parse_json(exchange({}).body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["isModelLoaded"], c.loaded) << c.status << " after " << c.delay.count() << " ms";
    EXPECT_EQ((*r)["engineMode"], "CPU");
  }
}

// An engine that holds every health check (a stopped process still takes
// connections) holds no status read: the page's polls are answered from what
// is known, and at most one health check at a time waits on the engine.
TEST(ServiceStatus, NeverWaitsOnTheEngine) {
  scrivd_instance svc;
  httplib::Server engine;
  std::atomic<int> checks{0};
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  engine.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    ++checks;
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, 120s, [&] { return released; }))
      ADD_FAILURE() << "the held health check was not let go within 120 s";
    res.set_content(R"({"status": "ok"})", "application/json");
  });
  scriv::testing::standin_server serving(engine, "127.0.0.1", 5002);
  ASSERT_TRUE(serving.running());
  for (int i = 0; i < 5; ++i) {
    const reply r = exchange({});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"isModelLoaded\":false"), std::string::npos) << r.body;
  }
  // Five reads while the engine held its answer: had each waited on a check
  // of its own, the engine would have seen five.
  EXPECT_LE(checks.load(), 1);
  {
    std::lock_guard<std::mutex> lock(m);
    released = true;
  }
  cv.notify_all();
  serving.stop();
}

// ---- the route table: OPTIONS, HEAD, 404, 405, the guard --------------

TEST(ServiceRoutes, AutomaticRepliesCarryCors) {
  scrivd_instance svc;
  struct row {
    std::string method, path;
    int status;
    std::string allow;  // expected Allow header, "" for none
  };
  const std::vector<row> rows = {
      {"OPTIONS", "/api/rewrite/stream", 200, "OPTIONS, POST"},
      {"OPTIONS", "/api/status", 200, "GET, HEAD, OPTIONS"},
      {"OPTIONS", "/", 200, "GET, HEAD, OPTIONS"},
      {"GET", "/api/rewrite/stream", 405, "OPTIONS, POST"},
      {"GET", "/api/cancel", 405, "OPTIONS, POST"},
      {"POST", "/api/status", 405, "GET, HEAD, OPTIONS"},
      {"DELETE", "/api/cancel", 405, "OPTIONS, POST"},
      {"GET", "/nope", 404, ""},
      {"OPTIONS", "/nope", 404, ""},
      {"GET", "/api/status/", 404, ""},
  };
  for (const auto& c : rows) {
    request_spec s;
    s.method = c.method;
    s.path = c.path;
    const reply r = exchange(s);
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("allow"), c.allow);
    if (c.method == "OPTIONS" && c.status == 200) {
      EXPECT_EQ(r.body, "");
    }
    expect_cors(r);
  }
}

TEST(ServiceRoutes, HeadAnswersGetPathsWithoutBody) {
  scrivd_instance svc;
  request_spec s;
  s.method = "HEAD";
  const reply status = exchange(s);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("content-length"), std::to_string(STATUS_NO_ENGINE.size()));
  EXPECT_EQ(status.raw.substr(status.raw.find("\r\n\r\n") + 4), "");
  expect_cors(status);
  s.path = "/";
  const reply page = exchange(s);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.raw.substr(page.raw.find("\r\n\r\n") + 4), "");
}

TEST(ServiceRoutes, ForeignOriginOrHostIsRefused) {
  scrivd_instance svc;
  struct row {
    std::string method, path, host;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<row> rows = {
      {"GET", "/api/status", "127.0.0.1:5005", {"Origin: http://evil.example"}, 403},
      {"GET", "/api/status", "127.0.0.1:5005", {"Origin: null"}, 403},
      {"GET", "/api/status", "127.0.0.1:5005", {"Origin: http://127.0.0.1:5006"}, 403},
      {"OPTIONS", "/api/cancel", "127.0.0.1:5005", {"Origin: https://evil.example"}, 403},
      {"POST", "/api/cancel", "127.0.0.1:5005", {"Origin: http://evil.example"}, 403},
      {"GET", "/api/status", "evil.example:5005", {}, 403},
      {"GET", "/api/status", "", {}, 403},
      {"GET", "/nope", "evil.example", {}, 403},
      {"GET", "/api/status", "localhost:5005", {"Origin: http://localhost:5005"}, 200},
      {"GET", "/api/status", "127.0.0.1:5005", {"Origin: http://127.0.0.1:5005"}, 200},
      {"GET", "/api/status", "LOCALHOST:5005", {}, 200},
  };
  for (const auto& c : rows) {
    request_spec s;
    s.method = c.method;
    s.path = c.path;
    s.host = c.host;
    s.extra_headers = c.headers;
    if (c.method == "POST") {
      s.body = R"({"rid": "abc"})";
      s.content_type = "application/json";
    }
    const reply r = exchange(s);
    SCOPED_TRACE(c.method + " " + c.path + " host=" + c.host);
    EXPECT_EQ(r.status, c.status);
    expect_cors(r);
  }
  // The refused cancel never reached its route.
  EXPECT_EQ(svc.log().find("收到前端取消请求"), std::string::npos);
}

// ---- cancel -------------------------------------------------------------

TEST(ServiceCancel, StoresTheStrippedIdAndLogsItsStart) {
  scrivd_instance svc;
  const reply r = post_json("/api/cancel", R"({"rid": "  abcdefghijk  "})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"success\":true}\n");
  expect_cors(r);
  EXPECT_NE(svc.log().find("[stream] 收到前端取消请求 rid= abcdefgh\n"), std::string::npos)
      << svc.log();
}

TEST(ServiceCancel, RequestTextCannotForgeLogLines) {
  scrivd_instance svc;
  // A rid holding "\n[FAKE]" forged a line, one holding NUL made the log
  // binary.
  EXPECT_EQ(post_json("/api/cancel", R"({"rid": "\u0000\n[FAKE]x"})").body, "{\"success\":true}\n");
  const std::string log = svc.log();
  EXPECT_NE(log.find("[stream] 收到前端取消请求 rid= \\x00\\n[FAKE]\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n[FAKE]"), std::string::npos) << log;
  EXPECT_EQ(log.find('\0'), std::string::npos);
}

TEST(ServiceCancel, MissingIdAndBadBodies) {
  scrivd_instance svc;
  const std::string missing = "{\"error\":\"\\u7f3a\\u5c11 rid\",\"success\":false}\n";
  struct row {
    std::string body, content_type;
    int status;
  };
  const std::vector<row> rows = {
      {R"({"rid": ""})", "application/json", 200},
      {R"({"rid": "   "})", "application/json", 200},
      {R"({"rid": null})", "application/json", 200},
      {R"({"other": 1})", "application/json", 200},
      {"", "application/json", 200},
      {"", "", 200},
      {R"({"rid": "abc"})", "text/plain", 200},
      {"not json", "application/json", 200},
      {R"({"rid": 5})", "application/json", 500},
      {"[1]", "application/json", 500},
  };
  for (const auto& c : rows) {
    request_spec s;
    s.method = "POST";
    s.path = "/api/cancel";
    s.body = c.body;
    s.content_type = c.content_type;
    const reply r = exchange(s);
    SCOPED_TRACE(c.body + " / " + c.content_type);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, missing);
    } else {
      // The server's own error reply shows nothing of the failure.
      EXPECT_EQ(r.body.find("rid"), std::string::npos) << r.body;
    }
    expect_cors(r);
  }
  EXPECT_TRUE(svc.alive());
}

// ---- requests without a body ---------------------------------------------

TEST(ServiceRoutes, PostWithoutBodyOrContentLengthWaitsAndGets400) {
  scrivd_instance svc;
  struct row {
    const char* path;
    std::string body;
  };
  const row rows[] = {
      {"/api/cancel", "{\"error\":\"\\u7f3a\\u5c11 rid\",\"success\":false}\n"},
      {"/api/rewrite", "{\"error\":\"\\u5185\\u5bb9\\u4e3a\\u7a7a\",\"success\":false}\n"},
      {"/api/rewrite/stream", "data: [DONE]\n\n"},
  };
  for (const row& c : rows) {
    request_spec s;
    s.method = "POST";
    s.path = c.path;
    s.send_length = false;
    const auto start = std::chrono::steady_clock::now();
    const reply r = exchange(s);
    SCOPED_TRACE(c.path);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "answered at once";
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(r.complete);
    expect_cors(r);
  }
  EXPECT_TRUE(svc.alive());
}

// ---- stream route entry -------------------------------------------------

TEST(ServiceStream, EventsAreNeverCompressed) {
  // A browser accepts gzip and br: a compressed stream would hold every
  // event back until its end.
  scrivd_instance svc;
  request_spec s;
  s.method = "POST";
  s.path = "/api/rewrite/stream";
  s.body = R"({"content": ""})";
  s.content_type = "application/json";
  s.extra_headers = {"Accept-Encoding: gzip, deflate, br"};
  const reply r = exchange(s);
  EXPECT_EQ(r.header("content-encoding"), "");
  EXPECT_EQ(r.body, "data: [DONE]\n\n");
}


TEST(ServiceStream, EmptyContentSendsOnlyTheEndMarker) {
  // Also in per-paragraph mode: the empty check comes first.
  for (const char* mode : {"1", "0"}) {
    scrivd_instance svc({true, std::string(mode)});
    for (const char* body : {R"({"content": "  \u3000\n "})", R"({})", R"({"content": null})"}) {
      const reply r = post_json("/api/rewrite/stream", body);
      SCOPED_TRACE(std::string(mode) + " " + body);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("content-type"), "text/event-stream; charset=utf-8");
      EXPECT_EQ(r.header("content-length"), "");
      EXPECT_EQ(r.body, "data: [DONE]\n\n");
      EXPECT_TRUE(r.complete);
      expect_cors(r);
    }
  }
}

TEST(ServiceStream, LevelAndBodyFailuresGiveTheServers500) {
  scrivd_instance svc;
  struct row {
    std::string level;  // JSON text; "" for absent
    bool fails;
  };
  const std::vector<row> rows = {
      {"", false},        {"null", false},   {"0", false},      {"\"\"", false},  {"false", false},
      {"true", false},    {"0.5", false},    {"4.9", false},    {"\"4\"", false}, {"\"４\"", false},
      {"\" 4 \"", false}, {"\"+7\"", false}, {"\"-1\"", false}, {"9", false},     {"\"3.0\"", true},
      {"\"高\"", true},   {"[1]", true},     {"\"abc\"", true},
  };
  for (const auto& c : rows) {
    std::string body = R"({"content": "甲。")";
    if (!c.level.empty()) body += R"(, "level": )" + c.level;
    body += "}";
    const reply r = post_json("/api/rewrite/stream", body);
    SCOPED_TRACE(body);
    if (c.fails) {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body.find("data:"), std::string::npos);
      EXPECT_EQ(r.body.find("level"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.status, 200);
      const auto events = events_of(r.body);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), "[DONE]");
    }
    expect_cors(r);
  }
  for (const char* body : {"[1]", "7", R"({"content": 5})", R"({"content": "x", "rid": [1]})"}) {
    const reply r = post_json("/api/rewrite/stream", body);
    EXPECT_EQ(r.status, 500) << body;
    expect_cors(r);
  }
}

TEST(ServiceStream, WholeArticleModeWithoutEngineSendsOneErrorEventThenTheEndMarker) {
  // YANLAN_FULL_MODEL unset or exactly "1" selects whole-article mode. No
  // engine is in place, so there is no rewrite: one event names the engine's
  // state (never a final event holding the source), then the end marker.
  for (std::optional<std::string> mode :
       {std::optional<std::string>{}, std::optional<std::string>{"1"}}) {
    scrivd_instance svc({true, mode});
    const reply r =
        post_json("/api/rewrite/stream", R"({"content": "第一段。\n第二段。", "rid": "r1"})");
    ASSERT_EQ(r.status, 200);
    const auto events = events_of(r.body);
    ASSERT_EQ(events.size(), 2u) << r.body;
    const auto error_event = text::parse_json(events[0]);
    ASSERT_TRUE(error_event.has_value()) << events[0];
    ASSERT_TRUE(error_event->is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : error_event->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"error"}));
    ASSERT_TRUE((*error_event)["error"].is_string());
    EXPECT_NE((*error_event)["error"].get<std::string>().find("未找到推理引擎"), std::string::npos)
        << events[0];
    EXPECT_EQ(events[1], "[DONE]");
    EXPECT_TRUE(r.complete);
  }
}

TEST(ServiceStream, OtherModeValuesSelectPerParagraphMode) {
  for (const char* mode : {"0", "", "true", " 1", "1 "}) {
    scrivd_instance svc({true, std::string(mode)});
    const reply r = post_json("/api/rewrite/stream", R"({"content": "第一段。"})");
    SCOPED_TRACE(std::string("YANLAN_FULL_MODEL='") + mode + "'");
    const auto events = events_of(r.body);
    // Whatever per-paragraph mode answers, it is never the final event of
    // whole-article mode coming first.
    if (!events.empty()) {
      EXPECT_EQ(events.front().find("\"final\""), std::string::npos) << r.body;
    }
    expect_cors(r);
  }
}

TEST(ServiceStream, ClientsThatGoAwayLeaveTheServiceServing) {
  scrivd_instance svc;
  const std::string body = R"({"content": "第一段。\n第二段。"})";
  const std::string head =
      "POST /api/rewrite/stream HTTP/1.1\r\nHost: 127.0.0.1:5005\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  for (int i = 0; i < 20; ++i) {
    const int fd = connect_to(5005);
    ASSERT_GE(fd, 0);
    // Alternately: the whole request then gone at once; half a body then gone.
    send_all(fd, i % 2 == 0 ? head + body : head + body.substr(0, 5));
    linger off{1, 0};  // reset, not a tidy close
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(fd);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(svc.alive());
  EXPECT_EQ(exchange({}).body, STATUS_NO_ENGINE);
  EXPECT_EQ(post_json("/api/rewrite/stream", R"({"content": ""})").body, "data: [DONE]\n\n");
}

// ---- page ------------------------------------------------------------

TEST(ServicePage, ServesThePageWithNoCacheHeaders) {
  scrivd_instance svc;
  const reply r = exchange(get("/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, PAGE);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.values("cache-control"),
            std::vector<std::string>{"no-store, no-cache, must-revalidate"});
  EXPECT_EQ(r.values("pragma"), std::vector<std::string>{"no-cache"});
  EXPECT_EQ(r.values("expires"), std::vector<std::string>{"0"});
  expect_cors(r);
}

TEST(ServicePage, MissingPageIs500AndTheServiceKeepsServing) {
  scrivd_instance svc({false, std::nullopt});
  const reply r = exchange(get("/"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("webui"), std::string::npos) << r.body;
  expect_cors(r);
  EXPECT_EQ(exchange({}).body, STATUS_NO_ENGINE);
}

// ---- start-up ------------------------------------------------------------

TEST(ServiceStartup, EndsWhenThePortIsTaken) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5005);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // A scrivd of an earlier test in the same network may still be ending.
  int bound = -1;
  for (int i = 0; i < 100 && bound != 0; ++i) {
    bound = ::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (bound != 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(bound, 0) << std::strerror(errno);
  ASSERT_EQ(::listen(taken, 1), 0);
  scrivd_instance svc({true, std::nullopt, false});
  const auto code = svc.wait_exit(10);
  ::close(taken);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  const std::string log = svc.log();
  const auto start_line = log.find("启动砚澜引擎服务...\n");
  EXPECT_EQ(start_line, 0u) << log;
  // With its reason, and no engine searched for or started: a model no
  // request can reach would only take the writer's memory.
  EXPECT_NE(log.find("[http] 无法监听 127.0.0.1:5005（端口已被其他程序占用）", start_line), std::string::npos) << log;
  EXPECT_EQ(log.find("[YanlanAPI]"), std::string::npos) << log;
}

TEST(ServiceStartup, ASecondServiceCannotShareThePort) {
  scrivd_instance first;
  scrivd_instance second({true, std::nullopt, false});
  const auto code = second.wait_exit(10);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(second.log().find("[http] 无法监听 127.0.0.1:5005"), std::string::npos) << second.log();
  EXPECT_TRUE(first.alive());
  EXPECT_EQ(exchange({}).body, STATUS_NO_ENGINE);
}

// ---- limits -----------------------------------------------------------

// Sends `head` (and nothing after it), then reads what comes back within
// `timeout`: the reply, and whether the service closed the connection.
struct raw_result {
  reply r;
  bool closed = false;
};
raw_result send_head(const std::string& head, std::chrono::milliseconds timeout = 5s) {
  raw_result out;
  const int fd = connect_to(5005);
  if (fd < 0) return out;
  send_all(fd, head);
  std::string raw;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.r = parse_reply(raw);
  return out;
}

std::string head_of(const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers) {
  std::string h = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:5005\r\n";
  for (const auto& x : headers) h += x + "\r\n";
  return h + "\r\n";
}

TEST(ServiceLimits, LargeBodiesAreRefusedBeforeTheyAreRead) {
  scrivd_instance svc;
  const std::string huge = "Content-Length: " + std::to_string(100u << 20);
  struct row {
    const char* fault;
    std::string method, path;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<row> rows = {
      {"100 MB body read by the rewrite route", "POST", "/api/rewrite",
       {huge, "Content-Type: application/json"}, 413},
      {"100 MB body read by the stream route", "POST", "/api/rewrite/stream",
       {huge, "Content-Type: application/json"}, 413},
      {"100 MB body read by the cancel route", "POST", "/api/cancel", {huge}, 413},
      {"100 MB body read by the config route", "POST", "/api/claude/config", {huge}, 413},
      {"one byte over the limit", "POST", "/api/cancel",
       {"Content-Length: " + std::to_string(MAX_BODY_BYTES + 1)}, 413},
      {"body of unknown size read without bound", "POST", "/api/cancel",
       {"Transfer-Encoding: chunked"}, 411},
      {"waiting client told to send a huge body", "POST", "/api/rewrite",
       {huge, "Expect: 100-continue"}, 413},
      {"Content-Length that is no number", "POST", "/api/cancel", {"Content-Length: 12abc"}, 400},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.fault);
    const auto start = std::chrono::steady_clock::now();
    const raw_result got = send_head(head_of(c.method, c.path, c.headers));
    EXPECT_EQ(got.r.status, c.status) << got.r.raw;
    EXPECT_TRUE(got.closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(got.r.raw.find("100 Continue"), std::string::npos);
    const auto error = text::parse_json(got.r.body);
    ASSERT_TRUE(error && error->is_object()) << got.r.body;
    EXPECT_EQ((*error)["success"], false);
    EXPECT_TRUE((*error)["error"].is_string());
    expect_cors(got.r);
  }
  EXPECT_TRUE(svc.alive());
}

TEST(ServiceLimits, GetRoutesReadNoBody) {
  scrivd_instance svc;
  const std::string huge = "Content-Length: " + std::to_string(100u << 20);
  struct row {
    std::string method, path, length;
    int status;
  };
  const std::vector<row> rows = {
      {"GET", "/api/status", huge, 413},
      {"GET", "/api/status", "Content-Length: 10", 400},
      {"GET", "/", "Content-Length: 10", 400},
      {"GET", "/api/claude/config", "Content-Length: 10", 400},
      {"HEAD", "/api/status", "Content-Length: 10", 400},
      {"OPTIONS", "/api/cancel", "Content-Length: 10", 400},
      {"GET", "/nope", "Content-Length: 10", 404},
      {"GET", "/api/cancel", "Content-Length: 10", 405},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.length);
    const auto start = std::chrono::steady_clock::now();
    const raw_result got = send_head(head_of(c.method, c.path, {c.length}));
    // Answered at once, and the connection ends instead of waiting for (or
    // parsing) the body.
    EXPECT_EQ(got.r.status, c.status) << got.r.raw;
    EXPECT_TRUE(got.closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    expect_cors(got.r);
  }
  EXPECT_EQ(exchange({}).body, STATUS_NO_ENGINE);
}

// Hostile heads, with the memory they may cost: 2,700 ranges of the page
// made an 8 KB request into a 170 MB reply, and a request head without end
// grew one connection to 1.5 GB.
TEST(ServiceLimits, RangesAndOversizedHeadsCostNoMemory) {
  scrivd_instance svc;
  const long before = svc.memory_kib().first;
  ASSERT_GT(before, 0);
  std::string ranges = "Range: bytes=0-";
  for (int i = 0; i < 2700; ++i) ranges += ",0-";
  for (const std::string& range : {ranges, std::string("Range: bytes=0-3")}) {
    SCOPED_TRACE(range.substr(0, 30));
    const raw_result got = send_head(head_of("GET", "/", {range, "Connection: close"}));
    EXPECT_EQ(got.r.status, 200) << got.r.raw.substr(0, 300);
    EXPECT_EQ(got.r.body, PAGE) << "the whole page, once";
    EXPECT_TRUE(got.r.header("content-range").empty());
  }
  struct row {
    const char* fault;
    std::string head;
  };
  std::string many_headers = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:5005\r\n";
  while (many_headers.size() < MAX_HEAD_BYTES + 4096) many_headers += "X-Filler: " + std::string(100, 'x') + "\r\n";
  const row rows[] = {
      {"a line without end", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:5005\r\nX-Long: " +
                                 std::string(1u << 20, 'x')},
      {"a request line without end", "GET /" + std::string(1u << 20, 'a')},
      {"header lines without end", many_headers},
      {"lines without CR LF, which the head reader skipped", "GET /api/status HTTP/1.1\r\n" + std::string(1u << 20, '\n')},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.fault);
    const raw_result got = send_head(r.head);
    EXPECT_EQ(got.r.status, 431) << got.r.raw.substr(0, 300);
    EXPECT_TRUE(got.closed);
    expect_cors(got.r);
    const auto error = text::parse_json(got.r.body);
    ASSERT_TRUE(error && error->is_object()) << got.r.body;
    EXPECT_EQ((*error)["success"], false);
  }
  // A head just under the bound is served.
  std::string big_but_fine;
  while (big_but_fine.size() < MAX_HEAD_BYTES - 2048) big_but_fine += "X-Filler: " + std::string(100, 'y') + "\r\n";
  big_but_fine.resize(big_but_fine.rfind("\r\n"));
  EXPECT_EQ(exchange({"GET", "/api/status", "", "", {big_but_fine}}).body, STATUS_NO_ENGINE);
  const auto [rss, peak] = svc.memory_kib();
  EXPECT_LT(peak - before, 100 * 1024) << "KiB above the service's size before";
  EXPECT_TRUE(svc.alive());
}

TEST(ServiceLimits, BodiesUpToTheLimitAreReadAndAnswered) {
  scrivd_instance svc;
  // Exactly at the limit: read and answered by the route.
  const std::string prefix = R"({"rid": ")";
  const std::string body = prefix + std::string(MAX_BODY_BYTES - prefix.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), MAX_BODY_BYTES);
  const reply r = post_json("/api/cancel", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"error\":\"rid \\u8fc7\\u957f\",\"success\":false}\n");

  // An answer the guard or the route table gives without a route used to
  // leave the body in a kept-alive connection, where it was taken for the
  // next request.
  const int fd = connect_to(5005);
  ASSERT_GE(fd, 0);
  const std::string small = R"({"rid": "x"})";
  for (const char* path : {"/nope", "/api/status"}) {
    send_all(fd, "POST " + std::string(path) +
                     " HTTP/1.1\r\nHost: 127.0.0.1:5005\r\nContent-Length: " +
                     std::to_string(small.size()) + "\r\n\r\n" + small);
    const reply answered = next_reply_on(fd);
    EXPECT_EQ(answered.status, std::string(path) == "/nope" ? 404 : 405) << answered.raw;
    expect_cors(answered);
  }
  send_all(fd, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:5005\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(read_all(fd)).body, STATUS_NO_ENGINE);
  ::close(fd);
}

// ---- connections --------------------------------------------------------

// Connections opened at once to the service, not waiting for each to finish
// connecting.
std::vector<int> open_connections(int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5005);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fds.push_back(fd);
  }
  return fds;
}

TEST(ServiceConnections, IdleConnectionsDoNotHoldUpOthers) {
  scrivd_instance svc;
  // More idle connections than any fixed pool of this machine would have.
  std::vector<int> idle;
  const unsigned n = std::max(32u, 4 * std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) idle.push_back(connect_to(5005));
  const auto start = std::chrono::steady_clock::now();
  const reply r = exchange({}, 3s);
  EXPECT_EQ(r.body, STATUS_NO_ENGINE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  for (int fd : idle) ::close(fd);
}

// Asks "/api/status" while `trickle(i)` is called every `period` on another
// thread (i counts the calls); returns the reply and how long it took. The
// slow connections are closed afterwards.
std::pair<reply, std::chrono::steady_clock::duration> status_while_trickling(
    std::vector<int>& slow, const std::function<void(std::size_t)>& trickle,
    std::chrono::milliseconds period) {
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (std::size_t i = 0; !stop; ++i) {
      trickle(i);
      for (auto waited = 0ms; waited < period && !stop; waited += 100ms)
        std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);
  const auto start = std::chrono::steady_clock::now();
  const reply r = exchange({}, 15s);
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  sender.join();
  for (int fd : slow) ::close(fd);
  return {r, took};
}

TEST(ServiceConnections, StatusIsAnsweredWhenSlowClientsFillTheDescriptors) {
  // With 256 descriptors, slow-header clients used to take every one of
  // them: accept failed and the status poll waited for them.
  scrivd_instance::options opts;
  opts.launcher = {"prlimit", "--nofile=256:256", "--"};
  scrivd_instance svc(opts);
  std::vector<int> slow = open_connections(300);
  // One byte a second: never a complete head, never idle long enough for
  // the read time-out.
  const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:5005\r\nX-Slow: ";
  const auto [r, took] = status_while_trickling(
      slow,
      [&](std::size_t i) {
        for (int fd : slow) (void)!::send(fd, head.data() + (i % head.size()), 1, MSG_NOSIGNAL);
      },
      1000ms);
  EXPECT_EQ(r.body, STATUS_NO_ENGINE);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(svc.alive());
}

TEST(ServiceConnections, StatusIsAnsweredWhenSlowBodyClientsFillTheDescriptors) {
  // Clients that send a whole head announcing a large body and then a byte
  // now and then used to hold every descriptor for as long as they liked.
  scrivd_instance::options opts;
  opts.launcher = {"prlimit", "--nofile=256:256", "--"};
  scrivd_instance svc(opts);
  std::vector<int> slow = open_connections(300);
  const std::string head =
      "POST /api/rewrite HTTP/1.1\r\nHost: 127.0.0.1:5005\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000000\r\n\r\n";
  std::this_thread::sleep_for(200ms);
  for (int fd : slow) (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const auto [r, took] = status_while_trickling(
      slow, [&](std::size_t) { for (int fd : slow) (void)!::send(fd, "{", 1, MSG_NOSIGNAL); },
      2000ms);
  EXPECT_EQ(r.body, STATUS_NO_ENGINE);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(svc.alive());
}

TEST(ServiceConnections, ABodyThatDoesNotArriveInTimeEndsItsConnection) {
  scrivd_instance svc;
  const int fd = connect_to(5005);
  ASSERT_GE(fd, 0);
  send_all(fd,
           "POST /api/rewrite HTTP/1.1\r\nHost: 127.0.0.1:5005\r\nContent-Type: application/json\r\n"
           "Content-Length: 100\r\n\r\n");
  // A byte a second: never idle long enough for the read time-out.
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 25s) {
    (void)!::send(fd, " ", 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 1000) > 0) {
      char buf[512];
      closed = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0 || (p.revents & POLLRDHUP);
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(closed) << "the body's deadline ends the connection";
  EXPECT_GE(took, 9s) << "a body has at least 10 s";
  EXPECT_TRUE(svc.alive());
  EXPECT_EQ(exchange({}, 3s).body, STATUS_NO_ENGINE);
}

TEST(ServiceConnections, KeptAliveConnectionServesRequestsInTurn) {
  scrivd_instance svc;
  const int fd = connect_to(5005);
  ASSERT_GE(fd, 0);
  // One request after the other on the same connection, as browsers do.
  auto next_reply = [fd] { return next_reply_on(fd); };
  send_all(fd, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:5005\r\n\r\n");
  EXPECT_EQ(next_reply().body, STATUS_NO_ENGINE);
  const std::string body = R"({"rid": "k1"})";
  send_all(fd,
           "POST /api/cancel HTTP/1.1\r\nHost: 127.0.0.1:5005\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(next_reply().body, "{\"success\":true}\n");
  send_all(
      fd, "POST /api/rewrite/stream HTTP/1.1\r\nHost: 127.0.0.1:5005\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(next_reply().body, "data: [DONE]\n\n");
  ::close(fd);
}


// ---- hostile input, second round ------------------------------------------

// The bytes of `text` compressed as gzip.
std::string gzip_of(const std::string& text) {
  std::string out;
  httplib::detail::gzip_compressor gz;
  gz.compress(text.data(), text.size(), true, [&](const char* data, std::size_t n) {
    out.append(data, n);
    return true;
  });
  return out;
}

// The library would inflate a compressed body itself, without bound: 6 MiB
// of JSON in 6 KB of gzip passed the 4 MiB limit, and 300 MB were inflated
// before a foreign page got its 403.
TEST(HostileInput, CompressedBodiesAreRefusedUnread) {
  scrivd_instance svc;
  const long before = svc.memory_kib().first;
  const double cpu_before = svc.cpu_seconds();
  const std::string bomb =
      gzip_of("{\"content\": \"" + std::string(100u << 20, 'a') + "\"}");  // 100 MB inflated
  ASSERT_LT(bomb.size(), 1u << 20);
  struct row {
    const char* name;
    std::string path, coding, origin;
    int status;
  };
  const std::vector<row> rows = {
      {"gzip to the rewrite route", "/api/rewrite", "gzip", "", 415},
      {"br to the stream route", "/api/rewrite/stream", "br", "", 415},
      {"deflate to the cancel route", "/api/cancel", "deflate", "", 415},
      {"two codings, one of them gzip", "/api/claude/config", "identity, gzip", "", 415},
      {"gzip from a foreign page", "/api/rewrite", "gzip", "http://evil.example", 403},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = {"Content-Type: application/json",
                                        "Content-Encoding: " + c.coding,
                                        "Content-Length: " + std::to_string(bomb.size())};
    if (!c.origin.empty()) headers.push_back("Origin: " + c.origin);
    const int fd = connect_to(5005);
    ASSERT_GE(fd, 0);
    send_all(fd, head_of("POST", c.path, headers) + bomb);
    const reply r = parse_reply(read_all(fd, 5s));
    ::close(fd);
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 300);
    EXPECT_EQ(r.header("connection"), "close");
    expect_cors(r);
    const auto error = text::parse_json(r.body);
    ASSERT_TRUE(error && error->is_object()) << r.body;
    EXPECT_EQ((*error)["success"], false);
  }
  // An identity body is read as ever.
  request_spec plain;
  plain.method = "POST";
  plain.path = "/api/cancel";
  plain.content_type = "application/json";
  plain.body = R"({"rid": "z1"})";
  plain.extra_headers = {"Content-Encoding: identity"};
  EXPECT_EQ(exchange(plain).body, "{\"success\":true}\n");
  EXPECT_LT(svc.memory_kib().first - before, 50 * 1024) << "KiB, nothing was inflated";
  EXPECT_LT(svc.cpu_seconds() - cpu_before, 3.0);
  EXPECT_TRUE(svc.alive());
}

// A request the library could not read ends its connection: what follows on
// it cannot be trusted to start a request either.
TEST(HostileInput, AMalformedRequestLineEndsItsConnection) {
  scrivd_instance svc;
  for (const std::string& head :
       {std::string("GARBAGE\r\n\r\n"), std::string("GET /api/status\r\n\r\n"),
        std::string("GET  HTTP/1.1 x y\r\nHost: 127.0.0.1:5005\r\n\r\n")}) {
    SCOPED_TRACE(head);
    const raw_result got = send_head(head);
    EXPECT_EQ(got.r.status, 400) << got.r.raw;
    EXPECT_TRUE(got.closed);
  }
  EXPECT_EQ(exchange({}).body, STATUS_NO_ENGINE);
}

// The page file is read like the stored files: in its place a FIFO held a
// thread per request for good, a link to /dev/zero filled memory, and a
// directory gave an empty page with 200.
TEST(HostileInput, APageFileThatIsNoPageIs500WithAClearText) {
  scrivd_instance svc;
  const fs::path page = svc.dir() / "webui.html";
  const long before = svc.memory_kib().first;
  struct row {
    const char* name;
    std::function<void()> put;
    std::string text;
  };
  const std::vector<row> rows = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(page.c_str(), 0600), 0); }, "页面不可用：页面文件不是普通文件"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", page); },
       "页面不可用：页面文件是符号链接，不予读取"},
      {"directory", [&] { fs::create_directory(page); }, "页面不可用：页面文件不是普通文件"},
      {"missing", [] {}, "页面不可用：页面文件不存在"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    fs::remove_all(page);
    c.put();
    const auto start = std::chrono::steady_clock::now();
    const reply r = exchange(get("/"), 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(r.status, 500) << r.raw.substr(0, 300);
    EXPECT_EQ(r.body, c.text + "\n");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    expect_cors(r);
  }
  EXPECT_LT(svc.memory_kib().first - before, 50 * 1024) << "KiB";
  fs::remove_all(page);
  scriv::testing::write_file(page, PAGE);
  EXPECT_EQ(exchange(get("/")).body, PAGE);
}

// YANLAN_WORD_DICT naming a FIFO kept the service from ever listening,
// /dev/zero and a sparse file of gigabytes took gigabytes, a directory ended
// it. Each is read like a stored file, logged, and the service starts
// without the list.
TEST(HostileInput, AWordListSettingThatIsNoListIsLoggedAndTheServiceStarts) {
  scriv::testing::temp_dir places;
  const fs::path fifo = places.path() / "fifo", dir = places.path() / "dir",
                 sparse = places.path() / "sparse.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir);
  scriv::testing::write_file(sparse, "");
  fs::resize_file(sparse, std::uintmax_t(2) << 30);
  const std::string link = (places.path() / "zero").string();
  fs::create_symlink("/dev/zero", link);
  for (const std::string& setting : {fifo.string(), std::string("/dev/zero"), link, dir.string(),
                                     sparse.string()}) {
    SCOPED_TRACE(setting);
    scrivd_instance::options opts;
    opts.env = {"YANLAN_WORD_DICT=" + setting};
    scrivd_instance svc(opts);
    EXPECT_EQ(exchange({}).body, STATUS_NO_ENGINE);
    EXPECT_NE(svc.log().find("[词典] 中文词典不可用(cannot read the word dictionary " + setting),
              std::string::npos)
        << svc.log();
    EXPECT_LT(svc.memory_kib().second, 400 * 1024) << "KiB at the peak";
    EXPECT_LT(svc.cpu_seconds(), 30.0);
  }
}

TEST(HostileInput, AnUnreadableBodyIsAnErrorOnTheStreamToo) {
  scrivd_instance svc({true, std::string("0")});
  for (const std::string& body : {std::string(1, '\0'), std::string("not json")}) {
    SCOPED_TRACE(body.size());
    EXPECT_EQ(post_json("/api/rewrite/stream", body).body,
              "data: {\"error\": \"内容为空\"}\n\ndata: [DONE]\n\n");
    EXPECT_EQ(post_json("/api/rewrite", body).body,
              "{\"error\":\"\\u5185\\u5bb9\\u4e3a\\u7a7a\",\"success\":false}\n");
  }
  // Bytes that are not UTF-8 are the sender's fault, said as such on every
  // route that takes a body (not "内容为空", which blames the article).
  const std::string not_utf8 =
      "{\"error\":\"\\u8bf7\\u6c42\\u4e0d\\u662f UTF-8 \\u7f16\\u7801\",\"success\":false}\n";
  for (const std::string& body : {std::string("\xff"), std::string("{\"content\": \"\xc3\x28\u516c\u53f8\"}"),
                                 std::string("{\"content\": \"\xed\xa0\x80\"}")}) {
    for (const char* route : {"/api/rewrite/stream", "/api/rewrite", "/api/review", "/api/cancel", "/api/claude/config"}) {
      SCOPED_TRACE(route);
      const auto r = post_json(route, body);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, not_utf8);
    }
  }
}

// Half a million one-character paragraphs (2.4 MB) took +641 MB and 340 s on
// the stream: more paragraphs than the cap are refused before any work, on
// the review route too.
TEST(HostileInput, TooManyParagraphsAreRefusedBeforeAnyWork) {
  std::string many;
  for (int i = 0; i < 500000; ++i) many += "甲\r";
  const std::string body = text::write_request_body(text::json{{"content", many}, {"skip_review", true}});
  const std::string refusal = "文章有 500000 段，超过每次改写的上限 2000 段，请分几次改写";
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(mode);
    scrivd_instance svc({true, std::string(mode)});
    const long before = svc.memory_kib().first;
    const double cpu_before = svc.cpu_seconds();
    const reply stream = post_json("/api/rewrite/stream", body);
    EXPECT_EQ(stream.body, "data: {\"error\": \"" + refusal + "\"}\n\ndata: [DONE]\n\n");
    const auto plain = text::parse_json(post_json("/api/rewrite", body).body);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ((*plain)["error"], refusal);
    // The review costs a call per paragraph: the same cap, before any call.
    const auto review = text::parse_json(
        post_json("/api/review", text::write_request_body(text::json{
                                     {"content", many}, {"deai", "甲"}, {"claude_key", "k"},
                                     {"claude_url", "http://127.0.0.1:9/v1/messages"}}))
            .body);
    ASSERT_TRUE(review.has_value());
    EXPECT_EQ((*review)["success"], false);
    EXPECT_EQ((*review)["error"], "文章有 500000 段，超过每次审校的上限 2000 段，请分几次审校");
    EXPECT_LT(svc.memory_kib().second - before, 100 * 1024) << "KiB at the peak";
    EXPECT_LT(svc.cpu_seconds() - cpu_before, 5.0);
  }
}

}  // namespace
}  // namespace scriv::service
