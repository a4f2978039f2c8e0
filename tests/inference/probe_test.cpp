// The hardware probes, the engine directory, the model container, the sizing
// rules, the weak-GPU rule and the service-side probes, on a fake machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "container_writer.h"
#include "engine_fixture.h"
#include "inference/cuda_probe.h"
#include "inference/engine_dir.h"
#include "inference/model_container.h"
#include "inference/sizing.h"
#include "inference/testing.h"
#include "inference/yanlan_client.h"
#include "platform/process.h"
#include "text/utf8.h"

namespace scriv::testing {
namespace {

using namespace scriv::inference;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// GoogleTest builds a new fixture for each test, so every test starts with its own fake machine
// and nothing written under m carries over. What the probes keep in process-wide state is separate
// from m, and tests that change the machine midway call reset() before they expect a new verdict.
class InferenceProbes : public ::testing::Test {
 protected:
  engine_machine m;
  fs::path sys32() { return m.windows() / "System32"; }
  // Needed between scenarios because the probes keep their verdicts: without it the next scenario
  // would read the earlier answer. It takes the service directory of the same fake machine, so
  // later discovery starts from there.
  void reset() { reset_engine_manager_state_for_testing(m.service_dir().string()); }
  // The engine directory of a machine whose GPU is usable.
  fs::path gpu_engine() {
    // The executable is what makes discovery settle on this directory, since a candidate holding
    // one beats candidates holding nothing. There is no model file, so tests built on this
    // exercise the GPU decision and not model handling.
    fs::path dir = m.engine_dir("YanlanAPI");
    m.make_gpu_machine(dir);
    write_bytes(dir / "YanlanAPI.exe", "x");
    return dir;
  }
};

// ---- export-table scan ----

TEST_F(InferenceProbes, ExportScanReadsPe32AndPe32plusLayouts) {
  struct row {
    const char* what;
    std::vector<std::string> names;
    pe_options opt;
    bool expected;
  };
  // The 0x999 row keeps the PE32 layout under an unknown Magic, so the scan must fall back to PE32
  // offsets instead of giving up. The _v2 and lower-case rows demand a whole-name, case-sensitive
  // match. In the last row a bad first name pointer may cost that one name, not the rest of the
  // table.
  const row rows[] = {
      {"PE32+", {"cuInit", "cuMemAddressReserve"}, {}, true},
      {"PE32", {"cuMemAddressReserve"}, {.pe32plus = false}, true},
      {"other magic read as PE32",
       {"cuMemAddressReserve"},
       {.pe32plus = false, .magic = 0x999},
       true},
      {"longer name", {"cuMemAddressReserve_v2"}, {}, false},
      {"other case", {"cumemaddressreserve"}, {}, false},
      {"pointer outside every section is skipped",
       {"x", "cuMemAddressReserve"},
       {.first_pointer_outside = true},
       true},
  };
  for (const row& r : rows) {
    // Each row overwrites the same file with no reset in between, so the scan has to read the file
    // on every call. A remembered result would fail at the fourth row, where the answer turns from
    // true to false.
    write_bytes(sys32() / "nvcuda.dll", make_pe(r.names, r.opt));
    EXPECT_EQ(_scan_nvcuda_symbol(), r.expected) << r.what;
  }
}

TEST_F(InferenceProbes, ExportScanWalksCandidatesInOrder) {
  // 63 bytes are passed over; the match under SysWOW64 then counts.
  write_bytes(sys32() / "nvcuda.dll", "MZ" + std::string(61, '\0'));
  // The first candidate is 2 + 61 = 63 bytes, one short of the 64-byte DOS header whose last four
  // bytes hold e_lfanew. Such a stub counts as no candidate at all, so the search moves on to this
  // file.
  write_bytes(m.windows() / "SysWOW64" / "nvcuda.dll", make_pe({"cuMemAddressReserve"}));
  EXPECT_TRUE(_scan_nvcuda_symbol());
  // The walk stops after 400000 names and goes on with the next candidate.
  std::vector<std::string> many(450001, "cuOther");
  // Index 450000 lies past the 400000-name limit, so the symbol is present but must not be seen.
  // The header claims 500000 names, more than the 450001 the table holds, which the limit also
  // keeps from being walked.
  many[450000] = "cuMemAddressReserve";
  write_bytes(sys32() / "nvcuda.dll", make_pe(many, {.number_of_names = 500000}));
  // With no match here either, the result shows that the symbol past the limit was not counted.
  // Swapping in a match below then shows that reaching the limit ends the walk of one file, not
  // the whole search.
  write_bytes(m.windows() / "SysWOW64" / "nvcuda.dll", make_pe({"cuInit"}));
  EXPECT_FALSE(_scan_nvcuda_symbol());
  write_bytes(m.windows() / "SysWOW64" / "nvcuda.dll", make_pe({"cuMemAddressReserve"}));
  EXPECT_TRUE(_scan_nvcuda_symbol());
}

// Unlike a file too short to be a header, a candidate that exists but fails while being read ends
// the search with false. The good library in SysWOW64 stays in place throughout, so each false
// here means that the second candidate was not consulted.
TEST_F(InferenceProbes, ExportScanStopsAtAnUnreadableOrTruncatedFile) {
  write_bytes(m.windows() / "SysWOW64" / "nvcuda.dll", make_pe({"cuMemAddressReserve"}));
  // A directory under the library's name passes an existence test but cannot be read as a file.
  fs::create_directories(sys32() / "nvcuda.dll");  // exists, cannot be read
  EXPECT_FALSE(_scan_nvcuda_symbol());
  fs::remove(sys32() / "nvcuda.dll");
  // The PE signature ends exactly at e_lfanew + 24: the Magic lies beyond.
  std::string cut = make_pe({"cuMemAddressReserve"}).substr(0, 0x80 + 24);
  // The file is 128 + 24 = 152 bytes long. Four signature bytes and the 20-byte COFF header fill
  // those 24, so the first read of the optional header runs past the end.
  write_bytes(sys32() / "nvcuda.dll", cut);
  EXPECT_FALSE(_scan_nvcuda_symbol());
  fs::remove(sys32() / "nvcuda.dll");
  // The same SysWOW64 file is accepted as soon as the broken candidate is gone, which proves that
  // it was valid during the failures above.
  EXPECT_TRUE(_scan_nvcuda_symbol());
}

// ---- CUDA usable verdict ----

TEST_F(InferenceProbes, CudaVerdictsFromTheDriverSummary) {
  // driver_query matters where the summary has no readable CUDA version, and reason is compared
  // for negative verdicts alone.
  struct row {
    std::string summary;
    std::string driver_query;
    bool expected;
    std::string reason;
  };
  // Both header wordings are accepted and 12.0 itself passes. Without a header the driver version
  // decides: 525.60 is new enough, 470.82 is not, and its reason speaks of the unreadable header
  // instead of a CUDA version.
  const row rows[] = {
      {"CUDA Version: 12.0", "", true, ""},
      {"CUDA UMD Version: 13.4", "", true, ""},
      {"CUDA Version: 11.8", "", false, "驱动仅支持 CUDA 11.8（需 >=12.0）"},
      {"no header", "576.52", true, ""},
      {"no header", "525.60", true, ""},
      {"no header", "470.82", false, "nvidia-smi 输出无法解析出 CUDA 版本（两代头部格式均失配）"},
  };
  for (const row& r : rows) {
    // Definite verdicts are kept, so without this each later row would get the first row's answer.
    reset();
    write_bytes(sys32() / "nvcuda.dll", make_pe({"cuMemAddressReserve"}));
    m.fake_tool("nvidia-smi",
                {{"", {r.summary, 0}},
                 {"--query-gpu=driver_version --format=csv,noheader", {r.driver_query, 0}}});
    CaptureStdout();
    bool first = _nvcuda_supports_vmm();
    std::string reason = _nvcuda_fail_reason_text();
    // Counted between the two calls, so an equal count afterwards means that the second verdict
    // ran no tool.
    int runs = m.calls("nvidia-smi");
    bool second = _nvcuda_supports_vmm();
    int runs_after = m.calls("nvidia-smi");
    std::string out = GetCapturedStdout();
    EXPECT_EQ(first, r.expected) << r.summary << " " << r.driver_query;
    EXPECT_EQ(second, r.expected);
    if (!r.expected) {
      EXPECT_EQ(reason, r.reason);
    }
    EXPECT_EQ(runs_after, runs) << "a definite verdict is kept";
    // The output is captured across both calls, so a count of one also shows that the message is
    // not repeated. The 470.82 row is negative too but must not print this line, as no CUDA
    // version was read there.
    bool old_driver = r.summary == "CUDA Version: 11.8";
    EXPECT_EQ(
        lines_with(out, "[YanlanAPI] 驱动仅支持 CUDA 11.8（需 >=12.0），改用 CPU 推理").size(),
        old_driver ? 1u : 0u);
  }
}

TEST_F(InferenceProbes, EnvironmentOverrides) {
  write_bytes(sys32() / "nvcuda.dll", make_pe({"cuMemAddressReserve"}));
  m.fake_tool("nvidia-smi", {{"", {"CUDA Version: 11.8", 0}}});
  // Only the exact text 1 switches the override on; padded or word forms count as unset. The 11.8
  // driver would fail by itself, so YANLAN_ALLOW_CUDA11 is set as well, and a true verdict then
  // means that the force value was ignored.
  for (const char* no_effect : {"true", "yes", "01", " 1", "1 "}) {
    reset();
    m.set_env("YANLAN_FORCE_CPU", no_effect);
    m.set_env("YANLAN_ALLOW_CUDA11", "1");
    EXPECT_TRUE(_nvcuda_supports_vmm()) << "'" << no_effect << "'";
  }
  reset();
  m.set_env("YANLAN_FORCE_CPU", "1");  // wins over YANLAN_ALLOW_CUDA11
  EXPECT_FALSE(_nvcuda_supports_vmm());
  EXPECT_EQ(_nvcuda_fail_reason_text(), "环境变量 YANLAN_FORCE_CPU=1 强制走 CPU");
  // Without the driver library the export test decides first.
  reset();
  // YANLAN_FORCE_CPU is still 1 at this point. The reason names the missing driver all the same,
  // which fixes the order: export test first, then the environment.
  fs::remove(sys32() / "nvcuda.dll");
  EXPECT_FALSE(_nvcuda_supports_vmm());
  EXPECT_EQ(_nvcuda_fail_reason_text(), "系统未安装 NVIDIA 驱动（libcuda.so.1 与 /proc/driver/nvidia/version 均不存在）");
  // YANLAN_ALLOW_CUDA11 skips the driver check but not the export test.
  reset();
  // Cleared so that YANLAN_ALLOW_CUDA11 is the one override left, and the failure below can come
  // from the export test alone.
  m.set_env("YANLAN_FORCE_CPU", std::nullopt);
  write_bytes(sys32() / "nvcuda.dll", make_pe({"cuInit"}));
  EXPECT_FALSE(_nvcuda_supports_vmm());
  // A find from the back limited to position 0 is a starts-with test; the rest of the message
  // holds a file size and a path.
  EXPECT_EQ(_nvcuda_fail_reason_text().rfind("nvcuda.dll 存在（", 0), 0u);
}

TEST_F(InferenceProbes, MissingOrFailingNvidiaSmi) {
  // The library is fine and no nvidia-smi exists, so the verdict fails at the tool call and not at
  // the export test.
  write_bytes(sys32() / "nvcuda.dll", make_pe({"cuMemAddressReserve"}));
  EXPECT_FALSE(_nvcuda_supports_vmm());
  // The reason carries the error of the last candidate tried, the System32 one. Its text is cut to
  // 60 characters, and the prefix is not counted in that limit.
  std::string smi32 = (sys32() / "nvidia-smi.exe").string();
  EXPECT_EQ(_nvcuda_fail_reason_text(),
            "nvidia-smi 调用异常: " +
                std::string("[Errno 2] No such file or directory: '" + smi32 + "'").substr(0, 60));
  // Nothing was cached: a tool that appears later is asked.
  m.fake_tool("nvidia-smi", {{"", {"", 9}}});
  // The first candidate now answers with nothing and a 9, so the probe has to go on to this second
  // one.
  m.fake_tool("nvidia-smi.exe", {{"", {"CUDA Version: 12.2", 0}}}, sys32() / "nvidia-smi.exe");
  // No reset comes before this call: a failed tool call is not a definite verdict, so the probe
  // must ask again by itself.
  EXPECT_TRUE(_nvcuda_supports_vmm());
  EXPECT_EQ(m.calls("nvidia-smi"), 1);
}

TEST_F(InferenceProbes, ReasonNamesTheDriverFileFound) {
  std::string dll = make_pe({"cuInit"});
  write_bytes(m.windows() / "SysWOW64" / "nvcuda.dll", dll);
  EXPECT_FALSE(_nvcuda_supports_vmm());
  EXPECT_EQ(_nvcuda_fail_reason_text(), "nvcuda.dll 存在（" + std::to_string(dll.size()) +
                                            " 字节）但不含 cuMemAddressReserve：" +
                                            (m.windows() / "SysWOW64" / "nvcuda.dll").string());
}

// Two conditions are checked in order, the CUDA verdict and then a card name from nvidia-smi. The
// cheap file check comes first, so a machine without the driver library starts no process.
TEST_F(InferenceProbes, RealGpuNeedsCudaAndAListedCard) {
  m.fake_tool("nvidia-smi", {{"", {"CUDA Version: 12.4", 0}},
                             {"--query-gpu=name --format=csv,noheader", {" \n ", 0}}});
  EXPECT_FALSE(_has_real_nvidia_gpu());  // no driver export: nvidia-smi is not run
  EXPECT_EQ(m.calls("nvidia-smi"), 0);
  write_bytes(sys32() / "nvcuda.dll", make_pe({"cuMemAddressReserve"}));
  reset();
  EXPECT_FALSE(_has_real_nvidia_gpu());  // only white space listed
  // The first candidate still lists white space, so the name has to come from this second one.
  // There is no reset before the next check, which means that the earlier no was not kept.
  m.fake_tool("nvidia-smi.exe", {{"--query-gpu=name --format=csv,noheader", {"RTX 4090\n", 0}}},
              sys32() / "nvidia-smi.exe");
  EXPECT_TRUE(_has_real_nvidia_gpu());
}

// ---- the Linux driver: libcuda.so.1 and the kernel module's version ----

// The driver library found as the loader finds it, its export table read as
// ELF, and the driver version from /proc/driver/nvidia/version: a machine
// with no nvidia-smi at all still gets its verdict from these two files.
TEST_F(InferenceProbes, LinuxDriverLibraryAndVersionFile) {
  const fs::path lib = m.linux_library_dir() / "libcuda.so.1";
  // The fake Linux root is the SystemRoot folder. The cache entry /opt/nvidia/libcuda.so.1
  // therefore has to resolve to this file beneath it, not to a path on the real machine.
  const fs::path elsewhere = m.windows() / "opt" / "nvidia" / "libcuda.so.1";
  struct row {
    std::string what;
    // Runs after the previous row's folders are deleted, so each arrangement starts from a machine
    // without a driver and writes all that it needs.
    std::function<void()> arrange;
    bool expected;
    std::string reason;  // "" when true; a prefix otherwise
  };
  const row rows[] = {
      {"standard folder, driver 550", [&] { m.make_linux_driver(); }, true, ""},
      {"only the ld.so cache knows where it lies",
       [&] {
         write_bytes(elsewhere, make_elf({"cuMemAddressReserve"}));
         write_bytes(m.windows() / "etc" / "ld.so.cache",
                     make_ld_cache({{"libc.so.6", "/lib/libc.so.6"},
                                    {"libcuda.so.1", "/opt/nvidia/libcuda.so.1"}}));
         // The copy in the standard folder lacks the export, so the row can succeed only through
         // the library that the cache names. Trying the standard folder first and stopping there
         // would give false.
         m.make_linux_driver({"cuInit"}, "580.65.06");  // the cache entry comes first
       },
       true, ""},
      {"export missing", [&] { m.make_linux_driver({"cuInit"}); }, false,
       "libcuda.so.1 存在（"},
      {"only an undefined reference to it",
       [&] {
         m.make_linux_driver({"cuInit"});
         // This replaces the library alone; the version file from the line above stays. The symbol
         // is in the table but merely as something the library itself needs from elsewhere, which
         // must not pass for an export.
         write_bytes(lib, make_elf({"cuInit"}, 0, {"cuMemAddressReserve"}));
       },
       false, "libcuda.so.1 存在（"},
      {"a library for another machine type",
       [&] {
         m.make_linux_driver();
         // The right symbol is exported here, so the machine type is the one thing left that can
         // reject the file.
         write_bytes(lib, make_elf({"cuMemAddressReserve"}, 40 /* EM_ARM */));
       },
       false, "libcuda.so.1 存在（"},
      {"no driver library", [] {}, false, "系统未安装 NVIDIA 驱动（libcuda.so.1 与 /proc/driver/nvidia/version 均不存在）"},
      {"driver 525 is CUDA 12.0", [&] { m.make_linux_driver({"cuMemAddressReserve"}, "525.60.13"); },
       true, ""},
      {"a driver older than the table asks nvidia-smi, missing here",
       [&] { m.make_linux_driver({"cuMemAddressReserve"}, "470.82.01"); }, false, "nvidia-smi 调用异常: "},
  };
  for (const row& r : rows) {
    reset();
    // Leftovers would steer later rows: the ld.so cache of the second row, for one, would keep
    // pointing at a library with the export.
    fs::remove_all(m.windows() / "usr");
    fs::remove_all(m.windows() / "opt");
    fs::remove_all(m.windows() / "etc");
    fs::remove_all(m.windows() / "proc");
    r.arrange();
    EXPECT_EQ(_nvcuda_supports_vmm(), r.expected) << r.what;
    if (!r.expected) {
      EXPECT_EQ(_nvcuda_fail_reason_text().rfind(r.reason, 0), 0u) << r.what << ": " << _nvcuda_fail_reason_text();
    }
    // In the positive rows the two driver files must settle the verdict alone. No nvidia-smi is
    // installed on this machine, so the last row's fallback cannot raise the count either.
    EXPECT_EQ(m.calls("nvidia-smi"), 0) << r.what;
  }
  // The reason names the library found, with its size.
  reset();
  fs::remove_all(m.windows() / "etc");
  m.make_linux_driver({"cuInit"});
  EXPECT_FALSE(_nvcuda_supports_vmm());
  // The size is taken from the file on disk because make_linux_driver builds the library itself,
  // so the test has no copy of its bytes.
  EXPECT_EQ(_nvcuda_fail_reason_text(), "libcuda.so.1 存在（" + std::to_string(fs::file_size(lib)) +
                                            " 字节）但不含 cuMemAddressReserve：" + lib.string());
  // A kernel driver without its library is told apart from no driver.
  reset();
  // The version file stays behind, and it alone turns the reason from no driver installed into a
  // loaded kernel driver without its library.
  fs::remove(lib);
  EXPECT_FALSE(_nvcuda_supports_vmm());
  EXPECT_EQ(_nvcuda_fail_reason_text(),
            "NVIDIA 内核驱动已加载（/proc/driver/nvidia/version），但找不到驱动库 libcuda.so.1");
}

// Without the version file, or for a driver the table does not know, the
// driver check falls back to nvidia-smi as before; the version file, when it
// decides, spares every nvidia-smi run.
TEST_F(InferenceProbes, LinuxDriverVersionFallsBackToNvidiaSmi) {
  m.make_linux_driver({"cuMemAddressReserve"}, "");
  m.fake_tool("nvidia-smi", {{"", {"no header", 0}},
                             {"--query-gpu=driver_version --format=csv,noheader", {"550.54.14\n", 0}}});
  EXPECT_TRUE(_nvcuda_supports_vmm());
  // One run for the summary, which has no header to parse, and one for the driver version, whose
  // 550.54.14 then gives the yes.
  EXPECT_EQ(m.calls("nvidia-smi"), 2);
  reset();
  // The old version from the file does not decide by itself. The probe goes on to the tool's
  // header, and its 11.4 supplies both the verdict and the figure in the reason.
  m.make_linux_driver({"cuMemAddressReserve"}, "470.82.01");
  m.fake_tool("nvidia-smi", {{"", {"| NVIDIA-SMI 470.82.01  Driver Version: 470.82.01  CUDA Version: 11.4 |", 0}}});
  CaptureStdout();
  EXPECT_FALSE(_nvcuda_supports_vmm());
  GetCapturedStdout();
  EXPECT_EQ(_nvcuda_fail_reason_text(), "驱动仅支持 CUDA 11.4（需 >=12.0）");
}

// The loader's search on this very machine: the ld.so cache is read in its
// real format, and what it names for the C library exists.
TEST_F(InferenceProbes, LoaderSearchReadsThisMachinesCache) {
  // Leaves the fake root, so the search runs against the real file system of the host.
  m.set_env("SystemRoot", std::nullopt);
  // Folders from this variable could yield a library that the cache does not list, and the
  // comparison with ldconfig would then fail for no good reason.
  m.set_env("LD_LIBRARY_PATH", std::nullopt);
  if (!fs::exists("/etc/ld.so.cache")) GTEST_SKIP() << "no ld.so cache";
  // ldconfig -p prints the cache with each library's path after an arrow, which gives an
  // independent reading of the same file to compare with.
  auto listed = platform::run_command({"/sbin/ldconfig", "-p"}, 10);
  if (!listed.started) GTEST_SKIP() << "no ldconfig";
  std::vector<std::string> found = library_candidates("libc.so.6");
  ASSERT_FALSE(found.empty());
  // A candidate need not exist, so the comparison uses the first that does, as a loader would end
  // up with.
  auto first_existing = std::find_if(found.begin(), found.end(), [](const std::string& p) { return fs::exists(p); });
  ASSERT_NE(first_existing, found.end());
  EXPECT_NE(listed.output.find("=> " + *first_existing), std::string::npos) << *first_existing;
}

// ---- GPU decision and sizing ----

TEST_F(InferenceProbes, GpuDecision) {
  // The runtime files are swapped in stages. Where one half of a build is present, the message
  // names the other half: ggml-cuda.dll calls for cudart64_12.dll, and libggml-cuda.so for
  // libcudart.so.12. With neither half there, both pairs are named.
  fs::path dir = m.engine_dir("YanlanAPI");
  m.make_gpu_machine(dir);
  write_bytes(dir / "YanlanAPI.exe", "x");
  write_bytes(dir / "Yanlan.lmke", "GGUF");
  reset();
  CaptureStdout();
  EXPECT_TRUE(_detect_gpu());
  EXPECT_TRUE(_detect_gpu());
  EXPECT_EQ(_gpu_layers(), 999);
  // No reset follows, yet the answer must turn to false: the runtime files are looked at on each
  // call, even though the driver verdict is kept.
  fs::remove(dir / "cudart64_12.dll");
  EXPECT_FALSE(_detect_gpu());
  EXPECT_EQ(lines_with(GetCapturedStdout(), " 中未找到 cudart64_12.dll）").size(), 1u)
      << "what is missing is named";
  // Clears the record of lines already printed, so the card line can be counted afresh in the
  // captures below.
  reset_sizing_for_testing();
  CaptureStdout();
  // A Linux CUDA build: its CUDA backend beside the engine and the CUDA
  // runtime beside it or where the loader finds it.
  fs::remove(dir / "ggml-cuda.dll");
  write_bytes(dir / "libggml-cuda.so", "runtime");
  EXPECT_FALSE(_detect_gpu()) << "no libcudart.so.12 anywhere";
  // It named libggml-cuda.so as not found, which was there.
  EXPECT_EQ(lines_with(GetCapturedStdout(), " 中未找到 libcudart.so.12）").size(), 1u);
  CaptureStdout();
  // The runtime may lie in the loader's folder or beside the engine. The test tries one place at a
  // time, removing the first copy before adding the second, so neither can hide a failure of the
  // other.
  write_bytes(m.linux_library_dir() / "libcudart.so.12", "runtime");
  EXPECT_TRUE(_detect_gpu());
  fs::remove(m.linux_library_dir() / "libcudart.so.12");
  write_bytes(dir / "libcudart.so.12", "runtime");
  EXPECT_TRUE(_detect_gpu());
  // libcudart.so.12 is still beside the engine, so the build counts as a Linux one with its
  // backend missing. This new shortfall is printed although no reset came after the earlier
  // message.
  fs::remove(dir / "libggml-cuda.so");
  EXPECT_FALSE(_detect_gpu());
  // The file is empty, so it is the marker's existence that counts and not its content.
  write_bytes(dir / "nogpu.txt", "");
  int runs = m.calls("nvidia-smi");
  EXPECT_FALSE(_detect_gpu());
  EXPECT_EQ(_gpu_layers(), 0);
  EXPECT_EQ(m.calls("nvidia-smi"), runs) << "a marker file answers without any tool";
  std::string out = GetCapturedStdout();
  EXPECT_EQ(
      lines_with(out, "[YanlanAPI] 检测到 NVIDIA GPU: NVIDIA GeForce RTX 3060, 12288 MiB").size(),
      1u);
  EXPECT_EQ(lines_with(out, "[YanlanAPI] CUDA 运行库不完整，使用 CPU 推理（" + dir.string() +
                                " 中未找到 libggml-cuda.so）")
                .size(),
            1u);
  fs::remove(dir / "libcudart.so.12");
  // The marker would otherwise answer before the runtime files are looked at, and no message about
  // them would appear.
  fs::remove(dir / "nogpu.txt");
  reset_sizing_for_testing();
  CaptureStdout();
  EXPECT_FALSE(_detect_gpu());
  EXPECT_EQ(lines_with(GetCapturedStdout(),
                       " 中未找到 libggml-cuda.so 与 libcudart.so.12，或 ggml-cuda.dll 与 cudart64_12.dll）")
                .size(),
            1u)
      << "with neither build in place both are named";
}

// With SystemRoot unset there is no absolute folder to build a path from, so candidates that would
// depend on the working directory are dropped. The bare nvidia-smi remains because it is a command
// name and not a path.
TEST_F(InferenceProbes, OnlyAbsolutePathsAreProgramCandidates) {
  // With SystemRoot unset the second nvidia-smi candidate was the relative
  // "C:\Windows/System32/nvidia-smi.exe", run if the working directory
  // held such a file.
  m.set_env("SystemRoot", std::nullopt);
  auto candidates = nvidia_smi_candidates();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].name, "nvidia-smi");
  // The same for the driver file: a relative "C:\Windows/System32/nvcuda.dll"
  // under the working directory was read and named.
  const fs::path cwd = fs::current_path();
  fs::current_path(m.root());
  // On Linux the backslash is an ordinary character, so this creates a folder literally named
  // C:\Windows under the working directory. The library in it has the export and would be found by
  // a relative lookup.
  write_bytes(m.root() / "C:\\Windows" / "System32" / "nvcuda.dll", make_pe({"cuMemAddressReserve"}));
  reset_cuda_probe_for_testing();
  const std::string reason = _nvcuda_fail_reason();
  // Restored before the check because the working directory belongs to the whole process, and
  // later tests should not run from the fake root.
  fs::current_path(cwd);
  EXPECT_EQ(reason.find("nvcuda.dll"), std::string::npos) << reason;
  m.set_env("SystemRoot", m.windows().string());
  candidates = nvidia_smi_candidates();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[1].name, (sys32() / "nvidia-smi.exe").string());
}

