// Internal to src/launcher.
// Engine-directory provisioning: before the launcher starts the rewrite
// service it makes sure the engine directory holds the model container
// `Yanlan.enc` and, on a machine where nvidia-smi lists a GPU, the three GPU
// libraries, each copied from a verified local copy or downloaded.
//
// Every file is verified (exact size and MD5 digest) before it is placed:
// copies and downloads go to a temporary file in the target directory, are
// hashed while they are written, and are renamed into place only when they
// match. A file that fails is deleted, never kept or run. A file whose
// expected size and digest are not configured is not provisioned at all,
// since nothing could be verified (the user then places it by hand).
//
// Thread safety: the functions keep no state; run one provisioning at a time
// per engine directory. Status texts go to the caller's callback on the
// calling thread. Nothing here prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/status.h"

namespace scriv::launcher {

namespace fs = std::filesystem;

// One status text (UTF-8) for the loading page or the console.
using status_callback = std::function<void(const std::string& message)>;
// Progress of a copy or download, in bytes (total 0 when unknown).
using progress_callback = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The exact size and MD5 digest (32 lower-case hex digits) of a right file.
struct expected_file {
  std::uint64_t size = 0;
  std::string md5;
};

// A download's size as the provisioning line names it: "1G", "1.5G",
// "684M", "1K" (binary units, at least 1K).
std::string approx_size_text(std::uint64_t bytes);

inline const std::vector<std::string> CUDA_FILES = {"cublasLt64_12.dll", "ggml-cuda.dll",
                                                     "cublas64_12.dll"};
// A GPU library below this size counts as missing.
inline constexpr std::uint64_t CUDA_MIN_BYTES = 10485760;

// Everything provisioning reads from outside; `provision_config_from_settings`
// fills it from the YANLAN_ settings, tests fill it by hand.
struct provision_config {
  fs::path base;                          // the product directory
  std::vector<fs::path> drive_roots;      // stand-ins for "D:\" and "C:\", in that order
  // The GPU test; empty: the engine manager's own (`_has_nvidia_driver`).
  std::function<bool()> has_gpu;
  std::optional<expected_file> model;     // nothing: the container is not provisioned
  std::vector<std::string> model_urls;    // MODEL_URLS, in the order tried
  // Per GPU library (by file name): expected values and sources (CUDA_TMPL,
  // then CUDA_TMPL_IP, with the name filled in).
  std::vector<std::pair<std::string, expected_file>> cuda_expected;
  std::vector<std::string> cuda_url_templates;  // "{f}" stands for the file name
};

// Reads YANLAN_OSS_URL (object storage, tried first), YANLAN_SERVER_URL (the
// maker's server), YANLAN_MODEL_SIZE / YANLAN_MODEL_MD5, and per library
// YANLAN_<NAME>_SIZE / _MD5 (NAME: the file name without ".dll", upper case,
// "-" as "_") and YANLAN_DRIVE_ROOTS. Nothing, with `failure`
// set (status::INVALID, naming the setting), for a size that is not a whole
// number or a digest that is not 32 hex digits. Never throws.
std::optional<provision_config> provision_config_from_settings(const fs::path& base,
                                                               platform::status* failure = nullptr);

// The setting name stem of a GPU library ("ggml-cuda.dll" -> "GGML_CUDA").
std::string cuda_setting_name(const std::string& file_name);

// "%.1fMB" of bytes / 2^20 (halves to even, as printf rounds).
std::string _fmt_mb(std::uint64_t bytes);
// The progress text callback: "下载 Yanlan.enc 0.2MB/1.0MB (25%)", or without
// total and percentage when the total is 0; texts go to `status_cb`.
progress_callback _status_progress(const std::string& name, const status_callback& status_cb,
                                   const std::string& prefix = "下载");

// True when every byte of the path is ASCII.
bool _is_ascii_path(const fs::path& path);

// The GPU test: the engine manager's own probe (a usable CUDA driver, and
// nvidia-smi lists a GPU), so the launcher provides the GPU build exactly
// when the service will run it. Never throws; may take several seconds.
bool _has_nvidia_driver();

// The engine directory: `name` ("YanlanAPI" or "YanlanAPI_cpu") in the
// product directory when that path is pure ASCII, else in the first existing
// drive root, else in the product directory after all.
fs::path _engine_dir(const fs::path& base, const std::vector<fs::path>& roots, const std::string& name);

// Copies every file of base/<name of dir> that `dir` lacks, except the
// container, the plain model and the GPU libraries. Existing entries are not
// replaced; the first error ends it silently (each copy is whole or absent).
void _deploy_engine_to(const fs::path& dir, const fs::path& base);

// MD5 of a file's content as 32 lower-case hex digits; no value when it
// cannot be read.
std::optional<std::string> _md5(const fs::path& path);
// Exists, has exactly the expected size (tested first) and digest.
bool _model_ok(const fs::path& path, const expected_file& expected);
// The local search directories: <root>/YanlanAPI for each root, then
// <root>/YanlanAPI_cpu for each root.
std::vector<fs::path> local_search_dirs(const std::vector<fs::path>& roots);
// The first `file_name` in the search directories that passes the test.
std::optional<fs::path> _find_local_file(const std::vector<fs::path>& dirs, const std::string& file_name,
                                         const expected_file& expected);
// The GPU libraries to provide: none without a GPU, else those absent from
// `dir` or smaller than CUDA_MIN_BYTES.
std::vector<std::string> _cuda_missing(const fs::path& dir, bool has_gpu);

// Copies `source` to `destination` in 1 MiB pieces, reporting after each,
// through a temporary file renamed into place only when it matches
// `expected` (when given). A failed status, with the text to show, when
// reading or writing fails or the copy does not match; the destination is
// then untouched. Throws only what `progress_cb` throws.
platform::status _copy_big(const fs::path& source, const fs::path& destination, const progress_callback& progress_cb,
               const std::optional<expected_file>& expected = std::nullopt);

// Downloads from the first source that answers 200 and delivers a body that
// matches `expected`, through a temporary file; 30 s for the connection and
// each wait for data. The body is written in pieces of 256 KiB (the last one
// shorter), each followed by a progress report. A source whose file fails
// the check ends the download with `failed_check` (no further source).
// `cannot_write` when no source delivered and the file could not be written
// here (the directory is missing or not writable, the disk is full), so the
// network is not blamed for it.
enum class download_result { placed, not_delivered, failed_check, cannot_write };
download_result _download(const std::vector<std::string>& sources, const fs::path& destination,
                          const progress_callback& progress_cb, const expected_file& expected);

// The provisioning steps run by the engine control before the service
// starts: engine directory (and deployment), "引擎: " text, model container,
// GPU libraries. False after a reported failure (a copy that failed is
// reported as failure_text of its reason). A failed download names its
// cause: no download address configured (and the settings that set one),
// the engine directory missing (its path) or not writable, the network, or a
// file that failed its size or digest check. Throws only what `status_cb`
// throws.
bool provision_engine_dir(const provision_config& config, const status_callback& status_cb);

// "准备失败: " and the first 50 characters (code points) of `error`.
std::string failure_text(const std::string& error);

}  // namespace scriv::launcher
