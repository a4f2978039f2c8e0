// The real scrivd on a temporary product directory, with the engine double
// as its engine: <tmp>/product/scrivd, and <tmp>/YanlanAPI_cpu/YanlanAPI.exe
// with a plain model file, where the engine manager looks for a CPU build.
// For end-to-end tests in a private network namespace (fixed ports).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"
#include "text/json.h"

namespace scriv::testing {

struct scrivd_options {
  std::string scenario;      // ENGINE_DOUBLE_SCENARIO
  bool full_model = true;    // false: YANLAN_FULL_MODEL=0 (per-paragraph mode)
  bool with_engine = true;   // false: no engine build in place (the engine is down)
  std::string answers{};     // the double's scripted answers file (JSON), when not empty
  double start_timeout = 0;  // > 0: every engine start wait ends after this many seconds
  double silence_limit = 0;  // > 0: a completion without data for this long counts as hung
};

// A POST to scrivd on a connection of the test's own, which it closes to
// leave without reading the answer (a client that goes away).
class raw_request {
 public:
  raw_request(const std::string& path, const std::string& body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5005);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    const std::string request = "POST " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:5005\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ~raw_request() { close(); }
  raw_request(const raw_request&) = delete;
  raw_request& operator=(const raw_request&) = delete;
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class scrivd_with_engine_double {
 public:
  explicit scrivd_with_engine_double(const scrivd_options& options) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    const fs::path product = dir_.path() / "product";
    const fs::path engine = dir_.path() / "YanlanAPI_cpu";
    fs::create_directories(product / "engine");
    fs::create_directories(engine);
    fs::create_directories(dir_.path() / "win");
    fs::copy_file(product_dir() / "scrivd", product / "scrivd");
    if (options.with_engine) {
      fs::copy_file(bin_dir() / "YanlanAPI.exe", engine / "YanlanAPI.exe");
      write_file(engine / "Yanlan.lmke", "GGUF-test-model");
    }

    std::string scenario = options.scenario;
    if (!options.answers.empty()) {
      write_file(dir_.path() / "answers.json", options.answers);
      scenario += ";answers=" + (dir_.path() / "answers.json").string();
    }
    ::setenv("ENGINE_DOUBLE_SCENARIO", scenario.c_str(), 1);
    ::setenv("ENGINE_DOUBLE_RECORD", record().c_str(), 1);
    ::setenv("SystemRoot", (dir_.path() / "win").c_str(), 1);  // a machine without NVIDIA driver
    if (options.start_timeout > 0)
      ::setenv("SCRIV_TEST_START_TIMEOUT", std::to_string(options.start_timeout).c_str(), 1);
    if (options.silence_limit > 0)
      ::setenv("SCRIV_TEST_SILENCE_LIMIT", std::to_string(options.silence_limit).c_str(), 1);
    if (options.full_model)
      ::unsetenv("YANLAN_FULL_MODEL");  // whole-article mode is the default
    else
      ::setenv("YANLAN_FULL_MODEL", "0", 1);
    platform::status failure;
    child_ = platform::start_process({(product / "scrivd").string()}, (product / "engine").string(),
                                     (dir_.path() / "scrivd.log").string(), &failure);
    ::unsetenv("ENGINE_DOUBLE_SCENARIO");
    ::unsetenv("YANLAN_FULL_MODEL");
    ::unsetenv("SCRIV_TEST_START_TIMEOUT");
    ::unsetenv("SCRIV_TEST_SILENCE_LIMIT");
    if (!child_) {
      ADD_FAILURE() << "cannot start scrivd: " << failure.message();
      return;
    }
    httplib::Client probe("127.0.0.1", 5005);
    for (int i = 0; i < 200; ++i) {
      if (probe.Get("/api/status")) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "scrivd did not answer on 5005\n" << log();
  }
  ~scrivd_with_engine_double() {
    if (child_) platform::terminate_process(*child_, 2);
    kill_recorded_engines(record());
  }
  scrivd_with_engine_double(const scrivd_with_engine_double&) = delete;
  scrivd_with_engine_double& operator=(const scrivd_with_engine_double&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path record() const { return dir_.path() / "engine.jsonl"; }

  std::string log() const {
    try {
      return read_file(dir_.path() / "scrivd.log");
    } catch (...) {
      return "";
    }
  }

  int pid() const { return child_ ? child_->pid : -1; }

  // What the engine double recorded: "start" events, or requests to `what`.
  std::vector<text::json> recorded(const std::string& what) const {
    std::vector<text::json> out;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) {
      auto j = text::parse_json(line);
      if (!j || !j->is_object()) continue;
      if ((*j)["event"] == what || j->value("path", "") == what) out.push_back(*j);
    }
    return out;
  }
  std::size_t engine_calls() const { return recorded("/completion").size(); }

  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
  // Waits until "/api/status" reports the engine loaded.
  bool engine_ready() const {
    return wait_until([] {
      httplib::Client client("127.0.0.1", 5005);
      auto r = client.Get("/api/status");
      return r && r->body.find("\"isModelLoaded\":true") != std::string::npos;
    });
  }

  httplib::Result post(const std::string& path, const text::json& body) {
    httplib::Client client("127.0.0.1", 5005);
    client.set_read_timeout(240, 0);
    return client.Post(path, text::write_request_body(body), "application/json");
  }

  // What a rewrite route answered for `body`: the article as a page shows
  // it (the reply's result, or for the stream the result of its final
  // event, without one each paragraph's last "done" or "update" text), and
  // the review's word on it. `error` is set, and `result` empty, when there
  // is no article.
  struct rewrite_reply {
    std::string result;
    text::json review;               // null when the reply has none
    text::json reviewed_paragraphs;  // null when the reply has none
    std::string error;
  };
  rewrite_reply rewrite(const std::string& route, const text::json& body) {
    rewrite_reply out;
    auto reply = post(route, body);
    if (!reply || reply->status != 200) {
      out.error = reply ? "HTTP " + std::to_string(reply->status) + " " + reply->body : "no reply";
      return out;
    }
    if (route == "/api/rewrite") {
      auto parsed = text::parse_json(reply->body);
      if (!parsed || !(*parsed)["result"].is_string()) {
        out.error = reply->body;
        return out;
      }
      if (parsed->contains("review")) out.review = (*parsed)["review"];
      out.result = (*parsed)["result"].get<std::string>();
      return out;
    }
    std::istringstream in(reply->body);
    std::map<int, std::string> paragraphs;
    bool final_seen = false;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("data: {", 0) != 0) continue;
      auto ev = text::parse_json(line.substr(6));
      if (!ev) continue;
      if (ev->contains("review")) out.review = (*ev)["review"];
      if (ev->contains("reviewed_paragraphs")) out.reviewed_paragraphs = (*ev)["reviewed_paragraphs"];
      if (ev->contains("final") && (*ev)["result"].is_string()) {
        out.result = (*ev)["result"].get<std::string>();
        final_seen = true;
      }
      // A paragraph that kept its source says so, its text standing in "orig".
      const char* text_of = ev->contains("kept") && (*ev)["orig"].is_string() ? "orig" : "new";
      if (!final_seen && (ev->contains("done") || ev->contains("update")) && (*ev)[text_of].is_string())
        paragraphs[ev->value("index", -1)] = (*ev)[text_of].get<std::string>();
    }
    if (final_seen) return out;
    if (paragraphs.empty()) {
      out.error = "no result in " + reply->body.substr(0, 400);
      return out;
    }
    for (const auto& [i, p] : paragraphs) out.result += (out.result.empty() ? "" : "\n\n") + p;
    return out;
  }

  // The article a rewrite route gives back for `content` (level 3, no
  // review), as `rewrite` reads it. Empty, with `error` set, when there is none.
  std::string rewrite_result(const std::string& route, const std::string& content, std::string* error) {
    rewrite_reply out = rewrite(route, text::json{{"content", content}, {"level", 3}, {"skip_review", true}});
    if (!out.error.empty()) *error = out.error;
    return out.result;
  }

 private:
  temp_dir dir_;
  std::optional<platform::child_process> child_;
};

}  // namespace scriv::testing