TEST_F(InferenceProbes, GpuDecisionCardLineAndFallbacks) {
  fs::path dir = m.engine_dir("YanlanAPI");
  m.make_gpu_machine(dir);
  write_bytes(dir / "YanlanAPI.exe", "x");
  reset();
  // Ten characters over the 60 that the card line may show. The checks below look for 60 of them
  // in the output and make sure that 61 in a row do not occur.
  std::string long_name(70, 'G');
  m.fake_tool("nvidia-smi", {{"", {"CUDA Version: 12.4", 0}},
                             {"--query-gpu=name --format=csv,noheader", {"card", 0}},
                             {"--query-gpu=name,memory.total --format=csv,noheader", {"  \n", 0}}});
  // The first tool answers this query with white space, so the line must come from here. Of the
  // two cards listed, the first alone is printed.
  m.fake_tool(
      "nvidia-smi.exe",
      {{"--query-gpu=name,memory.total --format=csv,noheader", {long_name + "\nsecond card\n", 0}}},
      sys32() / "nvidia-smi.exe");
  CaptureStdout();
  EXPECT_TRUE(_detect_gpu());
  std::string out = GetCapturedStdout();
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 检测到 NVIDIA GPU: " + long_name.substr(0, 60)).size(),
            1u);
  EXPECT_EQ(out.find("second card"), std::string::npos);
  EXPECT_EQ(out.find(long_name.substr(0, 61)), std::string::npos);

  // Now no candidate names a card. The answer turns to no without a reset, and the explanation
  // appears once over two calls.
  fs::remove(sys32() / "nvidia-smi.exe");
  CaptureStdout();
  EXPECT_FALSE(_detect_gpu());
  EXPECT_FALSE(_detect_gpu());
  out = GetCapturedStdout();
  EXPECT_EQ(lines_with(out, "[YanlanAPI] nvidia-smi 未枚举到可用 NVIDIA GPU，使用 CPU 推理").size(),
            1u);
}

