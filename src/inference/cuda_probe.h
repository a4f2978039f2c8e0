// Internal to src/inference.
// The CUDA usability probe: does the NVIDIA driver library export
// `cuMemAddressReserve` (read from the library file's export table, never by
// loading it), and does the driver support CUDA 12.0 or later? The verdicts
// that are definite are kept for the life of the process; the reasons why
// CUDA is not usable are kept in words for the GPU decision's log line.
//
// On this platform the driver files are looked up under the directory named
// by the environment variable SystemRoot ("C:\Windows" when unset), so tests
// point it at crafted fixtures; `nvidia-smi` is found through PATH first and
// then as SystemRoot/System32/nvidia-smi.exe.
//
// Thread-safe without a lock of the caller's: caches are atomics, reason
// texts are replaced whole. Concurrent first calls may probe twice and agree.
// Nothing here throws.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace scriv::inference {

struct cuda_version {
  int major = 0;
  int minor = 0;
  auto operator<=>(const cuda_version&) const = default;
};

// The export-table scan of the driver library under SystemRoot (System32,
// Sysnative, SysWOW64 in that order). Keeps nothing and prints nothing.
bool _scan_nvcuda_symbol();

// CUDA usable: the export is there and the driver supports CUDA 12.0+. A true
// verdict and an export-missing verdict are final for the process. After
// every false answer `_nvcuda_fail_reason_text()` names the cause.
bool _nvcuda_supports_vmm();

// CUDA usable and `nvidia-smi` lists at least one GPU. Not cached.
bool _has_real_nvidia_gpu();

// The driver check with the YANLAN_FORCE_CPU / YANLAN_ALLOW_CUDA11 overrides.
bool _cuda12_driver_ok();

// The CUDA version implied by the driver version that `smi_bin` reports.
std::optional<cuda_version> _cuda_ver_from_driver_no(const std::string& smi_bin);

// Why the export test failed, in words, from the driver files present.
std::string _nvcuda_fail_reason();

// The last reason recorded by `_nvcuda_supports_vmm` ("" before any).
std::string _nvcuda_fail_reason_text();

// The system directory: $SystemRoot, or "C:\Windows" when unset.
std::string system_root();

// The `nvidia-smi` candidates in order: the program found through PATH (no
// value when it is not there) and SystemRoot/System32/nvidia-smi.exe.
struct smi_candidate {
  std::string name;                 // how it is called in failure texts
  std::optional<std::string> path;  // what is run; no value: cannot be started
};
std::vector<smi_candidate> nvidia_smi_candidates(bool search_path_only = false);

// One hidden run of a tool with captured output and a time-out. `failure` is
// set (and the run counts as no answer) when it could not start or timed out.
struct tool_run {
  int exit_code = -1;
  std::string output;
  std::optional<std::string> failure;
};
tool_run run_tool(const smi_candidate& tool, const std::vector<std::string>& args,
                  double timeout_s);

}  // namespace scriv::inference
