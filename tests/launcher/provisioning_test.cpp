// Provisioning of the engine directory: engine-directory choice and
// deployment, the model container from a local copy or a download (with its
// verification), the GPU libraries, and the status texts.
#include "launcher/provisioning.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <thread>

#include "md5_hex.h"
#include "inference/engine_fixture.h"
#include "inference/cuda_probe.h"
#include "inference/testing.h"
#include "support/standin_server.h"
#include "support/test_support.h"

namespace scriv::launcher {
namespace {

using scriv::testing::read_file;
using scriv::testing::temp_dir;
using scriv::testing::write_file;

using scriv::launcher::testing::md5_of;

// Runs the provisioning code against real temporary directories and loopback servers. A test fills
// a provision_config with a base, drive roots, expected files and addresses, calls
// provision_engine_dir with a recorder's callback, then checks both the status texts and what lies
// on disk. The expected size and digest are derived here from the very bytes a test writes or
// serves, so changing one byte elsewhere is enough to make a mismatch. ProvisionFixture supplies
// the usual start: an existing CPU engine directory, a model of 700003 bytes and a fixed answer
// that there is no GPU.
expected_file expect(const std::string& bytes) { return {bytes.size(), md5_of(bytes)}; }

// A loopback file server; each route's handler is set by the test.
struct file_server {
  // The order of these three members matters: serving takes a reference to server, and port asks
  // serving. Destruction runs backwards, so serving goes before the server it uses.
  httplib::Server server;
  scriv::testing::standin_server serving{server};
  int port = serving.port();
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// Keeps status texts in the order they came, so the last one is the outcome. The callback holds a
// pointer to this object, which must stay alive and in place while provisioning runs.
struct recorder {
  std::vector<std::string> texts;
  status_callback cb() {
    return [this](const std::string& m) { texts.push_back(m); };
  }
  bool has(const std::string& t) const { return std::find(texts.begin(), texts.end(), t) != texts.end(); }
};

TEST(SizeTexts, MegabytesAndPercentages) {
  struct row {
    std::uint64_t done, total;
    const char* text;
  } rows[] = {
      {0, 0, "下载 Yanlan.enc 0.0MB"},
      {1048576, 0, "下载 Yanlan.enc 1.0MB"},
      {1572864, 0, "下载 Yanlan.enc 1.5MB"},
      {262144, 0, "下载 Yanlan.enc 0.2MB"},  // a half goes to the even digit
      {1048576, 8388608, "下载 Yanlan.enc 1.0MB/8.0MB (12%)"},
      {3145728, 8388608, "下载 Yanlan.enc 3.0MB/8.0MB (38%)"},
      {1048576, 3145728, "下载 Yanlan.enc 1.0MB/3.0MB (33%)"},
  };
  // A total of 0 means unknown and drops both the total and the percentage. Percentages round
  // halves to even like the sizes: 1 of 8 MB is 12.5 and shows 12%, while 3 of 8 MB is 37.5 and
  // shows 38%.
  for (const auto& r : rows) {
    std::string got;
    _status_progress("Yanlan.enc", [&](const std::string& m) { got = m; })(r.done, r.total);
    EXPECT_EQ(got, r.text);
  }
}

TEST(EngineDirectory, ChoiceAndDeployment) {
  temp_dir t;
  auto ascii_base = t.path() / "product";
  // The drive root exists here, yet it is not used: a plain ASCII base keeps the engine inside the
  // product.
  EXPECT_EQ(_engine_dir(ascii_base, {t.path()}, "YanlanAPI"), ascii_base / "YanlanAPI");

  auto chinese_base = t.path() / "砚澜产品";
  auto d = t.path() / "D";
  auto c = t.path() / "C";
  std::filesystem::create_directories(c);
  // D: missing, C: present -> C:\YanlanAPI; neither -> the product's own.
  EXPECT_EQ(_engine_dir(chinese_base, {d, c}, "YanlanAPI"), c / "YanlanAPI");
  EXPECT_EQ(_engine_dir(chinese_base, {d}, "YanlanAPI_cpu"), chinese_base / "YanlanAPI_cpu");
  std::filesystem::create_directories(d);
  // With both roots present the first in the list wins, so the order of drive_roots is the order
  // of preference.
  EXPECT_EQ(_engine_dir(chinese_base, {d, c}, "YanlanAPI"), d / "YanlanAPI");

  // Deployment copies the engine build, never the model or the GPU libraries,
  // and keeps what the target already has.
  auto src = chinese_base / "YanlanAPI";
  std::filesystem::create_directories(src);
  // The files fall into two groups: the engine, cudart64_12.dll and llama.dll are to be copied,
  // while the model files and the three big GPU libraries are to stay behind. The content names
  // its source, so a copied file can be told from one that was already there.
  for (const char* f : {"YanlanAPI.exe", "cudart64_12.dll", "Yanlan.enc", "tmp_model.gguf", "ggml-cuda.dll",
                        "cublas64_12.dll", "cublasLt64_12.dll", "llama.dll"}) {
    write_file(src / f, std::string("new ") + f);
  }
  ::chmod((src / "YanlanAPI.exe").c_str(), 0755);
  auto target = d / "YanlanAPI";
  std::filesystem::create_directories(target);
  write_file(target / "llama.dll", "old");
  _deploy_engine_to(target, chinese_base);
  EXPECT_EQ(read_file(target / "YanlanAPI.exe"), "new YanlanAPI.exe");
  // The copy has to carry the execute bit over as well as the bytes; without it the deployed
  // engine could not be started.
  EXPECT_NE(std::filesystem::status(target / "YanlanAPI.exe").permissions() & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
  EXPECT_EQ(read_file(target / "cudart64_12.dll"), "new cudart64_12.dll");
  EXPECT_EQ(read_file(target / "llama.dll"), "old");
  for (const char* f : {"Yanlan.enc", "tmp_model.gguf", "ggml-cuda.dll", "cublas64_12.dll", "cublasLt64_12.dll"}) {
    EXPECT_FALSE(std::filesystem::exists(target / f)) << f;
  }
}

// The launcher asks the engine manager's own probe: a listed card without a
// usable driver library is no GPU for either (the service would run a CUDA
// build with no layer on the GPU while the launcher said "CUDA"), and a
// Linux driver with a listed card is one for both.
TEST(GpuTest, LauncherAndEngineManagerAgree) {
  scriv::testing::engine_machine m;
  m.fake_tool("nvidia-smi", {{"--query-gpu=name --format=csv,noheader", {"NVIDIA GeForce RTX 4060\n", 0}}});
  EXPECT_FALSE(_has_nvidia_driver());
  // has_gpu is left at its default, so the answer comes from the machine set up above, unlike in
  // ProvisionFixture, which fixes it. No expected sizes or digests are set either, so both runs
  // succeed and differ only in the CPU or CUDA text.
  provision_config config;
  config.base = m.product();
  recorder rec;
  EXPECT_TRUE(provision_engine_dir(config, rec.cb()));
  EXPECT_TRUE(rec.has("引擎: CPU"));
  m.make_linux_driver();
  // The driver library has just appeared, so the probe is reset before it is asked again; the
  // first answer must not stand for the changed machine.
  scriv::inference::reset_cuda_probe_for_testing();
  EXPECT_TRUE(_has_nvidia_driver());
  EXPECT_TRUE(scriv::inference::_has_real_nvidia_gpu());
  recorder gpu;
  config.drive_roots.clear();
  EXPECT_TRUE(provision_engine_dir(config, gpu.cb()));
  EXPECT_TRUE(gpu.has("引擎: CUDA"));
}

// One byte under CUDA_MIN_BYTES counts as missing, exactly CUDA_MIN_BYTES as present, and a file
// that is not there as missing too. Passing false gives an empty list for the same directory,
// since a CPU build needs none of them.
TEST(GpuLibraries, ThresholdDecidesMissing) {
  temp_dir t;
  write_file(t.path() / "cublasLt64_12.dll", std::string(CUDA_MIN_BYTES - 1, 'x'));
  write_file(t.path() / "ggml-cuda.dll", std::string(CUDA_MIN_BYTES, 'x'));
  EXPECT_EQ(_cuda_missing(t.path(), true), (std::vector<std::string>{"cublasLt64_12.dll", "cublas64_12.dll"}));
  EXPECT_TRUE(_cuda_missing(t.path(), false).empty());
}

struct ProvisionFixture : ::testing::Test {
  temp_dir t;
  std::filesystem::path base = t.path() / "product";
  std::filesystem::path engine = base / "YanlanAPI_cpu";
  // The length is chosen to cover two whole pieces of 262144 bytes and a shorter third of 175715,
  // which the progress tests below count on.
  std::string model = std::string(700000, 'm') + "end";
  provision_config config;
  recorder rec;
  void SetUp() override {
    std::filesystem::create_directories(engine);
    config.base = base;
    config.model = expect(model);
    // Keeps the tests independent of the machine they run on and selects YanlanAPI_cpu. A test
    // that answers true here works in YanlanAPI instead and has to prepare that directory itself.
    config.has_gpu = [] { return false; };
  }
};

// No address and no drive root is set, so success can only come from accepting the file in place.
// The single text shows that neither a copy nor a download was begun.
TEST_F(ProvisionFixture, MatchingContainerNeedsNothing) {
  write_file(engine / "Yanlan.enc", model);
  EXPECT_TRUE(provision_engine_dir(config, rec.cb()));
  EXPECT_EQ(rec.texts, (std::vector<std::string>{"引擎: CPU"}));
}

TEST_F(ProvisionFixture, LocalCopyReplacesAContainerWithOneChangedByte) {
  std::string wrong = model;
  // The length stays the same, so a check of the size alone would accept this file; only the
  // digest tells it apart.
  wrong[10] = 'X';
  write_file(engine / "Yanlan.enc", wrong);
  auto d = t.path() / "D", c = t.path() / "C";
  std::filesystem::create_directories(d / "YanlanAPI");
  write_file(d / "YanlanAPI" / "Yanlan.enc", wrong);  // same size, wrong digest: passed over
  std::filesystem::create_directories(c / "YanlanAPI_cpu");
  write_file(c / "YanlanAPI_cpu" / "Yanlan.enc", model);
  // D is searched first and its copy fails the digest, so the search has to go on to C. The two
  // copies also lie under different directory names, YanlanAPI and YanlanAPI_cpu, and both must be
  // looked into.
  config.drive_roots = {d, c};
  // Nothing answers at this address, so a run that ignored the local copy would fail instead of
  // passing by way of the network.
  config.model_urls = {"http://127.0.0.1:1/never"};
  EXPECT_TRUE(provision_engine_dir(config, rec.cb()));
  EXPECT_EQ(read_file(engine / "Yanlan.enc"), model);
  EXPECT_TRUE(rec.has("检测到本地有匹配模型，直接复制（不重新下载）..."));
  EXPECT_EQ(rec.texts.back(), "复制 Yanlan.enc 0.7MB/0.7MB");
  // A prefix test: rfind from position 0 gives 0 only when the text starts with the word for
  // downloading, and a text without it gives npos.
  for (const auto& m : rec.texts) EXPECT_NE(m.rfind("下载", 0), 0u) << m;
}

TEST_F(ProvisionFixture, DownloadFallsBackToTheSecondSource) {
  file_server fs;
  int first_hits = 0;
  fs.server.Get("/oss/yanlan/model/Yanlan.enc", [&](const httplib::Request&, httplib::Response& res) {
    ++first_hits;
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  fs.server.Get("/download/Yanlan.enc", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(model, "application/octet-stream");
  });
  config.model_urls = {fs.url("/oss/yanlan/model/Yanlan.enc"), fs.url("/download/Yanlan.enc")};
  EXPECT_TRUE(provision_engine_dir(config, rec.cb()));
  // A source that answers 404 is given up after one request, and the next address is tried.
  EXPECT_EQ(first_hits, 1);
  EXPECT_EQ(read_file(engine / "Yanlan.enc"), model);
  EXPECT_TRUE(rec.has("下载模型 Yanlan.enc（约684K，首次需等）..."));  // the expected size, not a fixed one
  struct size_row {
    std::uint64_t bytes;
    const char* text;
  } sizes[] = {{1073741824, "1G"}, {1610612736, "1.5G"}, {4509715660, "4.2G"}, {734003200, "700M"}, {1000, "1K"}, {0, "1K"}};
  // The largest fitting unit is used, with a decimal only where it says something: 1610612736
  // bytes are 1.5G, 734003200 are 700M. Small sizes never fall under 1K, not even 0. The model's
  // 700003 bytes divided by 1024 give 683.6, hence the 684K above.
  for (const auto& r : sizes) EXPECT_EQ(approx_size_text(r.bytes), r.text) << r.bytes;
  // One text per whole piece of 256 KiB, the last piece shorter.
  std::vector<std::string> progress;
  for (const auto& m : rec.texts) {
    if (m.rfind("下载 Yanlan.enc ", 0) == 0) progress.push_back(m);
  }
  // Traced: 262144 bytes are 0.25 MB, shown as 0.2, and 37.4% of 700003; 524288 are 0.5 MB and
  // 74.9%; the rest completes 0.67 MB, shown as 0.7.
  EXPECT_EQ(progress, (std::vector<std::string>{"下载 Yanlan.enc 0.2MB/0.7MB (37%)", "下载 Yanlan.enc 0.5MB/0.7MB (75%)",
                                                "下载 Yanlan.enc 0.7MB/0.7MB (100%)"}));
  // Nothing but the container is left in the directory (no temporary files).
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(engine)) ++entries;
  EXPECT_EQ(entries, 1);
}

// The clean-up runs even though the container already matches and nothing is fetched. It goes by
// the name: a dot, the container's own name, then numbers and .part. A partial file of another
// name stays.
TEST_F(ProvisionFixture, LeftoversOfACutOffRunAreRemoved) {
  write_file(engine / "Yanlan.enc", model);
  write_file(engine / ".Yanlan.enc.4242.0.part", "half a download");
  write_file(engine / ".other.4242.0.part", "not ours to remove");
  EXPECT_TRUE(provision_engine_dir(config, rec.cb()));
  EXPECT_FALSE(std::filesystem::exists(engine / ".Yanlan.enc.4242.0.part"));
  EXPECT_TRUE(std::filesystem::exists(engine / ".other.4242.0.part"));
}

TEST_F(ProvisionFixture, DownloadFollowsARedirect) {
  file_server fs;
  fs.server.Get("/oss/yanlan/model/Yanlan.enc", [&](const httplib::Request&, httplib::Response& res) {
    // The first address has no content of its own, so the model can only arrive if the client
    // follows the redirect; the digest check would reject anything else.
    res.set_redirect(fs.url("/bucket/Yanlan.enc"));
  });
  fs.server.Get("/bucket/Yanlan.enc", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(model, "application/octet-stream");
  });
  config.model_urls = {fs.url("/oss/yanlan/model/Yanlan.enc")};
  EXPECT_TRUE(provision_engine_dir(config, rec.cb()));
  EXPECT_EQ(read_file(engine / "Yanlan.enc"), model);
}

TEST_F(ProvisionFixture, DownloadWithoutLengthReportsNoTotal) {
  file_server fs;
  fs.server.Get("/m", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= model.size()) {
        // With no length announced, this is what ends the body; without it the client would go on
        // waiting for data.
        sink.done();
        return true;
      }
      // Chunks that do not divide the 256 KiB pieces: the texts still step by piece.
      std::size_t n = std::min<std::size_t>(100000, model.size() - offset);
      // The first piece fills up during the third chunk, when 300000 bytes have been sent. That
      // would read 0.3MB, so the expected 0.2MB shows that the text counts the finished piece and
      // not the bytes received.
      sink.write(model.data() + offset, n);
      return true;
    });
  });
  config.model_urls = {fs.url("/m")};
  EXPECT_TRUE(provision_engine_dir(config, rec.cb()));
  std::vector<std::string> progress;
  for (const auto& m : rec.texts) {
    if (m.rfind("下载 Yanlan.enc ", 0) == 0) progress.push_back(m);
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"下载 Yanlan.enc 0.2MB", "下载 Yanlan.enc 0.5MB", "下载 Yanlan.enc 0.7MB"}));
}