TEST_F(InferenceProbes, CudaUnusableIsPrintedOnce) {
  m.engine_dir("YanlanAPI_cpu");
  // One capture covers both calls, so a count of one shows that the second call stays silent.
  CaptureStdout();
  EXPECT_FALSE(_detect_gpu());
  EXPECT_FALSE(_detect_gpu());
  std::string out = GetCapturedStdout();
  EXPECT_EQ(lines_with(out,
                       "[YanlanAPI] CUDA 不可用，使用 CPU 推理（原因：系统未安装 NVIDIA "
                       "驱动（libcuda.so.1 与 /proc/driver/nvidia/version 均不存在））")
                .size(),
            1u);
}

TEST_F(InferenceProbes, GraphicsMemoryAndGpuSlots) {
  struct row {
    std::optional<std::string> mem;  // no value: no tool
    std::string cap;
    double vram;  // negative: unknown
    int slots;
  };
  // MiB are divided by 1024, so 8192 becomes 8.0. At 12 GB the slots stay at 4 whether the
  // capability is 8.9 or 7.5. When memory is unknown the capability decides, 8.0 giving 2, and
  // when that is unknown too the result is 4. Text such as 1.2.3 counts as unknown memory and not
  // as 1.2.
  const row rows[] = {
      {"8192 MiB", "8.6", 8.0, 2},
      {"3072 MiB", "8.6", 3.0, 1},
      {"6144 MiB", "9.0", 6.0, 2},
      {"12288 MiB", "8.9", 12.0, 4},
      {"12288 MiB", "7.5", 12.0, 4},
      {"", "8.0", -1, 2},
      {"", "", -1, 4},
      {std::nullopt, "", -1, 4},
      {"1.2.3 MiB", "", -1, 4},
  };
  for (const row& r : rows) {
    // The row without a tool would otherwise still find the one from the row before. No reset is
    // needed, as the memory is asked for again on each call.
    fs::remove(m.root() / "bin" / "nvidia-smi");
    if (r.mem)
      m.fake_tool("nvidia-smi", {{"--query-gpu=memory.total --format=csv,noheader", {*r.mem, 0}},
                                 {"--query-gpu=compute_cap --format=csv,noheader", {r.cap, 0}}});
    EXPECT_DOUBLE_EQ(_gpu_vram_gb(), r.vram) << r.mem.value_or("(no tool)");
    EXPECT_EQ(_gpu_parallel_slots(), r.slots) << r.mem.value_or("(no tool)") << " " << r.cap;
  }
  // Enough memory decides without asking the compute capability.
  EXPECT_EQ(gpu_slots_rule(6.0,
                           []() -> std::optional<double> {
                             // The capability is passed as a function so that its tool run can be
                             // put off. With 6.0 GB the rule must return 2 without calling it.
                             ADD_FAILURE() << "compute capability asked";
                             return std::nullopt;
                           }),
            2);
}

