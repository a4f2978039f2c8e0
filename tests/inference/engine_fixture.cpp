/*
 * Sets up a pretend machine for engine tests out of environment variables, shell scripts that
 * stand in for tools, and small binary files. The constructor points PATH and SystemRoot into the
 * fixture's directories and resets the engine manager's state; the destructor resets that state
 * again and puts back each variable changed through set_env. The machine builders write drivers
 * and tools into those directories, with contents from make_pe and make_elf, which lay out their
 * fields through put_le.
 */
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

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens it again, so a'b becomes 'a'\''b'. An empty string
// gives '', which still works as a case pattern.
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

// Stores the low `width` bytes of `v`, lowest first, and grows `d` with zeros when it is too
// short: 0x1000 in 4 bytes is 00 10 00 00. `width` must not exceed 8, the size of `v`.
void put_le(std::string& d, std::size_t pos, std::uint64_t v, int width) {
  if (d.size() < pos + width) d.resize(pos + width, '\0');
  for (int i = 0; i < width; ++i) d[pos + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

engine_machine::engine_machine() {
  fs::create_directories(root() / "bin");
  fs::create_directories(windows() / "System32");
  fs::create_directories(service_dir());
  // The fixture's bin comes first, so a fake tool hides a system tool of the same name.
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

// Only the first change of a name saves the old value. Saving on later calls would make the
// destructor restore a value set by the test. A variable that did not exist is saved as nullopt
// and unset again at the end.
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

// The script logs its arguments as one line, then compares them, joined by spaces, with each
// quoted pattern as a whole; other arguments exit with 9 and print nothing. The log lies in root()
// under the file's own name even when `at` puts the tool elsewhere, because calls() looks there.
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
  // This replaces the whole mode with 0750; without the execute bits the script could not be
  // started.
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A tool that was never run has no log, which reads as 0. The log is only appended to, so the
// count covers all runs so far.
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

fs::path engine_machine::linux_library_dir() const {
#if defined(__aarch64__)
  return windows() / "usr" / "lib" / "aarch64-linux-gnu";
#else
  return windows() / "usr" / "lib" / "x86_64-linux-gnu";
#endif
}

// With an empty `driver` the library is written but no version file, so the driver's version
// cannot be read from there.
void engine_machine::make_linux_driver(const std::vector<std::string>& names,
                                       const std::string& driver) const {
  write_bytes(linux_library_dir() / "libcuda.so.1", make_elf(names));
  if (!driver.empty())
    write_bytes(windows() / "proc" / "driver" / "nvidia" / "version",
                "NVRM version: NVIDIA UNIX x86_64 Kernel Module  " + driver +
                    "  Release Build  (dvs-builder@U16-I3-B03-4-3)  Thu Feb 22 01:44:30 UTC 2024\n"
                    "GCC version:  gcc version 12.2.0 (Debian 12.2.0-14)\n");
}

// A `machine` of 0 means the architecture the tests are built for. `names` become defined symbols
// and `undefined` become imports. There are no program headers, so the result can be parsed but
// not loaded.
std::string make_elf(const std::vector<std::string>& names, unsigned machine,
                     const std::vector<std::string>& undefined) {
#if defined(__aarch64__)
  const unsigned own_machine = 183;  // EM_AARCH64
#else
  const unsigned own_machine = 62;  // EM_X86_64
#endif
  // Layout: ELF header, .dynstr, .dynsym, then three section headers
  // (null, .dynstr, .dynsym).
  std::string strtab(1, '\0');
  std::string symtab(24, '\0');  // symbol 0 is the null symbol
  auto add = [&](const std::string& name, bool defined) {
    std::string sym(24, '\0');
    // The offset is taken before the name is appended. Offset 0 is the empty name, so "cuInit"
    // gets 1 and the name after it 1 + 6 + 1 = 8.
    put_le(sym, 0, strtab.size(), 4);
    sym[4] = static_cast<char>((1 << 4) | 2);  // STB_GLOBAL, STT_FUNC
    put_le(sym, 6, defined ? 12 : 0, 2);       // some section, or SHN_UNDEF
    put_le(sym, 8, defined ? 0x1000 : 0, 8);
    strtab += name;
    strtab += '\0';
    symtab += sym;
  };
  for (const auto& n : names) add(n, true);
  for (const auto& n : undefined) add(n, false);
  std::string d(64, '\0');
  // The literal is split because E is a hex digit and would be read as part of \x7f.
  d.replace(0, 4, "\x7f" "ELF");
  d[4] = 2;  // ELFCLASS64
  d[5] = 1;  // little endian
  d[6] = 1;
  put_le(d, 16, 3, 2);  // ET_DYN
  put_le(d, 18, machine ? machine : own_machine, 2);
  put_le(d, 20, 1, 4);
  const std::size_t str_off = d.size();
  d += strtab;
  while (d.size() % 8) d += '\0';
  const std::size_t sym_off = d.size();
  d += symtab;
  const std::size_t sh_off = d.size();
  put_le(d, 0x28, sh_off, 8);
  put_le(d, 0x34, 64, 2);  // e_ehsize
  put_le(d, 0x3A, 64, 2);  // e_shentsize
  put_le(d, 0x3C, 3, 2);   // e_shnum
  std::string sh(3 * 64, '\0');
  put_le(sh, 64 + 4, 3, 4);  // SHT_STRTAB
  put_le(sh, 64 + 0x18, str_off, 8);
  put_le(sh, 64 + 0x20, strtab.size(), 8);
  put_le(sh, 128 + 4, 11, 4);  // SHT_DYNSYM
  put_le(sh, 128 + 0x18, sym_off, 8);
  put_le(sh, 128 + 0x20, symtab.size(), 8);
  put_le(sh, 128 + 0x28, 1, 4);  // its strings: section 1
  put_le(sh, 128 + 0x38, 24, 8);
  return d + sh;
}

// String offsets count from the start of the file. With one entry the strings begin at 48 + 24 =
// 72, so "libcuda.so.1" is at 72 and its path at 72 + 13 = 85.
std::string make_ld_cache(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string head = std::string("glibc-ld.so.cache") + "1.1";
  head.resize(48, '\0');
  put_le(head, 20, entries.size(), 4);
  const std::size_t strings_at = 48 + 24 * entries.size();
  std::string table, strings;
  for (const auto& [name, path] : entries) {
    std::string e(24, '\0');
    put_le(e, 0, 0x0303, 4);  // libc6, x86-64
    put_le(e, 4, strings_at + strings.size(), 4);
    strings += name;
    strings += '\0';
    put_le(e, 8, strings_at + strings.size(), 4);
    strings += path;
    strings += '\0';
    table += e;
  }
  put_le(head, 24, strings.size(), 4);
  return head + table + strings;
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
  // `magic` changes only this field; the offsets below still follow `pe32plus`, so the two can be
  // made to disagree.
  put_le(d, o, opt.magic ? opt.magic : (opt.pe32plus ? 0x20B : 0x10B), 2);
  // The section is loaded at 0x1000 but stored at 0x400, so an address of 0x1030 is found at file
  // offset 0x430.
  const std::uint32_t va = 0x1000, raw = 0x400;
  put_le(d, o + (opt.pe32plus ? 112 : 96), va, 4);  // export directory at the section's start
  // The section's contents: export directory, name pointers, names.
  std::string sec(40, '\0');
  // The claimed count may differ from the names given. Surplus pointers repeat the last name's
  // address, or are 0 when there are no names.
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

// The file is extended with zeros after `head`, which file systems with holes store in little
// space. A `size` below the head's length cuts the head.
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