TEST_F(ProvisionFixture, FailedDownloadsKeepNothingAndReportTheirText) {
  file_server fs;
  std::string bad = model;
  // Same length as the model again, so this download arrives complete and fails on its digest
  // alone.
  bad[5] = '!';
  fs.server.Get("/bad", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bad, "application/octet-stream");
  });
  // An interrupted transfer: the length promises more than is sent.
  fs.server.Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(model.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // the connection drops
                               // 300000 of the promised 700003 bytes are sent; the next call, at a
                               // non-zero offset, returns false and breaks off the transfer.
                               sink.write(model.data(), 300000);
                               return true;
                             });
  });
  // Each row pairs the sources with the last text expected: complete but wrong bytes blame the
  // file, a cut or refused transfer blames the network, and an empty list names the settings to
  // fill in.
  struct row {
    std::vector<std::string> urls;
    const char* text;
  } rows[] = {
      {{fs.url("/bad")}, "下载的模型校验不通过（损坏或不完整），请重试或检查网络"},
      {{fs.url("/cut")}, "模型下载失败，请检查网络"},
      {{fs.url("/missing"), "http://127.0.0.1:1/refused"}, "模型下载失败，请检查网络"},
      {{}, "模型下载失败：未配置下载地址（请设置 YANLAN_OSS_URL 或 YANLAN_SERVER_URL）"},
  };
  for (const auto& r : rows) {
    recorder local;
    // Written anew for each row, so every run starts from a container that does not match and has
    // to try the download.
    write_file(engine / "Yanlan.enc", "old and wrong");
    config.model_urls = r.urls;
    EXPECT_FALSE(provision_engine_dir(config, local.cb()));
    EXPECT_EQ(local.texts.back(), r.text);
    // The old file is neither replaced by a bad one nor left half-written.
    EXPECT_EQ(read_file(engine / "Yanlan.enc"), "old and wrong");
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(engine)) ++entries;
    // Only the old container remains, so the temporary file of a failed download is removed too.
    EXPECT_EQ(entries, 1);
  }
}