TEST(EngineSizingRules, CpuSlotsAndThreads) {
  struct slots_row {
    double total, avail;
    int cores, slots;
  };
  // Any one input can hold the count down: 64 in total with 2 cores gives 1, and 16 with 8 cores
  // gives 4 at 8 available but 1 at 5.5. With 16 in total and 8 available, 4 or 5 cores give 2 and
  // 8 cores give 4.
  const slots_row slots[] = {
      {64, 32, 2, 1},   {16, 5.5, 8, 1}, {16, 10, 8, 4}, {15.8, 10, 6, 2}, {15.8, 10, 4, 2},
      {7.9, 6.5, 6, 1}, {16, 8, 4, 2},   {16, 8, 5, 2},  {16, 8, 8, 4},    {10, 7, 4, 1},
  };
  for (const auto& r : slots)
    EXPECT_EQ(cpu_slots_rule(r.total, r.avail, r.cores), r.slots)
        << r.total << " " << r.avail << " " << r.cores;
  // The thread count is the server's, not a slot's: the physical cores
  // (never above the logical processors) less a quarter of them, at least
  // two, for the rest of the desktop, whatever the slot count; at least one.
  struct threads_row {
    unsigned logical;
    int physical, threads;
  };
  // 16 physical cores keep back 4 and leave 12, while 6 keep back the minimum of 2 and leave 4.
  // With 4 logical and 8 physical the smaller number is used, 4 - 2 = 2. A zero means unknown, so
  // 6 and 0 count as 6 cores and give 4; 2 - 2 is raised to 1.
  const threads_row threads[] = {{16, 8, 6},  {12, 6, 4}, {4, 4, 2},  {2, 1, 1},  {2, 2, 1},
                                 {32, 16, 12}, {8, 8, 6}, {4, 8, 2}, {0, 6, 4},  {0, 0, 1},
                                 {6, 0, 4},    {3, 3, 1}, {64, 32, 24}};
  for (const auto& r : threads)
    EXPECT_EQ(cpu_threads_rule(r.logical, r.physical), r.threads) << r.logical << " " << r.physical;
}

