#include "inference/sizing.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "inference/console.h"
#include "inference/cuda_probe.h"
#include "inference/engine_dir.h"
#include "inference/yanlan_client.h"
#include "platform/process.h"
#include "text/chars.h"
#include "text/utf8.h"
#include "inference/testing.h"

namespace scriv::inference {

namespace {

std::mutex g_logged_mu;
std::set<std::string> GPU_MODE_LOGGED;
std::atomic<int> PHYSICAL_CORES_CACHE{0};  // 0: no value yet
std::mutex g_kept_vram_mu;
std::optional<std::optional<double>> KEPT_VRAM_GB;  // no value yet: not measured

std::string engine_file(const char* name) {
  return detail::join_path(get_engine_manager().yanlan_dir, name);
}

// The first line of a text already stripped at both ends.
std::u32string first_line(const std::u32string& s) {
  auto nl = s.find_first_of(U"\r\n");
  return nl == std::u32string::npos ? s : s.substr(0, nl);
}

std::vector<std::u32string> lines_of(const std::u32string& s) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : s) {
    if (c == U'\n' || c == U'\r') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// A decimal number made of digits (any script), one optional point and an
// optional sign; no value for anything else.
std::optional<double> parse_decimal(const std::u32string& s) {
  std::string ascii;
  for (char32_t c : s) {
    if (auto d = text::digit_value(c))
      ascii += static_cast<char>('0' + *d);
    else if (c == U'.' || c == U'-' || c == U'+' || c == U'e' || c == U'E')
      ascii += static_cast<char>(c);
    else
      return std::nullopt;
  }
  if (ascii.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(ascii.c_str(), &end);
  if (end != ascii.c_str() + ascii.size()) return std::nullopt;
  return v;
}

// A run of `nvidia-smi` found through PATH only: the stripped output when
// the exit code was 0 and it is not empty.
std::optional<std::u32string> smi_query(const std::string& query) {
  tool_run r = run_tool(nvidia_smi_candidates(true).front(), {query, "--format=csv,noheader"}, 5);
  if (r.failure || r.exit_code != 0) return std::nullopt;
  std::u32string out = text::strip(text::from_utf8(r.output));
  if (out.empty()) return std::nullopt;
  return out;
}

// A count from 1 to 64 made of the digits of a line; no value otherwise.
std::optional<int> core_count(const std::u32string& digits) {
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  int v = 0;
  for (char32_t c : digits) {
    auto d = text::digit_value(c);
    if (!d) return std::nullopt;
    v = v * 10 + *d;
  }
  if (v < 1 || v > 64) return std::nullopt;
  return v;
}

int probe_physical_cores() {
  if (auto wmic = platform::find_program("wmic")) {
    tool_run r = run_tool({"wmic", wmic}, {"cpu", "get", "NumberOfCores"}, 5);
    if (!r.failure) {
      for (const auto& line : lines_of(text::from_utf8(r.output)))
        if (auto n = core_count(text::strip(line))) return *n;
    }
  }
  // Stand-in for the PowerShell query: the operating system's own count.
  if (auto n = platform::physical_cores(); n && *n >= 1 && *n <= 64) return static_cast<int>(*n);
  unsigned logical = platform::logical_cores();
  return std::max(1, static_cast<int>((logical ? logical : 4) / 2));
}

}  // namespace

void _log_gpu_mode(const std::string& msg) {
  {
    std::lock_guard<std::mutex> lock(g_logged_mu);
    if (!GPU_MODE_LOGGED.insert(msg).second) return;
  }
  detail::print_line("[YanlanAPI] " + msg);
}

namespace {

// The CUDA build's runtime in the engine directory: a Linux build's CUDA
// backend libggml-cuda.so with the CUDA runtime libcudart.so.12 beside it or
// where the loader finds it, or the Windows build's two libraries (the
// launcher provisions those by name). Empty when it is complete, else what
// is missing, named as the writer would look for it.
std::string missing_cuda_runtime(const std::string& dir) {
  const auto here = [&](const char* name) { return detail::path_exists(detail::join_path(dir, name)); };
  const bool win_backend = here("ggml-cuda.dll"), win_runtime = here("cudart64_12.dll");
  if (win_backend && win_runtime) return "";
  const bool backend = here("libggml-cuda.so");
  bool runtime = here("libcudart.so.12");
  for (const std::string& p : library_candidates("libcudart.so.12"))
    runtime = runtime || detail::path_exists(p);
  if (backend && runtime) return "";
  // The build that is half in place says what it lacks; with neither in
  // place both builds' files are named.
  if (backend) return "libcudart.so.12";
  if (win_backend) return "cudart64_12.dll";
  if (win_runtime) return "ggml-cuda.dll";
  if (runtime) return "libggml-cuda.so";
  return "libggml-cuda.so 与 libcudart.so.12，或 ggml-cuda.dll 与 cudart64_12.dll";
}

}  // namespace

bool gpu_locked_out() { return detail::path_exists(engine_file("nogpu.txt")); }

bool _detect_gpu() {
  const engine_manager& m = get_engine_manager();
  if (gpu_locked_out()) return false;
  if (!_nvcuda_supports_vmm()) {
    std::string why = _nvcuda_fail_reason_text();
    _log_gpu_mode("CUDA 不可用，使用 CPU 推理（原因：" + (why.empty() ? std::string("未定") : why) +
                  "）");
    return false;
  }
  if (const std::string missing = missing_cuda_runtime(m.yanlan_dir); !missing.empty()) {
    _log_gpu_mode("CUDA 运行库不完整，使用 CPU 推理（" + m.yanlan_dir + " 中未找到 " + missing + "）");
    return false;
  }
  for (const smi_candidate& smi : nvidia_smi_candidates()) {
    tool_run r = run_tool(smi, {"--query-gpu=name,memory.total", "--format=csv,noheader"}, 5);
    if (r.failure || r.exit_code != 0) continue;
    std::u32string out = text::strip(text::from_utf8(r.output));
    if (out.empty()) continue;
    std::u32string card = first_line(out);
    if (card.size() > 60) card.resize(60);
    _log_gpu_mode("检测到 NVIDIA GPU: " + text::to_utf8(card));
    return true;
  }
  _log_gpu_mode("nvidia-smi 未枚举到可用 NVIDIA GPU，使用 CPU 推理");
  return false;
}

int _gpu_layers() { return _detect_gpu() ? 999 : 0; }

bool gpu_usable_now() {
  // The probe runs external tools; its answer holds for the process, but a
  // lock-out since then (the engine crashed on the GPU) means no GPU now.
  return !_is_cpu_engine() && !gpu_locked_out();
}

double _gpu_vram_gb() {
  auto out = smi_query("--query-gpu=memory.total");
  if (!out) return -1;
  std::u32string kept;
  for (char32_t c : first_line(*out))
    if (text::is_decimal_digit(c) || c == U'.') kept += c;
  if (kept.empty() || std::count(kept.begin(), kept.end(), U'.') > 1) return -1;
  auto v = parse_decimal(kept);
  if (!v || *v < 0) return -1;
  return *v / 1024.0;
}

std::optional<double> kept_gpu_vram_gb() {
  std::lock_guard<std::mutex> lock(g_kept_vram_mu);
  if (!KEPT_VRAM_GB) {
    const double vram = _gpu_vram_gb();
    KEPT_VRAM_GB = vram < 0 ? std::nullopt : std::optional<double>(vram);
  }
  return *KEPT_VRAM_GB;
}

std::optional<double> _gpu_compute_cap() {
  auto out = smi_query("--query-gpu=compute_cap");
  if (!out) return std::nullopt;
  return parse_decimal(text::strip(first_line(*out)));
}

int gpu_slots_rule(std::optional<double> vram_gib,
                   const std::function<std::optional<double>()>& compute_cap) {
  if (vram_gib && *vram_gib < 4) return 1;
  if (vram_gib && *vram_gib < 8) return 2;
  std::optional<double> cap = compute_cap();
  if (cap && *cap >= 8.0 && *cap < 8.9) return 2;
  return 4;
}

int _gpu_parallel_slots() {
  double v = _gpu_vram_gb();
  return gpu_slots_rule(v < 0 ? std::nullopt : std::optional<double>(v),
                        [] { return _gpu_compute_cap(); });
}

int _physical_cores() {
  int cached = PHYSICAL_CORES_CACHE.load();
  if (cached > 0) return cached;
  int n = probe_physical_cores();
  PHYSICAL_CORES_CACHE.store(n);
  return n;
}

int cpu_slots_rule(double total_gib, double available_gib, int cores) {
  if (cores < 4) return 1;
  if (available_gib < 6) return 1;
  if (total_gib >= 12 && cores >= 8) return 4;
  if (total_gib >= 8 && cores >= 6) return 2;
  if (total_gib >= 12) return 2;
  return 1;
}

int _cpu_parallel_slots() {
  double total = 16, avail = 8;
  if (auto mem = platform::query_memory()) {
    total = static_cast<double>(mem->total_bytes) / 1073741824.0;
    avail = static_cast<double>(mem->available_bytes) / 1073741824.0;
  }
  return cpu_slots_rule(total, avail, _physical_cores());
}

int cpu_threads_rule(unsigned logical, int physical) {
  // Every decode step of the engine batches all its slots, so the thread
  // count is the whole server's, not one slot's, and at most one thread per
  // physical core (a second thread per core only contends for the same
  // units). Each step waits for its slowest thread: one engine thread that
  // shares its core with another busy program (a browser playing video, a
  // build, a virus scan) holds up every step, and generation falls a
  // hundredfold. Generation is bound by memory, not by cores, so a quarter
  // of the cores (at least two) left to the rest of the desktop costs
  // little when the machine is idle and keeps the engine's speed when it is
  // not; one thread is the least.
  int t = physical >= 1 ? physical : static_cast<int>(logical);
  if (logical >= 1) t = std::min(t, static_cast<int>(logical));
  t -= std::max(2, t / 4);
  return std::max(1, t);
}

int _cpu_threads() {
  return cpu_threads_rule(platform::logical_cores(), _physical_cores());
}

bool _should_auto_cpu() {
  if (gpu_locked_out()) return false;
  if (detail::path_exists(engine_file("nogpu.auto"))) return false;
  if (!_detect_gpu()) return false;
  double vram = _gpu_vram_gb();
  if (vram < 0 || vram >= AUTO_CPU_MAX_VRAM) return false;
  return _physical_cores() >= AUTO_CPU_MIN_CORES;
}

platform::status write_nogpu_markers(std::string_view reason) {
  if (platform::status s = detail::write_text_file(engine_file("nogpu.txt"), reason); !s.ok()) return s;
  return detail::write_text_file(engine_file("nogpu.auto"), "auto");
}

void _ensure_auto_nogpu() {
  if (!_should_auto_cpu()) return;
  char text_buf[256];
  std::snprintf(text_buf, sizeof text_buf,
                "cpu-auto: 弱显卡显存<%.0fG + CPU核心>=%d，自动启用CPU推理\r\n", AUTO_CPU_MAX_VRAM,
                AUTO_CPU_MIN_CORES);
  if (const platform::status written = write_nogpu_markers(text_buf); written.ok()) {
    detail::print_line("[YanlanAPI] 检测到弱显卡+较强CPU，已自动启用CPU推理（nogpu.txt）");
  } else {
    detail::print_line("[YanlanAPI] 自动创建nogpu.txt失败: " +
                       text::first_code_points(written.message(), 80));
  }
}

void reset_sizing_for_testing() {
  {
    std::lock_guard<std::mutex> lock(g_logged_mu);
    GPU_MODE_LOGGED.clear();
  }
  PHYSICAL_CORES_CACHE.store(0);
  std::lock_guard<std::mutex> lock(g_kept_vram_mu);
  KEPT_VRAM_GB.reset();
}

}  // namespace scriv::inference
