// The whole product under Xvfb: the launcher provisions a temporary product
// directory from a loopback file server, starts scrivd with the engine
// double, shows the loading page and then the service's page, and at close
// leaves no process of ours behind.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "platform/http_client.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace scriv::launcher {
namespace {

namespace fs = std::filesystem;
using scriv::testing::read_file;
using scriv::testing::temp_dir;
using scriv::testing::write_file;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string md5_of(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_md5(), nullptr);
  std::string s;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", out[i]);
    s += buf;
  }
  return s;
}

void copy_program(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

// Processes whose program lies under `dir` (and are not zombies).
std::vector<int> processes_under(const fs::path& dir) {
  std::vector<int> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e2;
    auto exe = fs::read_symlink(it->path() / "exe", e2);
    if (e2 || exe.string().rfind(dir.string(), 0) != 0) continue;
    std::ifstream in(it->path() / "stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

struct shot {
  int colours = 0;
  double other = 0;
  std::string pixels;
};

shot screenshot(const fs::path& file) {
  auto r = platform::run_command({(scriv::testing::bin_dir() / "launcher_screenshot").string(), file.string()}, 30);
  shot s;
  std::smatch m;
  static const std::regex re("colours (\\d+) other ([0-9.]+)");
  if (std::regex_search(r.output, m, re)) {
    s.colours = std::stoi(m[1]);
    s.other = std::stod(m[2]);
  }
  s.pixels = read_file(file);
  return s;
}

TEST(LauncherEndToEnd, ProvisionsStartsShowsAndEndsEverything) {
  if (!scriv::testing::in_private_network()) GTEST_SKIP() << "needs a private network namespace for port 5005";
  for (const auto& p : {scriv::testing::product_dir() / "launcher", scriv::testing::product_dir() / "scrivd",
                        scriv::testing::bin_dir() / "YanlanAPI.exe", scriv::testing::bin_dir() / "launcher_screenshot"}) {
    ASSERT_TRUE(fs::exists(p)) << p;
  }
  if (!platform::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  temp_dir t;
  const fs::path product = t.path() / "product";
  copy_program(scriv::testing::product_dir() / "launcher", product / "launcher");
  copy_program(scriv::testing::product_dir() / "scrivd", product / "engine" / "scrivd" / "scrivd");
  fs::copy_file(scriv::testing::product_dir() / "webui.html", product / "engine" / "scrivd" / "webui.html");
  copy_program(scriv::testing::bin_dir() / "YanlanAPI.exe", product / "YanlanAPI_cpu" / "YanlanAPI.exe");

  // The maker's server: the model, slowly (so the loading page can be seen),
  // and an update offer.
  std::string model(4 * 262144, 'g');
  httplib::Server server;
  server.Get("/download/Yanlan.enc", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(model.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               sleep_ms(700);
                               sink.write(model.data() + offset, std::min<size_t>(131072, model.size() - offset));
                               return true;
                             });
  });
  server.Get("/api/check_update_mod", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"latest_version": "9.9.9", "download_url": "https://example.com/"})", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread th([&] { server.listen_after_bind(); });
  while (!server.is_running()) sleep_ms(1);

  // A display of our own.
  auto xvfb = platform::start_process({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x900x24", "-nolisten", "tcp"},
                                      t.path().string(), (t.path() / "xvfb.out").string());
  ASSERT_TRUE(xvfb);
  std::string display;
  for (int i = 0; i < 100 && display.empty(); ++i) {
    sleep_ms(100);
    std::string out = read_file(t.path() / "xvfb.out");
    auto nl = out.find('\n');
    if (nl != std::string::npos) display = ":" + out.substr(0, nl);
  }
  ASSERT_FALSE(display.empty());
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("YANLAN_SERVER_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::setenv("YANLAN_MODEL_SIZE", std::to_string(model.size()).c_str(), 1);
  ::setenv("YANLAN_MODEL_MD5", md5_of(model).c_str(), 1);

  auto launcher = platform::start_process({(product / "launcher").string()}, product.string(),
                                          (t.path() / "launcher.out").string());
  ASSERT_TRUE(launcher);

  // The loading page while the model arrives: the window shows the animation.
  shot loading;
  for (int i = 0; i < 16 && loading.colours <= 30; ++i) {
    sleep_ms(500);
    loading = screenshot(t.path() / "loading.ppm");
  }
  EXPECT_GT(loading.colours, 30) << "loading page looks blank";
  EXPECT_GT(loading.other, 0.2);
  EXPECT_FALSE(fs::exists(product / "engine" / "scrivd.log"));  // no service before provisioning

  // The service answers, and 2 s later the window shows its page.
  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    platform::http_request req;
    req.url = "http://127.0.0.1:5005/api/status";
    req.connect_timeout_s = 1;
    auto r = platform::http_send(req);
    ready = r.ok() && r.status == 200;
    if (!ready) sleep_ms(100);
  }
  ASSERT_TRUE(ready) << read_file(t.path() / "launcher.out");
  EXPECT_EQ(read_file(product / "YanlanAPI_cpu" / "Yanlan.enc"), model);
  sleep_ms(4000);
  shot page = screenshot(t.path() / "page.ppm");
  EXPECT_GT(page.other, 0.2) << "no window on the screen";
  EXPECT_NE(page.pixels, loading.pixels);
  EXPECT_NE(read_file(t.path() / "launcher.out").find("[居中] "), std::string::npos);
  EXPECT_FALSE(processes_under(product).empty());

  // Close the window as the user would; the launcher ends its service and
  // the engine, and then itself.
  auto closed = platform::run_command(
      {(scriv::testing::bin_dir() / "launcher_screenshot").string(), "--close", "砚澜降AI · 本地端"}, 10);
  EXPECT_EQ(closed.exit_code, 0) << closed.output;
  auto rc = platform::wait_process(*launcher, 30);
  EXPECT_TRUE(rc.has_value());
  if (!rc) platform::kill_process(*launcher);
  std::vector<int> left;
  for (int i = 0; i < 50; ++i) {
    left = processes_under(product);
    if (left.empty()) break;
    sleep_ms(100);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes remain";

  platform::terminate_process(*xvfb, 5);
  server.stop();
  th.join();
  for (const char* v : {"DISPLAY", "YANLAN_SERVER_URL", "YANLAN_MODEL_SIZE", "YANLAN_MODEL_MD5"}) ::unsetenv(v);
}

}  // namespace
}  // namespace scriv::launcher
