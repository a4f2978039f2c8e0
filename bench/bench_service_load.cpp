// Load on scrivd: 64 kept-alive connections from this process send
// "/api/status", "/api/cancel" or a 16 KiB article to "/api/rewrite" (no
// engine in place) for 10 seconds to a scrivd started in a temporary product
// directory. Reports requests per second, the 99th percentile latency, failed
// requests, scrivd's thread and descriptor counts before and after the load
// (they must come back: no leak), and its resident memory when idle, at its
// peak and 3 s after the load (the service gives the allocator's free memory
// back once it has been idle for a second).
//
// Loopback only. Refuses to run when something already listens on port
// 5005, so it never loads a scrivd it did not start. The scrivd used is the
// one in the build's product directory beside this program's directory
// (override with SCRIV_BENCH_SCRIVD).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int PORT = 5005;
constexpr int CONNECTIONS = 64;
constexpr auto DURATION = 10s;
constexpr std::size_t MAX_REQUESTS_PER_CONNECTION = 200000;

int connect_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t count_entries(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

class scrivd_process {
 public:
  scrivd_process() {
    if (const int fd = connect_loopback(); fd >= 0) {
      ::close(fd);
      error_ = "port 5005 is already in use; stop the running service first";
      return;
    }
    const char* override_path = std::getenv("SCRIV_BENCH_SCRIVD");
    const fs::path program = override_path ? fs::path(override_path)
                                           : fs::path(scriv::platform::program_directory()) / ".." /
                                                 "product" / "scrivd";
    dir_ = fs::temp_directory_path() / ("scriv-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "engine");
    std::error_code ec;
    fs::copy_file(program, dir_ / "scrivd", ec);
    if (ec) {
      error_ = "cannot copy " + program.string() + ": " + ec.message();
      return;
    }
    scriv::platform::status failure;
    child_ =
        scriv::platform::start_process({(dir_ / "scrivd").string()}, (dir_ / "engine").string(),
                                       (dir_ / "scrivd.log").string(), &failure);
    if (!child_) {
      error_ = "cannot start scrivd: " + failure.message();
      return;
    }
    for (int i = 0; i < 200; ++i) {
      if (const int fd = connect_loopback(); fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    error_ = "scrivd did not listen on 5005";
  }
  ~scrivd_process() {
    if (child_) scriv::platform::terminate_process(*child_, 2);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const std::string& error() const { return error_; }
  std::size_t threads() const { return count_entries(proc() / "task"); }
  // A "VmRSS" or "VmHWM" line of the service's /proc status, in MiB.
  double memory_mib(const std::string& field) const {
    std::ifstream in(proc() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
  }
  std::size_t descriptors() const { return count_entries(proc() / "fd"); }

 private:
  fs::path proc() const { return fs::path("/proc") / std::to_string(child_ ? child_->pid : 0); }
  fs::path dir_;
  std::optional<scriv::platform::child_process> child_;
  std::string error_;
};

// One request/reply on a kept-alive connection; false on any failure.
bool round_trip(int fd, const std::string& request) {
  std::size_t off = 0;
  while (off < request.size()) {
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto cl = reply.find("Content-Length: ");
      if (cl == std::string::npos || cl > head_end) return false;
      const std::size_t length = std::stoul(reply.substr(cl + 16));
      if (reply.size() >= head_end + 4 + length) return reply.compare(0, 12, "HTTP/1.1 200") == 0;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    reply.append(buf, static_cast<std::size_t>(n));
  }
}

std::string status_request(std::size_t) {
  return "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:5005\r\n\r\n";
}

std::string cancel_request(std::size_t n) {
  // A bounded set of identifiers: the cancel set keeps every one it sees.
  const std::string body = "{\"rid\": \"bench-" + std::to_string(n % 1000) + "\"}";
  return "POST /api/cancel HTTP/1.1\r\nHost: 127.0.0.1:5005\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void run_load(benchmark::State& state, std::string (*make_request)(std::size_t)) {
  scrivd_process service;
  if (!service.error().empty()) {
    state.SkipWithError(service.error().c_str());
    for (auto _ : state) {
    }
    return;
  }
  const std::size_t threads_before = service.threads();
  const std::size_t fds_before = service.descriptors();
  const double idle_mib = service.memory_mib("VmRSS");

  std::vector<std::vector<double>> latencies(CONNECTIONS);
  std::atomic<std::size_t> failed{0};
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto stop_at = start + DURATION;
    std::vector<std::thread> clients;
    for (int c = 0; c < CONNECTIONS; ++c) {
      clients.emplace_back([&, c] {
        int fd = connect_loopback();
        for (std::size_t n = 0;
             n < MAX_REQUESTS_PER_CONNECTION && std::chrono::steady_clock::now() < stop_at; ++n) {
          if (fd < 0) fd = connect_loopback();
          const auto t0 = std::chrono::steady_clock::now();
          if (fd >= 0 && round_trip(fd, make_request(n))) {
            latencies[c].push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
          } else {
            ++failed;
            if (fd >= 0) ::close(fd);
            fd = -1;
          }
        }
        if (fd >= 0) ::close(fd);
      });
    }
    for (auto& t : clients) t.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }

  // Connection threads end when their client closes; give them a moment.
  std::size_t threads_after = service.threads();
  std::size_t fds_after = service.descriptors();
  for (int i = 0; i < 50 && (threads_after > threads_before || fds_after > fds_before); ++i) {
    std::this_thread::sleep_for(100ms);
    threads_after = service.threads();
    fds_after = service.descriptors();
  }

  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  state.counters["requests_per_s"] = static_cast<double>(all.size()) / seconds;
  state.counters["p99_ms"] = p99;
  state.counters["answered"] = static_cast<double>(all.size());
  state.counters["failed"] = static_cast<double>(failed.load());
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads_after"] = static_cast<double>(threads_after);
  state.counters["fds_before"] = static_cast<double>(fds_before);
  state.counters["fds_after"] = static_cast<double>(fds_after);
  // What the load left in memory: the allocator keeps what its arenas freed.
  std::this_thread::sleep_for(3s);
  state.counters["rss_idle_MiB"] = idle_mib;
  state.counters["rss_peak_MiB"] = service.memory_mib("VmHWM");
  state.counters["rss_after_MiB"] = service.memory_mib("VmRSS");
  if (failed.load() != 0) state.SkipWithError("some requests were not answered with 200");
  if (threads_after > threads_before || fds_after > fds_before) {
    state.SkipWithError("scrivd kept threads or descriptors after the load");
  }
}

// An article of about 16 KiB with numbers in every sentence, rewritten
// without an engine: the chain's steps read it whole, on every connection.
std::string rewrite_request(std::size_t) {
  static const std::string body = [] {
    std::string content;
    for (int i = 0; content.size() < (16u << 10); ++i)
      content += std::string(i % 4 == 3 ? "\\n\\n" : "") + "第" + std::to_string(i) + "季度公司营收" +
                 std::to_string(3500 + i) + "万元，同比增长" + std::to_string(i % 40) + ".5%。";
    return "{\"content\": \"" + content + "\", \"skip_review\": true}";
  }();
  return "POST /api/rewrite HTTP/1.1\r\nHost: 127.0.0.1:5005\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_status_64_connections(benchmark::State& state) { run_load(state, &status_request); }
void BM_rewrite_64_connections(benchmark::State& state) { run_load(state, &rewrite_request); }
void BM_cancel_64_connections(benchmark::State& state) { run_load(state, &cancel_request); }

}  // namespace

BENCHMARK(BM_status_64_connections)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_cancel_64_connections)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_rewrite_64_connections)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
