/*
 * Finds the CPU backend libraries beside an engine program, tells which one a launch loaded and
 * which ones crash the program, and moves one into a side directory or back. The loaded one is
 * read from the launch log or from the process's memory map, and both readings must pass
 * `variant_beside` before a path is returned. Setting a variant aside also writes a note that
 * describes the machine; the restoring function compares this note with the present machine and
 * moves the variants back when they differ. What lasts between calls lies in the file system.
 */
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

// Must match the engine's log wording exactly, or `loaded_cpu_variant` finds nothing.
constexpr const char* LOADED_MARK = "loaded CPU backend from ";
constexpr const char* MACHINE_NOTE = "machine.txt";
// What one launch writes before its first completion is a few KiB; the cap
// keeps a runaway log from being read whole.
constexpr std::uintmax_t LAUNCH_LOG_CAP = 1 << 20;

bool is_variant_name(const std::string& name) {
  static const std::string prefix = "libggml-cpu-", suffix = ".so";
  // The strict comparison demands at least one character between prefix and suffix, so
  // "libggml-cpu-.so" is refused.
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
    // The tab keeps "model" apart from "model name"; without it the name line would match two keys
    // and be added twice.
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
  // Symbolic links are resolved before the directories are compared, so a link beside the program
  // that leads elsewhere is refused.
  const fs::path file = fs::weakly_canonical(fs::path(named), ec);
  if (ec || file.parent_path() != beside || !is_variant_name(file.filename().string()) ||
      !fs::is_regular_file(file, ec))
    return std::nullopt;
  return file.string();
}

std::string off_dir_beside(const fs::path& file) {
  return (file.parent_path() / CPU_VARIANTS_OFF_DIR).string();
}

// The engine's x86 variants, best first by the instruction sets each needs.
constexpr const char* RANKED[] = {"sapphirerapids", "zen4",     "cooperlake", "icelake", "cascadelake",
                                  "cannonlake",     "skylakex", "alderlake",  "haswell", "piledriver",
                                  "ivybridge",      "sandybridge", "sse42",   "x64"};

// A file of the engine that a lone variant needs beside it: the program and
// every library that is not a CPU variant.
bool engine_file(const std::string& name, const std::string& exe_name) {
  // ".so" may stand anywhere in the name, so versioned libraries such as "libx.so.1" count as
  // well.
  return name == exe_name || (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos &&
                              !is_variant_name(name));
}

// `from` at `to`: the same file (a hard link, else a copy), or the same
// symbolic link.
bool place_like(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Tested first so that a link stays a link: a relative one to a neighbouring library then
  // resolves inside the new directory.
  if (fs::is_symlink(from, ec)) {
    fs::copy_symlink(from, to, ec);
    return !ec;
  }
  fs::create_hard_link(from, to, ec);
  if (!ec) return true;
  return fs::copy_file(from, to, ec) && !ec;
}

}  // namespace

std::vector<std::string> cpu_variants_best_first(const std::string& exe) {
  std::error_code ec;
  const fs::path beside = fs::weakly_canonical(fs::path(exe), ec).parent_path();
  if (ec) return {};
  std::vector<std::string> names;
  for (const std::string& name : platform::directory_entries(beside.string()))
    if (is_variant_name(name) && fs::is_regular_file(beside / name, ec)) names.push_back(name);
  auto rank = [](const std::string& name) {
    // 12 is the length of the prefix and 15 that of prefix and suffix together:
    // "libggml-cpu-haswell.so" has 22 characters, so the 7 from position 12 are "haswell".
    const std::string bare = name.substr(12, name.size() - 15);  // libggml-cpu-NAME.so
    const auto at = std::find(std::begin(RANKED), std::end(RANKED), bare);
    // A name missing from the table gets -1 and sorts ahead of the ranked ones; several such names
    // are ordered alphabetically.
    return at == std::end(RANKED) ? -1 : static_cast<int>(at - std::begin(RANKED));
  };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
  });
  std::vector<std::string> out;
  for (const std::string& name : names) out.push_back((beside / name).string());
  return out;
}