TEST_F(InferenceProbes, PhysicalCoresFromWmicThenTheSystem) {
  // The counts 0 and 65 are out of range and must be skipped, as must the heading; the 6 is
  // accepted despite its padding and the carriage returns.
  m.fake_tool("wmic", {{"cpu get NumberOfCores", {"NumberOfCores  \r\n0\r\n65\r\n  6  \r\n", 0}}});
  EXPECT_EQ(_physical_cores(), 6);
  EXPECT_EQ(_physical_cores(), 6);
  EXPECT_EQ(m.calls("wmic"), 1) << "the count is kept";
  reset();
  // A heading without a number sends the probe to the host's own count. That differs between
  // machines, so the test can ask for no more than one core or more.
  m.fake_tool("wmic", {{"cpu get NumberOfCores", {"NumberOfCores\n", 0}}});
  EXPECT_GE(_physical_cores(), 1);
}

// ---- weak-GPU rule ----

TEST_F(InferenceProbes, WeakGpuRule) {
  struct row {
    std::string vram;
    std::string cores;
    bool auto_marker;
    bool fires;
  };
  // The rule needs known memory below 4 GB together with at least 4 cores. 3072 MiB with 6 cores
  // fires; 2 cores, exactly 4096 MiB or unreadable memory do not. An existing nogpu.auto also
  // stops it, so a user who deletes nogpu.txt does not get it back.
  const row rows[] = {
      {"3072 MiB", "6", false, true},  {"3072 MiB", "2", false, false},
      {"4096 MiB", "6", false, false}, {"", "6", false, false},
      {"3072 MiB", "6", true, false},
  };
  for (const row& r : rows) {
    fs::path dir = m.engine_dir("YanlanAPI");
    // The first row writes both markers into this same directory, and they would decide every
    // later row.
    fs::remove(dir / "nogpu.txt");
    fs::remove(dir / "nogpu.auto");
    m.make_gpu_machine(dir, r.vram);
    m.fake_tool("wmic", {{"cpu get NumberOfCores", {"NumberOfCores\n" + r.cores + "\n", 0}}});
    write_bytes(dir / "YanlanAPI.exe", "x");
    if (r.auto_marker) write_bytes(dir / "nogpu.auto", "auto");
    // The core count is kept for the process, so the new wmic answer would go unread without this.
    reset();
    CaptureStdout();
    _ensure_auto_nogpu();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(fs::exists(dir / "nogpu.txt"), r.fires) << r.vram << " " << r.cores;
    EXPECT_EQ(
        lines_with(out, "[YanlanAPI] 检测到弱显卡+较强CPU，已自动启用CPU推理（nogpu.txt）").size(),
        r.fires ? 1u : 0u);
    if (r.fires) {
      EXPECT_EQ(read_file(dir / "nogpu.txt"),
                "cpu-auto: 弱显卡显存<4G + CPU核心>=4，自动启用CPU推理\r\n");
      EXPECT_EQ(read_file(dir / "nogpu.auto"), "auto");
      // Ties the rule to its effect: the file just written makes the sizing code put no layers on
      // the GPU.
      EXPECT_EQ(_gpu_layers(), 0);
      CaptureStdout();
      _ensure_auto_nogpu();  // a second attempt writes and prints nothing
      EXPECT_EQ(GetCapturedStdout(), "");
    } else if (!r.auto_marker) {
      // Checks the opposite case, in which the rule held back and the GPU must stay in full use.
      // The row with nogpu.auto is left out of this check.
      EXPECT_EQ(_gpu_layers(), 999);
    }
  }
}

