#include "inference/engine_dir.h"

#include <filesystem>
#include <mutex>

#include "inference/console.h"
#include "inference/cuda_probe.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "inference/testing.h"

namespace scriv::inference {

namespace {

std::mutex g_init_mu;
std::shared_ptr<const engine_manager> g_manager;  // published once complete
std::optional<std::string> g_base_override;

std::string parent_dir(const std::string& dir) {
  if (dir.empty()) return dir;
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  auto slash = d.rfind('/');
  if (slash == std::string::npos) return d;
  if (slash == 0) return "/";  // the parent of the root is the root
  return d.substr(0, slash);
}

std::shared_ptr<const engine_manager> build_manager() {
  auto m = std::make_shared<engine_manager>();
  m->base = g_base_override ? *g_base_override : platform::program_directory();
  m->root = parent_dir(m->base);
  m->candidates = _resolve_engine_dirs(m->base);
  // With a usable GPU the GPU builds come first: a CPU build found then is
  // taken because there is no GPU build, which the log says.
  const bool gpu_order =
      !m->candidates.empty() && std::filesystem::path(m->candidates.front()).filename() == "YanlanAPI";
  m->candidates.push_back(m->base);
  discovery_result d = discover_engine_dir(m->candidates);
  if (gpu_order && d.yanlan_exe && std::filesystem::path(d.yanlan_dir).filename() == "YanlanAPI_cpu")
    detail::print_line("[YanlanAPI] 有可用的 NVIDIA 显卡，但未找到 GPU 版推理引擎（YanlanAPI），使用 CPU 版 " +
                       d.yanlan_dir);
  m->yanlan_dir = d.yanlan_dir;
  m->yanlan_exe = d.yanlan_exe;
  m->yanlan_model = d.yanlan_model;
  m->encrypt_password = platform::setting("ENCRYPT_PASSWORD");
  return m;
}

}  // namespace

std::vector<std::string> _resolve_engine_dirs(const std::string& base) {
  bool gpu = _has_real_nvidia_gpu();
  std::string p = parent_dir(base);
  std::string q = parent_dir(p);
  std::vector<std::string> roots{p, q};
  for (const std::string& r : platform::drive_roots()) roots.push_back(r);
  std::vector<std::string> out;
  auto add_all = [&](const char* name) {
    for (const std::string& r : roots) out.push_back(detail::join_path(r, name));
  };
  // The CPU build runs on any machine: with a usable GPU it is the second
  // choice, not excluded (a machine whose engine was built for the CPU alone
  // would otherwise never find it).
  if (gpu) {
    add_all("YanlanAPI");
    add_all("YanlanAPI_cpu");
  } else {
    add_all("YanlanAPI_cpu");
    add_all("YanlanAPI");
  }
  return out;
}

bool _is_ascii_path(const std::optional<std::string>& path) {
  if (!path) return false;
  for (unsigned char c : *path)
    if (c >= 0x80) return false;
  return true;
}

discovery_result discover_engine_dir(const std::vector<std::string>& candidates) {
  discovery_result r;
  bool found_exe = false;
  for (const std::string& dir : candidates) {
    // A Linux engine reads its paths as UTF-8: a product under ~/下载 or
    // ~/桌面 is searched like any other.
    std::string exe = detail::join_path(dir, "YanlanAPI.exe");
    if (!detail::path_exists(exe)) continue;
    found_exe = true;
    r.yanlan_dir = dir;
    r.yanlan_exe = exe;
    for (const char* name : {"Yanlan.enc", "Yanlan.lmke"}) {
      std::string model = detail::join_path(dir, name);
      if (detail::path_exists(model)) {
        r.yanlan_model = model;
        return r;
      }
    }
  }
  if (!found_exe) r.yanlan_dir = candidates.empty() ? std::string() : candidates.front();
  return r;
}

const engine_manager& get_engine_manager() {
  std::lock_guard<std::mutex> lock(g_init_mu);
  if (!g_manager) g_manager = build_manager();
  return *g_manager;
}

void reset_engine_manager_for_testing(std::optional<std::string> base) {
  std::lock_guard<std::mutex> lock(g_init_mu);
  // The old manager stays alive: readers may still hold references to it.
  static std::vector<std::shared_ptr<const engine_manager>> retired;
  if (g_manager) retired.push_back(g_manager);
  g_manager.reset();
  g_base_override = std::move(base);
}

}  // namespace scriv::inference
