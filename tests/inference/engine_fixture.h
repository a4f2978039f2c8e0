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

void write_bytes(const fs::path& p, const std::string& bytes);
// A file of `size` bytes that begins with `head` (sparse beyond it).
void sparse_file(const fs::path& p, std::uint64_t size, const std::string& head = "GGUF");

// Lines of the captured standard output that contain `needle`.
std::vector<std::string> lines_with(const std::string& output, const std::string& needle);

}  // namespace scriv::testing