// ---- engine directory ----

TEST_F(InferenceProbes, CandidateDirectories) {
  fs::path d = m.root() / "D", c = m.root() / "C";
  // The roots are separated by a colon and keep their order, so D comes before C in both halves of
  // the lists below.
  m.set_env("YANLAN_DRIVE_ROOTS", d.string() + ":" + c.string());
  std::string x = m.product().string();
  // Without a usable GPU the CPU builds lead. Within each build the order is the product's engine
  // folder, the product folder itself, then the drive roots.
  std::vector<std::string> cpu = {x + "/engine/YanlanAPI_cpu",   x + "/YanlanAPI_cpu",
                                  d.string() + "/YanlanAPI_cpu", c.string() + "/YanlanAPI_cpu",
                                  x + "/engine/YanlanAPI",       x + "/YanlanAPI",
                                  d.string() + "/YanlanAPI",     c.string() + "/YanlanAPI"};
  EXPECT_EQ(_resolve_engine_dirs(m.service_dir().string()), cpu);
  write_bytes(sys32() / "nvcuda.dll", make_pe({"cuMemAddressReserve"}));
  m.fake_tool("nvidia-smi", {{"", {"CUDA Version: 12.4", 0}},
                             {"--query-gpu=name --format=csv,noheader", {"RTX", 0}}});
  reset();
  // With a usable GPU the GPU builds come first, then the CPU builds: a GPU
  // machine whose engine was built for the CPU alone still finds it.
  std::vector<std::string> gpu = {x + "/engine/YanlanAPI",       x + "/YanlanAPI",
                                  d.string() + "/YanlanAPI",     c.string() + "/YanlanAPI",
                                  x + "/engine/YanlanAPI_cpu",   x + "/YanlanAPI_cpu",
                                  d.string() + "/YanlanAPI_cpu", c.string() + "/YanlanAPI_cpu"};
  EXPECT_EQ(_resolve_engine_dirs(m.service_dir().string()), gpu);
  {
    // The braces end this reference before reset() below renews the manager's state, and let the
    // name be used again.
    const engine_manager& em = get_engine_manager();
    // The eight directories above and the service directory, which comes last as the final
    // fallback. With no executable anywhere, the first candidate is still reported as the engine
    // directory.
    EXPECT_EQ(em.candidates.size(), 9u);
    EXPECT_EQ(em.candidates.back(), m.service_dir().string());
    EXPECT_EQ(em.yanlan_dir, gpu.front());
    EXPECT_FALSE(em.yanlan_exe);
  }
  // The CPU build that scripts/build-engine places is found, and the log
  // says why the GPU goes unused.
  write_bytes(m.product() / "YanlanAPI_cpu" / "YanlanAPI.exe", "x");
  write_bytes(m.product() / "YanlanAPI_cpu" / "Yanlan.lmke", "GGUF");
  reset();
  CaptureStdout();
  const engine_manager& em = get_engine_manager();
  const std::string out = GetCapturedStdout();
  // This is the sixth candidate. The four GPU directories and the CPU one under engine hold no
  // executable, so the search passes over them.
  EXPECT_EQ(em.yanlan_dir, x + "/YanlanAPI_cpu");
  EXPECT_EQ(lines_with(out, "[YanlanAPI] 有可用的 NVIDIA 显卡，但未找到 GPU 版推理引擎（YanlanAPI），使用 CPU 版 " +
                                x + "/YanlanAPI_cpu")
                .size(),
            1u)
      << out;
  EXPECT_FALSE(_detect_gpu()) << "a CPU build holds no CUDA runtime";
}

