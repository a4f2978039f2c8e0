#include "inference/cpu_variants.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace scriv::inference {

namespace {

namespace fs = std::filesystem;

constexpr const char* LOADED_MARK = "loaded CPU backend from ";
constexpr const char* MACHINE_NOTE = "machine.txt";
// What one launch writes before its first completion is a few KiB; the cap
// keeps a runaway log from being read whole.
constexpr std::uintmax_t LAUNCH_LOG_CAP = 1 << 20;

bool is_variant_name(const std::string& name) {
  static const std::string prefix = "libggml-cpu-", suffix = ".so";
  return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What tells this machine from another for the variants: the processor's
// identity and feature flags, and the kernel that grants them.
std::string this_machine() {
  std::string out;
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.empty()) break;  // the first processor is enough
    for (const char* key : {"vendor_id", "cpu family", "model\t", "model name", "flags"})
      if (line.rfind(key, 0) == 0) out += line + "\n";
  }
  std::ifstream release("/proc/sys/kernel/osrelease");
  std::string kernel;
  std::getline(release, kernel);
  return out + "kernel: " + kernel + "\n";
}

// `named` when it is a variant file directly beside `exe`, canonical. Only a
// variant of this engine is ever moved: what the engine's log or memory map
// names is its word, not a path to act on anywhere else.
std::optional<std::string> variant_beside(const std::string& named, const std::string& exe) {
  std::error_code ec;
  const fs::path beside = fs::weakly_canonical(fs::path(exe), ec).parent_path();
  if (ec) return std::nullopt;
  const fs::path file = fs::weakly_canonical(fs::path(named), ec);
  if (ec || file.parent_path() != beside || !is_variant_name(file.filename().string()) ||
      !fs::is_regular_file(file, ec))
    return std::nullopt;
  return file.string();
}

std::string off_dir_beside(const fs::path& file) {
  return (file.parent_path() / CPU_VARIANTS_OFF_DIR).string();
}

}  // namespace

std::optional<std::string> fault_signal_name(int status) {
  const std::optional<platform::fault_signal> fault = platform::fault_signal_of(status);
  if (!fault) return std::nullopt;
  switch (*fault) {
    case platform::fault_signal::illegal_instruction:
      return "非法指令";
    case platform::fault_signal::segmentation:
      return "段错误";
    case platform::fault_signal::bus:
      return "总线错误";
    case platform::fault_signal::arithmetic:
      return "算术异常";
  }
  return std::nullopt;
}

std::uintmax_t file_size_now(const std::string& path) {
  const std::optional<platform::file_facts> facts = platform::facts_of(path);
  return facts ? facts->size : 0;
}

std::optional<std::string> mapped_cpu_variant(int pid, const std::string& exe) {
  if (pid <= 0) return std::nullopt;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::size_t slash = line.find('/');
    if (slash == std::string::npos || line.find("libggml-cpu-") == std::string::npos) continue;
    if (std::optional<std::string> file = variant_beside(line.substr(slash), exe)) return file;
  }
  return std::nullopt;
}

std::optional<std::string> loaded_cpu_variant(const std::string& log_path, std::uintmax_t from,
                                              const std::string& exe) {
  if (log_path.empty() || exe.empty()) return std::nullopt;
  std::ifstream in(log_path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(from));
  std::string part(LAUNCH_LOG_CAP, '\0');
  in.read(part.data(), static_cast<std::streamsize>(part.size()));
  part.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  const std::size_t at = part.rfind(LOADED_MARK);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t begin = at + std::char_traits<char>::length(LOADED_MARK);
  const std::size_t end = part.find_first_of("\r\n", begin);
  return variant_beside(part.substr(begin, end == std::string::npos ? std::string::npos : end - begin), exe);
}

platform::status set_cpu_variant_aside(const std::string& variant) {
  const fs::path file(variant);
  const std::string off = off_dir_beside(file);
  if (platform::status made = platform::make_directory(off, 0755); !made.ok()) return made;
  if (platform::status noted = platform::write_file_atomically(fs::path(off) / MACHINE_NOTE, this_machine());
      !noted.ok())
    return noted;
  return platform::rename_path(variant, (fs::path(off) / file.filename()).string());
}

void restore_cpu_variants_of_other_machines(const std::string& exe) {
  const fs::path beside = fs::path(exe).parent_path();
  const std::string off = (beside / CPU_VARIANTS_OFF_DIR).string();
  const std::vector<std::string> names = platform::directory_entries(off);
  if (names.empty()) return;
  const platform::file_read note = platform::read_regular_file((fs::path(off) / MACHINE_NOTE).string(), 1 << 16);
  if (note.result.ok() && note.bytes == this_machine()) return;
  for (const std::string& name : names) {
    if (!is_variant_name(name)) continue;
    const std::string back = (beside / name).string();
    if (!platform::path_exists(back)) platform::rename_path((fs::path(off) / name).string(), back);
  }
}

}  // namespace scriv::inference
