// Internal to src/inference and src/launcher: the launcher's GPU test asks
// `_has_real_nvidia_gpu` too, so that the launcher and the engine manager
// never disagree about the GPU.
// The CUDA usability probe: does the NVIDIA driver library export
// `cuMemAddressReserve` (read from the library file's export table, never by
// loading it), and does the driver support CUDA 12.0 or later? The verdicts
// that are definite are kept for the life of the process; the reasons why
// CUDA is not usable are kept in words for the GPU decision's log line.
//
// The driver library is looked for under the Windows names (nvcuda.dll in
// System32, Sysnative and SysWOW64 of SystemRoot, "C:\Windows" when unset)
// and then as Linux's `libcuda.so.1`, found the way the dynamic loader finds
// it: LD_LIBRARY_PATH, the ld.so cache (/etc/ld.so.cache), the standard
// library folders. Its export table is read as PE or as ELF, whichever the
// file is. The driver version comes from the kernel module's version file
// /proc/driver/nvidia/version, and from `nvidia-smi` when that file is
// missing or names a driver older than the version table. The Linux paths
// lie under SystemRoot when it is set, so tests point every check at crafted
// fixtures. `nvidia-smi` is found through PATH first and then as
// SystemRoot/System32/nvidia-smi.exe.
//
// Thread-safe without a lock of the caller's: caches are atomics, reason
// texts are replaced whole. Concurrent first calls may probe twice and agree.
// Nothing here throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scriv::inference {

struct cuda_version {
  int major = 0;
  int minor = 0;
  auto operator<=>(const cuda_version&) const = default;
};

// The export-table scan of the driver library candidates, in order (the
// first that exports the name wins; one that exists but cannot be read ends
// the scan with false). Keeps nothing and prints nothing.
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

// Where the dynamic loader would look for `library` ("libcuda.so.1"), in its
// order: each LD_LIBRARY_PATH folder, the ld.so cache's entries for that
// name, the standard library folders; each under SystemRoot when it is set.
// Paths that may not exist; no duplicates.
std::vector<std::string> library_candidates(std::string_view library);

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