TEST_F(InferenceProbes, DiscoveryOutcomes) {
  // The candidates are searched as a, zh, b, c, and files are added in stages without being
  // cleared. Each stage therefore builds on the ones before it.
  fs::path a = m.root() / "a", zh = m.root() / "产品" / "b", b = m.root() / "b", c = m.root() / "c";
  auto cands = [&] {
    return std::vector<std::string>{a.string(), zh.string(), b.string(), c.string()};
  };
  // Nothing anywhere: the first candidate, without executable or model.
  discovery_result r = discover_engine_dir(cands());
  EXPECT_EQ(r.yanlan_dir, a.string());
  EXPECT_FALSE(r.yanlan_exe);
  EXPECT_FALSE(r.yanlan_model);
  // Executables without models: the last one holding an executable.
  write_bytes(a / "YanlanAPI.exe", "x");
  // Directory a has an executable as well, yet b is reported: while no model is found, a later
  // executable replaces an earlier one.
  write_bytes(b / "YanlanAPI.exe", "x");
  r = discover_engine_dir(cands());
  EXPECT_EQ(r.yanlan_dir, b.string());
  EXPECT_EQ(r.yanlan_exe, (b / "YanlanAPI.exe").string());
  EXPECT_FALSE(r.yanlan_model);
  // The first candidate with both wins; Yanlan.enc before Yanlan.lmke.
  write_bytes(b / "Yanlan.lmke", "x");
  write_bytes(b / "Yanlan.enc", "x");
  // Directory c is now as complete as b and must not win. Among complete directories the first
  // counts, the reverse of the rule for executables alone.
  write_bytes(c / "YanlanAPI.exe", "x");
  write_bytes(c / "Yanlan.lmke", "x");
  r = discover_engine_dir(cands());
  EXPECT_EQ(r.yanlan_dir, b.string());
  EXPECT_EQ(r.yanlan_model, (b / "Yanlan.enc").string());
  fs::remove(b / "Yanlan.enc");
  EXPECT_EQ(discover_engine_dir(cands()).yanlan_model, (b / "Yanlan.lmke").string());
  // A directory with a Chinese name (~/下载/…, ~/桌面/…) is searched like any
  // other: a Linux engine reads UTF-8 paths.
  write_bytes(zh / "YanlanAPI.exe", "x");
  // zh comes before b in the list, so it takes over once it is complete, although b still has
  // everything it needs.
  write_bytes(zh / "Yanlan.enc", "x");
  r = discover_engine_dir(cands());
  EXPECT_EQ(r.yanlan_dir, zh.string());
  EXPECT_EQ(r.yanlan_model, (zh / "Yanlan.enc").string());

  EXPECT_TRUE(_is_ascii_path(std::string("/D/YanlanAPI")));
  EXPECT_FALSE(_is_ascii_path(zh.string()));
  EXPECT_FALSE(_is_ascii_path(std::nullopt));
}

// ---- model container ----

class ModelContainer : public InferenceProbes {
 protected:
  // Members are initialised in the order of declaration, after the base class has built m. The two
  // paths below are made from dir, so it has to stay in front of them.
  fs::path dir = m.engine_dir();
  fs::path enc = dir / "Yanlan.enc";
  fs::path copy = dir / "tmp_model.gguf";
  // 4 + 5000 + 4 = 5008 bytes starting with the GGUF magic. The length is far below the 100 MiB
  // that an existing copy must exceed, so a file of this size is recognisable as freshly
  // decrypted.
  const std::string plain = "GGUF" + std::string(5000, 'w') + "tail";

  std::optional<std::string> decrypt(const std::string& pass = TEST_PASSPHRASE) {
    return _decrypt_model(enc.string(), pass);
  }
  std::vector<std::string> dir_entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory iterator gives entries in no fixed order, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A file without the container's magic is used where it lies: decryption returns the given path
// and writes no second copy. A missing file counts as not encrypted instead of raising an error.
TEST_F(ModelContainer, PlainModelsPassUnchanged) {
  write_bytes(enc, plain);
  EXPECT_FALSE(_is_encrypted_model(enc.string()));
  EXPECT_FALSE(_is_encrypted_model((dir / "missing").string()));
  EXPECT_EQ(decrypt(), enc.string());
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(ModelContainer, DecryptsOnceAndReuses) {
  write_container(enc.string(), plain);
  write_bytes(dir / "tmp_model.gguf.partAb12Cd", "left by a killed decryption");
  EXPECT_TRUE(_is_encrypted_model(enc.string()));
  EXPECT_EQ(decrypt(), copy.string());
  EXPECT_EQ(read_file(copy), plain);
  // The leftover part file is gone, and beside the plain copy lies its .source record, which ties
  // the copy to the container it came from.
  EXPECT_EQ(dir_entries(),
            (std::vector<std::string>{"Yanlan.enc", "tmp_model.gguf", "tmp_model.gguf.source"}));
  // The plain copy used to be written 0644, readable by every user.
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Cached in the process while the file exists, whatever its content.
  write_bytes(copy, "changed");
  EXPECT_EQ(decrypt(), copy.string());
  EXPECT_EQ(read_file(copy), "changed");
  // The kept path holds only while the file exists. Once it is deleted the container has to be
  // decrypted again, in the same process and without a reset.
  fs::remove(copy);
  EXPECT_EQ(decrypt(), copy.string());
  EXPECT_EQ(read_file(copy), plain);
}

TEST_F(ModelContainer, ReuseTestOfAnExistingCopy) {
  struct row {
    const char* what;
    std::uint64_t size;
    std::string head;
    bool older;
    bool reused;
  };
  // 100 MiB is 104857600 bytes and the copy must be larger, so one byte more is the smallest size
  // accepted. Each later row breaks a single condition: size, date or magic.
  const row rows[] = {
      {"valid copy", 104857601, "GGUF", false, true},
      {"exactly 100 MiB", 104857600, "GGUF", false, false},
      {"older than the container", 104857601, "GGUF", true, false},
      {"not GGUF", 104857601, "XXXX", false, false},
  };
  write_container(enc.string(), plain);
  for (const row& r : rows) {
    // Within one process the path is reused whatever the file holds, so without this the
    // conditions would not be checked at all.
    reset_model_container_for_testing();
    sparse_file(copy, r.size, r.head);
    if (r.older) {
      auto t = fs::last_write_time(enc);
      fs::last_write_time(copy, t - std::chrono::seconds(10));
    }
    EXPECT_EQ(decrypt(), copy.string()) << r.what;
    // A rejected copy is overwritten with the 5008-byte model, so the file size alone tells reuse
    // from a new decryption.
    EXPECT_EQ(fs::file_size(copy) == plain.size(), !r.reused) << r.what;
  }
}

TEST_F(ModelContainer, AReplacementContainerWithAnOlderDateIsDecryptedAgain) {
  // A new container put in place with its own (older) file date, as a copy
  // that keeps dates or an unpacked archive does, left the old model in use.
  const std::string big = "GGUF" + std::string(104857601, 'o');
  // The model is 4 + 104857601 bytes, so its copy is large enough to be reused. With a small model
  // the copy would be rejected by size, and the test would prove nothing about dates.
  write_container(enc.string(), big);
  EXPECT_EQ(decrypt(), copy.string());
  const auto copy_time = fs::last_write_time(copy);
  const std::string replacement = "GGUF" + std::string(104857601, 'n');
  const fs::path incoming = m.root() / "Yanlan.enc";
  write_container(incoming.string(), replacement);
  // A day older than the copy, so a comparison of dates alone would call the copy current. The
  // rename below keeps this date.
  fs::last_write_time(incoming, copy_time - std::chrono::hours(24));
  fs::rename(incoming, enc);
  // Stands in for a restart of the service: the kept path is forgotten while the files on disk
  // remain.
  reset_model_container_for_testing();
  EXPECT_EQ(decrypt(), copy.string());
  std::ifstream in(copy, std::ios::binary);
  char head[5] = {0};
  // The two models first differ in the fifth byte, o against n, so five bytes suffice to tell
  // which was decrypted.
  in.read(head, 5);
  EXPECT_EQ(std::string(head, 5), "GGUFn") << "the replacement's model is used";
  // The same container again: its copy is reused, not decrypted again.
  reset_model_container_for_testing();
  // Decrypting again would write the file anew and change this time, so an equal time afterwards
  // means reuse.
  const auto written = fs::last_write_time(copy);
  EXPECT_EQ(decrypt(), copy.string());
  EXPECT_EQ(fs::last_write_time(copy), written);
}

TEST_F(ModelContainer, DamagedOrForeignContainersFailCleanly) {
  write_container(enc.string(), plain);
  std::string good = read_file(enc);
  struct row {
    const char* what;
    // The largest possible offset, npos, means that no byte is changed and the row tests the
    // passphrase instead.
    std::size_t offset;  // byte flipped
    std::string pass;
    bool opens;
  };
  const row rows[] = {
      {"byte 4 is not read", 4, TEST_PASSPHRASE, true},
      {"salt byte 5", 5, TEST_PASSPHRASE, false},
      {"nonce", 25, TEST_PASSPHRASE, false},
      {"ciphertext", 40, TEST_PASSPHRASE, false},
      {"tag", good.size() - 1, TEST_PASSPHRASE, false},
      {"wrong passphrase", std::string::npos, "another-passphrase", false},
      {"no passphrase set", std::string::npos, "", false},
  };
  for (const row& r : rows) {
    reset_model_container_for_testing();
    fs::remove(copy);
    fs::remove(dir / "tmp_model.gguf.source");  // the record of the row that opened
    std::string bytes = good;
    // XOR with a value other than zero changes the byte whatever it was, so each row really
    // damages the container.
    if (r.offset != std::string::npos) bytes[r.offset] ^= 0x5a;
    write_bytes(enc, bytes);
    CaptureStdout();
    auto result = decrypt(r.pass);
    std::string out = GetCapturedStdout();
    if (r.opens) {
      EXPECT_EQ(result, copy.string()) << r.what;
      EXPECT_EQ(read_file(copy), plain);
      continue;
    }
    EXPECT_FALSE(result) << r.what;
    auto lines = lines_with(out, "[YanlanAPI] 解密模型失败: ");
    // A hard assertion, because the next check reads the first line.
    ASSERT_EQ(lines.size(), 1u) << r.what;
    // Converted to code points first, since the limit of 100 is in characters and a Chinese
    // character takes three bytes in UTF-8.
    EXPECT_LE(text::from_utf8(lines[0]).size(),
              std::u32string(U"[YanlanAPI] 解密模型失败: ").size() + 100);
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"Yanlan.enc"})
        << r.what << ": nothing half-written is left";
  }
}