// Without an engine directory (no engine build, nothing deployed) the text
// names the directory, not the network, though the server has the file; a
// library names the same causes.
TEST_F(ProvisionFixture, FailureTextsNameTheirCause) {
  file_server fs;
  fs.server.Get("/download/Yanlan.enc", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(model, "application/octet-stream");
  });
  // The server would deliver the right file, so the missing directory is the only thing that can
  // fail here.
  std::filesystem::remove_all(engine);
  config.model_urls = {fs.url("/download/Yanlan.enc")};
  EXPECT_FALSE(provision_engine_dir(config, rec.cb()));
  EXPECT_EQ(rec.texts.back(), "模型下载失败：引擎目录不存在（" + engine.string() + "）");

  std::filesystem::create_directories(engine);
  write_file(engine / "Yanlan.enc", model);
  config.has_gpu = [] { return true; };
  const auto gpu_dir = base / "YanlanAPI";
  std::filesystem::create_directories(gpu_dir);
  // Answering that there is a GPU moves the work to this directory. The model is put here in
  // advance so that its step passes and the libraries are the first to fail.
  write_file(gpu_dir / "Yanlan.enc", model);
  std::string lib(CUDA_MIN_BYTES, 'L');
  for (const auto& f : CUDA_FILES) config.cuda_expected.emplace_back(f, expect(lib));
  recorder none;
  EXPECT_FALSE(provision_engine_dir(config, none.cb()));
  // The last text is about the first library on the missing list, although all are missing:
  // provisioning stops at the first failure.
  EXPECT_EQ(none.texts.back(), "cublasLt64_12.dll 下载失败：未配置下载地址（请设置 YANLAN_OSS_URL 或 YANLAN_SERVER_URL）");
  // {f} stands for the library's file name. Having an address that refuses changes the reason from
  // the settings to the network.
  config.cuda_url_templates = {"http://127.0.0.1:1/download/{f}"};
  recorder refused;
  EXPECT_FALSE(provision_engine_dir(config, refused.cb()));
  EXPECT_EQ(refused.texts.back(), "cublasLt64_12.dll 下载失败，请检查网络");
}

