#include "engine_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "inference/testing.h"

namespace scriv::testing {

namespace {

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

void put_le(std::string& d, std::size_t pos, std::uint64_t v, int width) {
  if (d.size() < pos + width) d.resize(pos + width, '\0');
  for (int i = 0; i < width; ++i) d[pos + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

engine_machine::engine_machine() {
  fs::create_directories(root() / "bin");
  fs::create_directories(windows() / "System32");
  fs::create_directories(service_dir());
  set_env("PATH", (root() / "bin").string() + ":/usr/bin:/bin");
  set_env("SystemRoot", windows().string());
  for (const char* name :
       {"YANLAN_FORCE_CPU", "YANLAN_ALLOW_CUDA11", "YANLAN_DRIVE_ROOTS", "YANLAN_ENCRYPT_PASSWORD",
        "ENGINE_DOUBLE_SCENARIO", "ENGINE_DOUBLE_RECORD", "ENGINE_DOUBLE_SCENARIO_FILE"})
    set_env(name, std::nullopt);
  // No wmic by default: the core count then comes from the system.
  scriv::inference::reset_engine_manager_state_for_testing(service_dir().string());
}

engine_machine::~engine_machine() {
  scriv::inference::reset_engine_manager_state_for_testing(std::nullopt);
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void engine_machine::set_env(const char* name, const std::optional<std::string>& value) {
  if (!saved_.count(name)) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

fs::path engine_machine::engine_dir(const std::string& name) const {
  fs::path d = product() / "engine" / name;
  fs::create_directories(d);
  return d;
}

void engine_machine::fake_tool(const std::string& name,
                               const std::map<std::string, tool_answer>& answers,
                               std::optional<fs::path> at) const {
  fs::path file = at ? *at : root() / "bin" / name;
  fs::create_directories(file.parent_path());
  std::string log = (root() / (file.filename().string() + ".calls")).string();
  std::ostringstream sh;
  sh << "#!/bin/sh\necho \"$*\" >> " << sh_quote(log) << "\ncase \"$*\" in\n";
  for (const auto& [args, answer] : answers)
    sh << "  " << sh_quote(args) << ") printf '%s' " << sh_quote(answer.out) << "; exit "
       << answer.rc << ";;\n";
  sh << "  *) exit 9;;\nesac\n";
  write_bytes(file, sh.str());
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

int engine_machine::calls(const std::string& name) const {
  std::ifstream in(root() / (name + ".calls"));
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void engine_machine::make_gpu_machine(const fs::path& dir, const std::string& vram_mib,
                                      const std::string& cap) const {
  write_bytes(windows() / "System32" / "nvcuda.dll", make_pe({"cuInit", "cuMemAddressReserve"}));
  fake_tool("nvidia-smi",
            {
                {"", {"| NVIDIA-SMI 550.54  Driver Version: 550.54  CUDA Version: 12.4 |\n", 0}},
                {"--query-gpu=name --format=csv,noheader", {"NVIDIA GeForce RTX 3060\n", 0}},
                {"--query-gpu=name,memory.total --format=csv,noheader",
                 {"NVIDIA GeForce RTX 3060, " + vram_mib + "\n", 0}},
                {"--query-gpu=memory.total --format=csv,noheader", {vram_mib + "\n", 0}},
                {"--query-gpu=compute_cap --format=csv,noheader", {cap + "\n", 0}},
            });
  write_bytes(dir / "ggml-cuda.dll", "runtime");
  write_bytes(dir / "cudart64_12.dll", "runtime");
}

std::string make_pe(const std::vector<std::string>& names, const pe_options& opt) {
  std::string d(0x400, '\0');
  d[0] = 'M';
  d[1] = 'Z';
  const std::size_t pe = 0x80;
  put_le(d, 60, pe, 4);
  d.replace(pe, 4, std::string("PE\0\0", 4));
  put_le(d, pe + 6, 1, 2);  // one section
  const std::size_t o = pe + 24;
  put_le(d, o, opt.magic ? opt.magic : (opt.pe32plus ? 0x20B : 0x10B), 2);
  const std::uint32_t va = 0x1000, raw = 0x400;
  put_le(d, o + (opt.pe32plus ? 112 : 96), va, 4);  // export directory at the section's start
  // The section's contents: export directory, name pointers, names.
  std::string sec(40, '\0');
  std::uint32_t n =
      opt.number_of_names ? opt.number_of_names : static_cast<std::uint32_t>(names.size());
  put_le(sec, 24, n, 4);
  const std::uint32_t table = 40;
  put_le(sec, 32, va + table, 4);
  std::size_t names_at = table + 4 * std::max<std::size_t>(n, names.size());
  sec.resize(names_at, '\0');
  std::string blob;
  std::vector<std::uint32_t> rvas;
  for (const auto& name : names) {
    rvas.push_back(static_cast<std::uint32_t>(va + names_at + blob.size()));
    blob += name;
    blob += '\0';
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t rva = i < rvas.size() ? rvas[i] : rvas.empty() ? 0 : rvas.back();
    if (i == 0 && opt.first_pointer_outside) rva = 0x900000;
    put_le(sec, table + 4 * i, rva, 4);
  }
  sec += blob;
  const std::size_t h = o + (opt.pe32plus ? 240 : 224);
  put_le(d, h + 12, va, 4);
  put_le(d, h + 16, sec.size(), 4);
  put_le(d, h + 20, raw, 4);
  d.resize(raw, '\0');
  return d + sec;
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}

void sparse_file(const fs::path& p, std::uint64_t size, const std::string& head) {
  write_bytes(p, head);
  fs::resize_file(p, size);
}

std::vector<std::string> lines_with(const std::string& output, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace scriv::testing