TEST_F(ModelContainer, TruncatedContainerIsAnError) {
  // The magic makes this a container, so it must fail instead of passing through as a plain model.
  // Its 24 bytes end before offset 25, which belongs to the nonce.
  write_bytes(enc, "RVTQ" + std::string(20, '\0'));
  CaptureStdout();
  EXPECT_FALSE(decrypt());
  EXPECT_EQ(lines_with(GetCapturedStdout(), "[YanlanAPI] 解密模型失败: ").size(), 1u);
}

// ---- service-side probes ----

TEST_F(InferenceProbes, ModelFamilyByFirstExistingFile) {
  const std::uint64_t GiB = 1073741824ull;
  struct row {
    std::map<std::string, std::uint64_t> files;
    bool qwen;
  };
  // The accepted sizes run from 0.8 to 1.8 GiB. Those limits are 858993459.2 and 1932735283.2
  // bytes, so the rows test the whole numbers on either side of each. In the row with two files
  // the half-GiB tmp_model.gguf decides, and the fitting Yanlan.enc behind it is not considered.
  const row rows[] = {
      {{{"tmp_model.gguf", GiB * 3 / 2}}, true},
      {{{"tmp_model.gguf", GiB * 2}}, false},
      {{{"tmp_model.gguf", 858993459}}, false},
      {{{"tmp_model.gguf", 858993460}}, true},
      {{{"tmp_model.gguf", 1932735283}}, true},
      {{{"tmp_model.gguf", 1932735284}}, false},
      {{{"Yanlan.enc", GiB * 3 / 2}}, true},
      {{{"tmp_model.gguf", GiB / 2}, {"Yanlan.enc", GiB * 3 / 2}}, false},
      {{{"Yanlan.lmke", GiB * 3 / 2}}, true},
  };
  for (const row& r : rows) {
    fs::path dir = m.engine_dir();
    // Removes the models of the previous row, as one earlier in the search order would decide for
    // this row too. The next call gives the directory back.
    fs::remove_all(dir);
    dir = m.engine_dir();
    write_bytes(dir / "YanlanAPI.exe", "x");
    for (const auto& [name, size] : r.files) sparse_file(dir / name, size);
    reset();
    EXPECT_EQ(_is_qwen_model(), r.qwen) << r.files.begin()->first << " " << r.files.begin()->second;
  }
  // No model file: false, and it stays false for the process.
  fs::remove_all(m.engine_dir());
  reset();
  EXPECT_FALSE(_is_qwen_model());
  // The file would give true on a first look. The answer stays false because it was settled
  // without a model and no reset has followed.
  sparse_file(m.engine_dir() / "tmp_model.gguf", GiB * 3 / 2);
  EXPECT_FALSE(_is_qwen_model());
}

TEST_F(InferenceProbes, CpuEngineProbeIsKept) {
  const fs::path dir = gpu_engine();
  reset();
  EXPECT_FALSE(_is_cpu_engine());
  write_bytes(dir / "nogpu.txt", "x");  // a later lock-out does not change the answer
  EXPECT_FALSE(_is_cpu_engine());
  reset();
  // Run before the count is taken, so that its own tool calls are not blamed on the probe.
  get_engine_manager();  // discovery asks the tools; the probe itself must not
  int runs = m.calls("nvidia-smi");
  // The marker was there all along, but it takes the reset above for the probe to look again.
  EXPECT_TRUE(_is_cpu_engine());
  EXPECT_EQ(m.calls("nvidia-smi"), runs) << "the marker file answers without any tool";
}

// The GPU answer a stream sizes itself by comes from the kept probe (no tool
// run per stream), yet turns to no once the GPU lock-out marker appears.
TEST_F(InferenceProbes, StreamGpuAnswerIsKeptAndHonoursALaterLockOut) {
  const fs::path dir = gpu_engine();
  reset();
  CaptureStdout();
  // A hard assertion, since the rest of the test means nothing unless the first answer is yes.
  ASSERT_TRUE(gpu_usable_now());
  const int runs = m.calls("nvidia-smi");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(gpu_usable_now());
  EXPECT_EQ(m.calls("nvidia-smi"), runs) << "one probe for the process, not one per stream";
  write_bytes(dir / "nogpu.txt", "GPU crashed");  // the crash lock-out
  // Unlike _is_cpu_engine(), this answer has two parts: the kept probe result and a fresh look for
  // the marker. The marker can therefore switch streams to the CPU without a restart and without a
  // tool run.
  EXPECT_FALSE(gpu_usable_now());
  EXPECT_EQ(m.calls("nvidia-smi"), runs);
  GetCapturedStdout();
}

}  // namespace
}  // namespace scriv::testing
