// The engine manager's one-time initialisation: where the service lies, the
// candidate engine directories, and the engine directory, executable and
// model found among them. Discovery runs once per process, on first use,
// while every other first user waits; its results are read-only afterwards.
//
// On this platform directories are joined with "/", and the product's
// "D:\" and "C:\" candidates are the drive roots of the setting
// YANLAN_DRIVE_ROOTS (empty by default, so those candidates are absent).
// The engine reads UTF-8 paths here, so a candidate whose path is not pure
// ASCII is searched like any other. With a usable NVIDIA GPU the
// `YanlanAPI` directories come first and the `YanlanAPI_cpu` ones after them.
//
// Thread-safe. Nothing here throws; the initialisation prints one line when
// a GPU machine has only a CPU build (the CUDA probe it asks may print too).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scriv::inference {

struct engine_manager {
  std::string base;                     // the service's own directory
  std::string root;                     // its parent
  std::vector<std::string> candidates;  // candidate engine directories, then `base`
  std::string yanlan_dir;               // the engine directory (always set)
  std::optional<std::string> yanlan_exe;
  std::optional<std::string> yanlan_model;
  std::string encrypt_password;  // the container passphrase setting; never logged
};

// The engine manager, initialised on first use (discovery included).
const engine_manager& get_engine_manager();

// Candidate engine directories for the service directory `base` (the service
// directory itself not included); asks `_has_real_nvidia_gpu` once.
std::vector<std::string> _resolve_engine_dirs(const std::string& base);

// True when `path` has a value made only of characters U+0000..U+007F.
bool _is_ascii_path(const std::optional<std::string>& path);

// Discovery over candidate directories, in order. A candidate counts only
// when it holds `YanlanAPI.exe`; its model is its
// own `Yanlan.enc`, else its `Yanlan.lmke`. The result is the first such
// candidate with a model; else the last one holding the executable (no
// model); else the first candidate, with neither executable nor model.
struct discovery_result {
  std::string yanlan_dir;
  std::optional<std::string> yanlan_exe;
  std::optional<std::string> yanlan_model;
};
discovery_result discover_engine_dir(const std::vector<std::string>& candidates);

}  // namespace scriv::inference