// Builds a scratch directory with the engine's files but no variant, then adds one variant at a
// time, runs the program there and reports those under which it ended by a fault signal. An empty
// result can also mean that the probe could not be set up. `timeout_s` holds for each variant, not
// for the whole run.
std::vector<dying_variant> cpu_variants_dying_alone(const std::string& exe, double timeout_s) {
  const std::vector<std::string> variants = cpu_variants_best_first(exe);
  if (variants.empty()) return {};
  std::error_code ec;
  const fs::path program = fs::weakly_canonical(fs::path(exe), ec);
  if (ec) return {};
  const fs::path beside = program.parent_path();
  // The process id keeps probes of two running processes apart; the removal below clears what an
  // earlier process with the same id left behind.
  const fs::path scratch = beside / (".variant-probe." + std::to_string(platform::own_process_id()));
  fs::remove_all(scratch, ec);
  if (!fs::create_directory(scratch, ec) || ec) return {};
  std::vector<dying_variant> out;
  // One file that cannot be placed makes this false for good and skips every probe, since a
  // failure in an incomplete directory would say nothing about a variant.
  bool laid = true;
  for (const std::string& name : platform::directory_entries(beside.string()))
    if (engine_file(name, program.filename().string()))
      laid = place_like(beside / name, scratch / name) && laid;
  const std::string alone_exe = (scratch / program.filename()).string();
  for (std::size_t i = 0; laid && i < variants.size(); ++i) {
    const fs::path variant(variants[i]);
    const fs::path lone = scratch / variant.filename();
    if (!place_like(variant, lone)) continue;
    // The engine looks for variants beside itself and in its working
    // directory: both are the scratch directory.
    platform::status failure;
    if (const std::optional<platform::child_process> child =
            platform::start_process({alone_exe, "--list-devices"}, scratch.string(), "", &failure)) {
      std::optional<int> status = platform::wait_process(*child, timeout_s);
      // A run that outlasts the time is killed and waited for again, up to 5 s, to collect the
      // child; it is not reported as dying.
      if (!status) {
        platform::kill_process(*child);
        platform::wait_process(*child, 5);
      } else if (platform::fault_signal_of(*status)) {
        out.push_back({variants[i], *status});
      }
    }
    // Has to go before the next round, or the engine would find two variants and a crash could not
    // be laid to one.
    fs::remove(lone, ec);
  }
  fs::remove_all(scratch, ec);
  return out;
}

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

// A file that cannot be looked up gives 0, the same as an empty one.
std::uintmax_t file_size_now(const std::string& path) {
  const std::optional<platform::file_facts> facts = platform::facts_of(path);
  return facts ? facts->size : 0;
}

std::optional<std::string> mapped_cpu_variant(int pid, const std::string& exe) {
  if (pid <= 0) return std::nullopt;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    // The path is the last field of a map line and the fields before it hold no slash, so it runs
    // from the first "/" to the end of the line.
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
  // A log shorter than the cap ends the read early; cutting to the count read drops the zero bytes
  // that filled the rest.
  part.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  // The last mark within the part read decides, when the launch wrote several.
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
  // Written before the move: if the note fails, the variant stays where it is, and none is set
  // aside without a note to judge it by.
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
  // A note that cannot be read counts as another machine. The kernel release is part of the
  // comparison, so a kernel update on the same machine also brings the variants back.
  if (note.result.ok() && note.bytes == this_machine()) return;
  for (const std::string& name : names) {
    if (!is_variant_name(name)) continue;
    const std::string back = (beside / name).string();
    // A file already standing beside the program under that name is kept, and the one set aside
    // stays in its directory.
    if (!platform::path_exists(back)) platform::rename_path((fs::path(off) / name).string(), back);
  }
}

}  // namespace scriv::inference
