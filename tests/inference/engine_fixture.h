// Test fixtures for the engine manager: a temporary machine (SystemRoot,
// PATH with fake tools, a product directory with the service in
// engine/scrivd), crafted PE driver files, fake `nvidia-smi` and `wmic`
// scripts that log their calls, and sparse files for size rules.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace scriv::testing {

namespace fs = std::filesystem;

// What a fake tool prints and exits with for one exact argument list.
struct tool_answer {
  std::string out;
  int rc = 0;
};

class engine_machine {
 public:
  engine_machine();
  ~engine_machine();

  fs::path root() const { return tmp_.path(); }
  fs::path windows() const { return tmp_.path() / "win"; }
  fs::path product() const { return tmp_.path() / "product"; }
  fs::path service_dir() const { return product() / "engine" / "scrivd"; }
  // An engine directory under the product's engine directory, created.
  fs::path engine_dir(const std::string& name = "YanlanAPI_cpu") const;

  // A fake tool on PATH (or at `at`), answering by its joined argument list
  // ("" for no arguments); other argument lists exit with code 9.
  void fake_tool(const std::string& name, const std::map<std::string, tool_answer>& answers,
                 std::optional<fs::path> at = std::nullopt) const;
  // How many times a fake tool (by file name) was run.
  int calls(const std::string& name) const;

  // A Linux NVIDIA driver under SystemRoot: libcuda.so.1 in the standard
  // library folder (exporting `names`), and the kernel module's version file
  // naming `driver` ("" for none).
  void make_linux_driver(const std::vector<std::string>& names = {"cuInit", "cuMemAddressReserve"},
                         const std::string& driver = "550.54.14") const;
  fs::path linux_library_dir() const;

  // A usable NVIDIA machine: driver export, CUDA 12.4, a 12 GiB card with
  // compute capability 8.6, and the CUDA runtime files in `dir`.
  void make_gpu_machine(const fs::path& dir, const std::string& vram_mib = "12288 MiB",
                        const std::string& cap = "8.6") const;

  void set_env(const char* name, const std::optional<std::string>& value);

 private:
  temp_dir tmp_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A PE image whose export name table lists `names`.
struct pe_options {
  bool pe32plus = true;
  unsigned magic = 0;                  // overrides the optional header's Magic when not 0
  std::uint32_t number_of_names = 0;   // 0: names.size()
  bool first_pointer_outside = false;  // the first name pointer's RVA lies in no section
};
std::string make_pe(const std::vector<std::string>& names, const pe_options& opt = {});

// A 64-bit little-endian ELF shared library whose dynamic symbol table
// defines `names` (and, undefined, `undefined`), for the machine type
// `machine` (0: this machine's).
std::string make_elf(const std::vector<std::string>& names, unsigned machine = 0,
                     const std::vector<std::string>& undefined = {});
// An ld.so cache (the current format) that lists each (name, path) pair.
std::string make_ld_cache(const std::vector<std::pair<std::string, std::string>>& entries);

void write_bytes(const fs::path& p, const std::string& bytes);
// A file of `size` bytes that begins with `head` (sparse beyond it).
void sparse_file(const fs::path& p, std::uint64_t size, const std::string& head = "GGUF");

// Lines of the captured standard output that contain `needle`.
std::vector<std::string> lines_with(const std::string& output, const std::string& needle);

}  // namespace scriv::testing