TEST_F(ProvisionFixture, UnconfiguredContainerIsLeftAlone) {
  // The fixture always expects a model, so it is taken out here. Without an expected size and
  // digest there is nothing to compare with, and the absent Yanlan.enc is not reported or fetched.
  config.model.reset();
  write_file(engine / "Yanlan.lmke", "a model the user placed");
  EXPECT_TRUE(provision_engine_dir(config, rec.cb()));
  EXPECT_EQ(rec.texts, (std::vector<std::string>{"引擎: CPU"}));
}

TEST_F(ProvisionFixture, ChinesePathWithGpuProvidesEverythingOnTheDrive) {
  auto cn_base = t.path() / "砚澜";
  std::filesystem::create_directories(cn_base / "YanlanAPI");
  write_file(cn_base / "YanlanAPI" / "YanlanAPI.exe", "engine");
  auto d = t.path() / "D";
  std::filesystem::create_directories(d);
  file_server fs;
  std::string lib(CUDA_MIN_BYTES, 'L');
  // One route serves the model and the libraries; the captured file name decides which bytes are
  // sent.
  fs.server.Get(R"(/download/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1] == "Yanlan.enc") {
      res.set_content(model, "application/octet-stream");
    } else {
      res.set_content(lib, "application/octet-stream");
    }
  });
  config.base = cn_base;
  config.drive_roots = {d};
  config.has_gpu = [] { return true; };
  config.model_urls = {fs.url("/download/Yanlan.enc")};
  config.cuda_url_templates = {fs.url("/download/{f}")};
  for (const auto& f : CUDA_FILES) config.cuda_expected.emplace_back(f, expect(lib));
  // A local library below the threshold is not taken.
  std::filesystem::create_directories(d / "YanlanAPI");
  // Too small to count as present, so the run must download the real library over it.
  write_file(d / "YanlanAPI" / "ggml-cuda.dll", "small");
  EXPECT_TRUE(provision_engine_dir(config, rec.cb()));
  EXPECT_EQ(rec.texts.front(), "检测到中文安装路径，自动使用英文引擎目录 ...");
  EXPECT_TRUE(rec.has("引擎: CUDA"));
  EXPECT_TRUE(rec.has("下载 ggml-cuda.dll ..."));
  // The engine itself is on no server: it gets here by deployment from the Chinese path, while the
  // model and the libraries come by download.
  EXPECT_EQ(read_file(d / "YanlanAPI" / "YanlanAPI.exe"), "engine");
  EXPECT_EQ(read_file(d / "YanlanAPI" / "Yanlan.enc"), model);
  for (const auto& f : CUDA_FILES) EXPECT_EQ(std::filesystem::file_size(d / "YanlanAPI" / f), CUDA_MIN_BYTES) << f;

  // A library whose download fails its test is not kept.
  std::filesystem::remove(d / "YanlanAPI" / "cublas64_12.dll");
  // Relies on cublas64_12.dll being the last of CUDA_FILES. The size still agrees with what the
  // server sends, so the digest alone causes the rejection.
  config.cuda_expected.back().second.md5 = std::string(32, '0');
  recorder again;
  EXPECT_FALSE(provision_engine_dir(config, again.cb()));
  EXPECT_EQ(again.texts.back(), "cublas64_12.dll 下载失败：校验不通过（大小或MD5不符，损坏或不完整）");
  EXPECT_FALSE(std::filesystem::exists(d / "YanlanAPI" / "cublas64_12.dll"));
}

