// The real scrivd on a temporary product directory, with the engine double
// as its engine: <tmp>/product/scrivd, and <tmp>/YanlanAPI_cpu/YanlanAPI.exe
// with a plain model file, where the engine manager looks for a CPU build.
// For end-to-end tests in a private network namespace (fixed ports).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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
  std::string answers;       // the double's scripted answers file (JSON), when not empty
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
    if (options.full_model)
      ::unsetenv("YANLAN_FULL_MODEL");  // whole-article mode is the default
    else
      ::setenv("YANLAN_FULL_MODEL", "0", 1);
    platform::status failure;
    child_ = platform::start_process({(product / "scrivd").string()}, (product / "engine").string(),
                                     (dir_.path() / "scrivd.log").string(), &failure);
    ::unsetenv("ENGINE_DOUBLE_SCENARIO");
    ::unsetenv("YANLAN_FULL_MODEL");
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

 private:
  temp_dir dir_;
  std::optional<platform::child_process> child_;
};

}  // namespace scriv::testing