TEST(ProvisionSettings, ReadsAndRejects) {
  ::setenv("YANLAN_MODEL_SIZE", "123", 1);
  ::setenv("YANLAN_MODEL_MD5", "0123456789ABCDEF0123456789abcdef", 1);
  ::setenv("YANLAN_OSS_URL", "https://oss.example/", 1);
  ::setenv("YANLAN_SERVER_URL", "http://192.0.2.1:5000", 1);
  ::setenv("YANLAN_GGML_CUDA_SIZE", "10485760", 1);
  ::setenv("YANLAN_GGML_CUDA_MD5", "0123456789abcdef0123456789abcdef", 1);
  auto read = provision_config_from_settings("/p");
  ASSERT_TRUE(read);
  const provision_config& c = *read;
  ASSERT_TRUE(c.model);
  EXPECT_EQ(c.model->size, 123u);
  // The setting was given in mixed case; it is stored in lower case, the form md5_of produces, so
  // digests can be compared as plain text.
  EXPECT_EQ(c.model->md5, "0123456789abcdef0123456789abcdef");
  // The first base ends in a slash and the second does not, yet both join with exactly one. The
  // order is also the order of trying, and each source has its own path to the file.
  EXPECT_EQ(c.model_urls, (std::vector<std::string>{"https://oss.example/yanlan/model/Yanlan.enc",
                                                    "http://192.0.2.1:5000/download/Yanlan.enc"}));
  EXPECT_EQ(c.cuda_url_templates, (std::vector<std::string>{"https://oss.example/yanlan/engine/{f}",
                                                            "http://192.0.2.1:5000/download/{f}"}));
  // Only the library whose size and digest were both set gets an entry; the other two are not
  // listed.
  ASSERT_EQ(c.cuda_expected.size(), 1u);
  EXPECT_EQ(c.cuda_expected[0].first, "ggml-cuda.dll");
  platform::status failure;
  ::setenv("YANLAN_MODEL_SIZE", "12a", 1);
  // The whole text must be a number: 12a is refused and not read as 12. The call then returns no
  // value and puts the reason into failure.
  EXPECT_FALSE(provision_config_from_settings("/p", &failure));
  EXPECT_EQ(failure.code(), platform::status::INVALID);
  EXPECT_EQ(failure.message(), "YANLAN_MODEL_SIZE 不是字节数: 12a");
  ::setenv("YANLAN_MODEL_SIZE", "123", 1);
  ::setenv("YANLAN_MODEL_MD5", "abc", 1);
  // The size was made valid again first, so the message can only come from the digest. The next
  // case repairs this digest for the same reason.
  EXPECT_FALSE(provision_config_from_settings("/p", &failure));
  EXPECT_EQ(failure.message(), "YANLAN_MODEL_MD5 不是MD5: abc");
  ::setenv("YANLAN_MODEL_MD5", "0123456789abcdef0123456789abcdef", 1);
  ::setenv("YANLAN_GGML_CUDA_MD5", "xyz", 1);
  EXPECT_FALSE(provision_config_from_settings("/p", &failure));
  EXPECT_EQ(failure.message(), "YANLAN_GGML_CUDA_MD5 不是MD5: xyz");
  // The environment belongs to the whole process, so the settings are removed for later tests as
  // well as for the empty case below.
  for (const char* v : {"YANLAN_MODEL_SIZE", "YANLAN_MODEL_MD5", "YANLAN_OSS_URL", "YANLAN_SERVER_URL",
                        "YANLAN_GGML_CUDA_SIZE", "YANLAN_GGML_CUDA_MD5"}) {
    ::unsetenv(v);
  }
  auto empty = provision_config_from_settings("/p");
  // No settings at all is a valid configuration with no model and no addresses, unlike a malformed
  // value, which yields none.
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->model);
  EXPECT_TRUE(empty->model_urls.empty());
}

}  // namespace
}  // namespace scriv::launcher
