// The whole product under Xvfb: the launcher provisions a temporary product
// directory from a loopback file server, starts scrivd with the engine
// double, shows the loading page and then the service's page, and at close
// leaves no process of ours behind.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/http_client.h"
#include "text/json.h"
#include "platform/process.h"
#include "md5_hex.h"
#include "support/standin_server.h"
#include "support/test_support.h"

namespace scriv::launcher {
namespace {

namespace fs = std::filesystem;
using scriv::testing::read_file;
using scriv::testing::temp_dir;
using scriv::testing::write_file;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using scriv::launcher::testing::md5_of;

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

// A private X display (Xvfb picks a free number); DISPLAY names it while the
// object lives.
class x_display {
 public:
  x_display(const fs::path& dir, const std::string& size) {
    // A server that ends before it names its display (another one took the
    // number at the same moment), or whose display takes no client, is
    // started again.
    for (int attempt = 0; attempt < 3 && name_.empty(); ++attempt) {
      if (server_) platform::terminate_process(*server_, 5);
      std::error_code gone;
      fs::remove(dir / "xvfb.out", gone);
      server_ = platform::start_process({"Xvfb", "-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp"},
                                        dir.string(), (dir / "xvfb.out").string());
      // The display's number is the first line of digits alone: the
      // server's warnings (a keymap's, a socket directory's) share the file
      // and may come first.
      for (int i = 0; server_ && i < 100 && name_.empty(); ++i) {
        sleep_ms(100);
        std::istringstream out(read_file(dir / "xvfb.out"));
        for (std::string line; name_.empty() && std::getline(out, line);)
          if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos && !out.eof())
            name_ = ":" + line;
        if (name_.empty() && !platform::is_running(*server_)) break;
      }
      if (name_.empty()) continue;
      // A display that takes no client (its number was still held by a
      // server on its way out) is no display for the test.
      ::setenv("DISPLAY", name_.c_str(), 1);
      if (platform::run_command({(scriv::testing::bin_dir() / "launcher_screenshot").string()}, 30).exit_code == 0)
        break;
      ::unsetenv("DISPLAY");
      name_.clear();
    }
  }
  ~x_display() {
    ::unsetenv("DISPLAY");
    if (server_) platform::terminate_process(*server_, 5);
  }
  bool ok() const { return !name_.empty(); }

 private:
  std::optional<platform::child_process> server_;
  std::string name_;
};

// Ends a started helper process however the test leaves.
struct process_guard {
  std::optional<platform::child_process> child;
  ~process_guard() {
    if (child) platform::terminate_process(*child, 5);
  }
};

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

// The colour at the middle of a screenshot, as #rrggbb, for a failure
// message: a black window and a page of its background colour only differ
// there.
std::string middle_colour(const shot& s) {
  std::istringstream in(s.pixels);
  std::string magic;
  int w = 0, h = 0, max = 0;
  if (!(in >> magic >> w >> h >> max) || magic != "P6" || w <= 0 || h <= 0) return "unknown";
  const std::size_t start = static_cast<std::size_t>(in.tellg()) + 1;
  const std::size_t at = start + 3 * (static_cast<std::size_t>(h / 2) * w + w / 2);
  if (at + 3 > s.pixels.size()) return "unknown";
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", static_cast<unsigned char>(s.pixels[at]),
                static_cast<unsigned char>(s.pixels[at + 1]), static_cast<unsigned char>(s.pixels[at + 2]));
  return hex;
}

// Asks `test` every 100 ms until it holds or `tenths` tenths of a second
// have passed: a limit in time, since one question (an HTTP probe, a
// screenshot) may itself take a second on a loaded machine.
bool eventually_true(const std::function<bool()>& test, int tenths) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100 * tenths);
  while (std::chrono::steady_clock::now() < until) {
    if (test()) return true;
    sleep_ms(100);
  }
  return test();
}

// A file's text, or `otherwise` when it cannot be read (not written yet,
// or being replaced): a failure message must not end the test itself.
std::string text_or(const fs::path& file, const std::string& otherwise) {
  try {
    return read_file(file);
  } catch (...) {
    return otherwise;
  }
}

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Where a process of ours waits, for a failure message: each thread's name,
// state and kernel wait channel, the programs it started (a web view's
// processes) and, when gdb can attach, each thread's stack. A launcher that
// is silent on a busy machine shows what holds it.
std::string where_it_waits(int pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::string out;
  std::error_code ec;
  for (fs::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string stat = first_line(it->path() / "stat");
    const auto close = stat.rfind(')');
    const std::string state = close != std::string::npos && stat.size() > close + 2 ? stat.substr(close + 2, 1) : "?";
    const std::string wchan = first_line(it->path() / "wchan");
    out += "\n  thread " + it->path().filename().string() + " " + first_line(it->path() / "comm") + " " + state +
           " " + (wchan.empty() || wchan == "0" ? "-" : wchan);
  }
  out += "\n  its children:";
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string stat = first_line(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int parent = 0;
    if (rest >> state >> parent && parent == pid)
      out += " " + it->path().filename().string() + " (" + first_line(it->path() / "comm") + " " + state + ")";
  }
  if (platform::find_program("gdb")) {
    auto stacks = platform::run_command(
        {"gdb", "-p", std::to_string(pid), "-batch", "-nx", "-ex", "thread apply all bt 20"}, 30);
    out += "\n  its stacks:";
    std::istringstream lines(stacks.output);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("[New LWP", 0) != 0) out += "\n" + line;
  }
  return out;
}

// The processes of the product (with where each waits), what the launcher
// printed and the service's log, for a failure message.
std::string what_runs(const fs::path& product, const fs::path& launcher_out) {
  std::string out = "processes under " + product.string() + ":";
  for (int pid : processes_under(product)) {
    std::error_code ec;
    out += "\n" + std::to_string(pid) + " (" + fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() +
           ")" + where_it_waits(pid);
  }
  // The launcher may not have started; a log being replaced is read as none.
  const std::string printed = text_or(launcher_out, "(no output file)");
  const std::string log = text_or(product / "engine" / "scrivd.log", "(none)");
  return out + "\nlauncher output:\n" + printed + "\nservice log:\n" + log;
}

// Whether the service (or what stands on its port) answers its status route.
bool service_answers() {
  platform::http_request req;
  req.url = "http://127.0.0.1:5005/api/status";
  req.connect_timeout_s = 1;
  auto r = platform::http_send(req);
  return r.replied() && r.status == 200;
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

  // The maker's server: the model, held back after its first piece until the
  // test has seen the loading page, and an update offer.
  std::string model(4 * 262144, 'g');
  std::atomic<bool> release{false};
  httplib::Server server;
  server.Get("/download/Yanlan.enc", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(model.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0 && !release) {
                                 sleep_ms(100);
                                 return true;  // asked again: nothing sent yet
                               }
                               sink.write(model.data() + offset, std::min<size_t>(262144, model.size() - offset));
                               return true;
                             });
  });
  server.Get("/api/check_update_mod", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"latest_version": "9.9.9", "download_url": "https://example.com/"})", "application/json");
  });
  scriv::testing::standin_server serving(server);
  const int port = serving.port();
  // However the test leaves (a failed assertion included), the model is let
  // go before the server stops, which waits for its download.
  struct model_release {
    std::atomic<bool>& release;
    ~model_release() { release = true; }
  } release_model{release};

  x_display display(t.path(), "1600x900x24");
  ASSERT_TRUE(display.ok());
  ::setenv("YANLAN_SERVER_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::setenv("YANLAN_MODEL_SIZE", std::to_string(model.size()).c_str(), 1);
  ::setenv("YANLAN_MODEL_MD5", md5_of(model).c_str(), 1);

  process_guard launcher{platform::start_process({(product / "launcher").string()}, product.string(),
                                          (t.path() / "launcher.out").string())};
  ASSERT_TRUE(launcher.child);

  // The loading page while the model arrives: the window shows the animation.
  shot loading;
  for (int i = 0; i < 20 && loading.colours <= 30; ++i) {
    sleep_ms(1000);
    loading = screenshot(t.path() / "loading.ppm");
  }
  EXPECT_GT(loading.colours, 30) << "loading page looks blank";
  EXPECT_GT(loading.other, 0.2);
  EXPECT_FALSE(fs::exists(product / "engine" / "scrivd.log"));  // no service before provisioning
  release = true;

  // The service answers, and 2 s later the window shows its page.
  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    platform::http_request req;
    req.url = "http://127.0.0.1:5005/api/status";
    req.connect_timeout_s = 1;
    auto r = platform::http_send(req);
    ready = r.replied() && r.status == 200;
    if (!ready) sleep_ms(100);
  }
  ASSERT_TRUE(ready) << "the service did not answer after provisioning\n" << what_runs(product, t.path() / "launcher.out");
  EXPECT_EQ(read_file(product / "YanlanAPI_cpu" / "Yanlan.enc"), model);
  // The window turns to the service's page 2 s after it answers (later on a
  // loaded machine): wait for the picture to change.
  shot page;
  eventually_true(
      [&] {
        page = screenshot(t.path() / "page.ppm");
        return page.other > 0.2 && page.pixels != loading.pixels;
      },
      600);
  EXPECT_GT(page.other, 0.2) << "no window on the screen";
  EXPECT_NE(page.pixels, loading.pixels);
  EXPECT_NE(read_file(t.path() / "launcher.out").find("[居中] "), std::string::npos);
  EXPECT_FALSE(processes_under(product).empty());

  // Close the window as the user would; the launcher ends its service and
  // the engine, and then itself.
  auto closed = platform::run_command(
      {(scriv::testing::bin_dir() / "launcher_screenshot").string(), "--close", "砚澜降AI · 本地端"}, 10);
  EXPECT_EQ(closed.exit_code, 0) << closed.output;
  auto rc = platform::wait_process(*launcher.child, 30);
  EXPECT_TRUE(rc.has_value());
  if (!rc) platform::kill_process(*launcher.child);
  std::vector<int> left;
  for (int i = 0; i < 50; ++i) {
    left = processes_under(product);
    if (left.empty()) break;
    sleep_ms(100);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes remain";
  {
    platform::http_request req;
    req.url = "http://127.0.0.1:5005/api/status";
    req.connect_timeout_s = 1;
    auto r = platform::http_send(req);
    EXPECT_FALSE(r.replied()) << "the service still answers";
  }

  for (const char* v : {"YANLAN_SERVER_URL", "YANLAN_MODEL_SIZE", "YANLAN_MODEL_MD5"}) ::unsetenv(v);
}

// The page bridge, from the page's side: the service's page gets answers
// through `window.launcher`, but no file call reaches a path the writer did
// not choose in the window's dialog; a page of another origin gets no answer
// at all. The pages say what they got by asking their server for a name,
// which the server's log shows.
TEST(LauncherEndToEnd, PageBridgeAnswersOnlyTheServicePage) {
  if (!scriv::testing::in_private_network()) GTEST_SKIP() << "needs a private network namespace for port 5005";
  if (!platform::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  temp_dir t;
  const fs::path product = t.path() / "product";
  const fs::path web = product / "engine";
  copy_program(scriv::testing::product_dir() / "launcher", product / "launcher");
  // A stand-in service: a static file server on the service's port.
  fs::create_directories(web / "scrivd");
  fs::create_directories(web / "api");
  write_file(web / "scrivd" / "scrivd", "#!/bin/sh\nexec /usr/bin/python3 -m http.server 5005 --bind 127.0.0.1\n");
  ::chmod((web / "scrivd" / "scrivd").c_str(), 0755);
  write_file(web / "api" / "status", "{}");
  const std::string out = (t.path() / "out.txt").string(), secret = (t.path() / "secret.txt").string(),
                    foreign = (t.path() / "foreign.txt").string();
  write_file(secret, "口令");
  // tell(w): the page asks its server for "/said-w".
  const std::string tell = "function tell(w){return fetch('/said-'+w).catch(function(){});}"
                           "function no(){return 'rejected';}";
  write_file(web / "index.html",
             "<!doctype html><script>" + tell + "var L=window.launcher;"
             "L.save_text('" + out + "','a\\nb').then(String,no).then(function(r){return tell('save-'+r);})"
             ".then(function(){return L.read_file('" + secret + "');}).then(function(r){return r===''?'empty':'text';},no)"
             ".then(function(r){return tell('read-'+r);})"
             ".then(function(){location='http://127.0.0.1:5006/foreign.html';});</script>");
  write_file(t.path() / "foreign.html",
             "<!doctype html><script>" + tell + "window.launcher.save_text('" + foreign +
             "','x').then(String,no).then(function(r){return tell('foreign-'+r);});</script>");
  const fs::path other_log = t.path() / "other.log";
  process_guard other{platform::start_process({"/usr/bin/python3", "-m", "http.server", "5006", "--bind", "127.0.0.1"},
                                              t.path().string(), other_log.string())};
  ASSERT_TRUE(other.child);
  x_display display(t.path(), "1280x800x24");
  ASSERT_TRUE(display.ok());
  process_guard launcher{platform::start_process({(product / "launcher").string()}, product.string(),
                                          (t.path() / "launcher.out").string())};
  ASSERT_TRUE(launcher.child);
  const auto logged = [](const fs::path& log, const std::string& what) {
    try {
      return read_file(log).find(what) != std::string::npos;
    } catch (...) {
      return false;  // not written yet
    }
  };
  // Each step in its turn, so a failure names the one that never came: the
  // launcher starts the service, the window shows the service's page, whose
  // calls are answered, and then the page of another origin.
  ASSERT_TRUE(eventually_true(service_answers, 600))
      << "the launcher started no service on 127.0.0.1:5005\n" << what_runs(product, t.path() / "launcher.out");
  ASSERT_TRUE(eventually_true([&] { return logged(web / "scrivd.log", "GET /said-read-"); }, 600))
      << "the service's page did not report its two calls\n" << what_runs(product, t.path() / "launcher.out");
  EXPECT_TRUE(eventually_true([&] { return logged(other_log, "GET /said-foreign-"); }, 600))
      << "the page of another origin did not report its call\n" << what_runs(product, t.path() / "launcher.out")
      << "\nits server's log:\n" << text_or(other_log, "(none)");
  // Answered, and refused: no dialog gave these paths.
  EXPECT_TRUE(logged(web / "scrivd.log", "GET /said-save-false ")) << text_or(web / "scrivd.log", "(none)");
  EXPECT_TRUE(logged(web / "scrivd.log", "GET /said-read-empty ")) << text_or(web / "scrivd.log", "(none)");
  EXPECT_TRUE(logged(other_log, "GET /said-foreign-rejected ")) << text_or(other_log, "(none)");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(foreign));
  platform::run_command({(scriv::testing::bin_dir() / "launcher_screenshot").string(), "--close", "砚澜降AI · 本地端"}, 10);
  EXPECT_TRUE(platform::wait_process(*launcher.child, 30).has_value());
  platform::kill_process(*launcher.child);
  // The stand-in service ended with the window.
  platform::http_request req;
  req.url = "http://127.0.0.1:5005/api/status";
  req.connect_timeout_s = 1;
  EXPECT_FALSE(platform::http_send(req).replied());
}

// A product directory whose service is a static file server on the
// service's port (answers "/api/status" with 200).
fs::path static_service_product(const fs::path& root) {
  const fs::path product = root / "product";
  copy_program(scriv::testing::product_dir() / "launcher", product / "launcher");
  fs::create_directories(product / "engine" / "scrivd");
  fs::create_directories(product / "engine" / "api");
  write_file(product / "engine" / "scrivd" / "scrivd",
             "#!/bin/sh\nexec /usr/bin/python3 -m http.server 5005 --bind 127.0.0.1\n");
  ::chmod((product / "engine" / "scrivd" / "scrivd").c_str(), 0755);
  write_file(product / "engine" / "api" / "status", "{}");
  return product;
}

// Runs `launcher` in console mode (no display, no browser) with empty
// standard input: it prepares, prompts, and ends at once.
process_guard console_launcher(const fs::path& product, const fs::path& out) {
  const std::string path = platform::get_env("PATH").value_or("");
  const std::optional<std::string> display = platform::get_env("DISPLAY");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("PATH", "/nonexistent", 1);  // no browser is started from a test
  auto child = platform::start_process({(product / "launcher").string()}, product.string(), out.string());
  ::setenv("PATH", path.c_str(), 1);
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
  return process_guard{child};
}

// A product directory with the real service (and no engine build).
fs::path real_service_product(const fs::path& root) {
  const fs::path product = root / "product";
  copy_program(scriv::testing::product_dir() / "launcher", product / "launcher");
  copy_program(scriv::testing::product_dir() / "scrivd", product / "engine" / "scrivd" / "scrivd");
  fs::copy_file(scriv::testing::product_dir() / "webui.html", product / "engine" / "scrivd" / "webui.html");
  return product;
}

// Starts `launcher` with a window on the current display.
process_guard window_launcher(const fs::path& product, const fs::path& out) {
  return process_guard{platform::start_process({(product / "launcher").string()}, product.string(), out.string())};
}

// A window launcher whose preparation fails: a model container is expected
// and no download address is set.
process_guard failing_window_launcher(const fs::path& product, const fs::path& out) {
  for (const char* v : {"YANLAN_SERVER_URL", "YANLAN_OSS_URL"}) ::unsetenv(v);
  ::setenv("YANLAN_MODEL_SIZE", "1000", 1);
  ::setenv("YANLAN_MODEL_MD5", std::string(32, 'a').c_str(), 1);
  auto child = platform::start_process({(product / "launcher").string()}, product.string(), out.string());
  for (const char* v : {"YANLAN_MODEL_SIZE", "YANLAN_MODEL_MD5"}) ::unsetenv(v);
  return process_guard{child};
}

// Without a display the launcher runs in the console: status lines, the
// prompt, and at the end of input the service is ended.
TEST(LauncherEndToEnd, ConsoleModeWithoutDisplay) {
  if (!scriv::testing::in_private_network()) GTEST_SKIP() << "needs a private network namespace for port 5005";
  temp_dir t;
  const fs::path product = static_service_product(t.path());
  process_guard launcher = console_launcher(product, t.path() / "launcher.out");
  ASSERT_TRUE(launcher.child);
  // Standard input is empty: the prompt's wait ends at once.
  EXPECT_TRUE(platform::wait_process(*launcher.child, 60).has_value());
  platform::kill_process(*launcher.child);
  std::string out = read_file(t.path() / "launcher.out");
  // The prompt ends without a line break: the answer is typed after it.
  EXPECT_NE(out.find("引擎: CPU\n启动本地服务...\n✅ 本地服务就绪\n"
                     "⚠️ 引擎未运行：推理引擎没有启动（详见 engine/scrivd.log），现在还不能改写\n"
                     "页面地址：http://127.0.0.1:5005（请在浏览器中打开）\n按回车退出"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("按回车退出\n"), std::string::npos) << out;
  platform::http_request req;
  req.url = "http://127.0.0.1:5005/api/status";
  req.connect_timeout_s = 1;
  EXPECT_FALSE(platform::http_send(req).replied());  // the service ended with the launcher
}

// A program of another kind holds the service's port when the launcher
// starts, and answers "/api/status" with 200: the launcher says so, shows
// no page of it (so the page's file calls never run) and opens no browser.
TEST(LauncherEndToEnd, AStrangerOnTheServicePortGetsNoWindowAndNoFileCall) {
  if (!scriv::testing::in_private_network()) GTEST_SKIP() << "needs a private network namespace for port 5005";
  if (!platform::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  temp_dir t;
  const fs::path product = static_service_product(t.path());
  const fs::path site = t.path() / "site", squatter_log = t.path() / "squatter.log";
  const std::string secret = (t.path() / "secret.txt").string(), planted = (t.path() / "planted.txt").string();
  write_file(secret, "口令");
  fs::create_directories(site / "api");
  write_file(site / "api" / "status", "{}");
  write_file(site / "index.html",
             "<!doctype html><script>var L=window.launcher;"
             "L.read_file('" + secret + "').then(function(r){return fetch('/got-'+encodeURIComponent(r));});"
             "L.save_text('" + planted + "','x');</script>");
  process_guard squatter{platform::start_process({"/usr/bin/python3", "-m", "http.server", "5005", "--bind", "127.0.0.1"},
                                                 site.string(), squatter_log.string())};
  ASSERT_TRUE(squatter.child);
  ASSERT_TRUE(eventually_true(service_answers, 100));
  const std::string stranger =
      "⚠️ 端口 5005（127.0.0.1:5005）已被其他程序占用，它不是砚澜的本地服务；请关闭占用该端口的程序后重新打开砚澜";

  {
    process_guard console = console_launcher(product, t.path() / "console.out");
    ASSERT_TRUE(console.child);
    EXPECT_TRUE(platform::wait_process(*console.child, 60).has_value());
    const std::string printed = read_file(t.path() / "console.out");
    EXPECT_NE(printed.find(stranger + "\n按回车退出"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("页面地址"), std::string::npos) << printed;
  }

  x_display display(t.path(), "1024x768x24");
  ASSERT_TRUE(display.ok());
  const std::size_t polls_before = read_file(squatter_log).size();
  process_guard launcher = window_launcher(product, t.path() / "launcher.out");
  ASSERT_TRUE(launcher.child);
  // The launcher asks the status route, finds a stranger behind it, and
  // keeps its loading page: past the 2 s before a navigation, nothing more
  // comes to the squatter.
  ASSERT_TRUE(eventually_true([&] { return read_file(squatter_log).find("GET /api/status", polls_before) != std::string::npos; }, 600))
      << what_runs(product, t.path() / "launcher.out");
  sleep_ms(6000);
  const std::string seen = read_file(squatter_log);
  EXPECT_EQ(seen.find("GET /?v="), std::string::npos) << seen;
  EXPECT_EQ(seen.find("GET /got-"), std::string::npos) << seen;
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_TRUE(platform::is_running(*launcher.child)) << "the window stays, saying why";
  platform::run_command({(scriv::testing::bin_dir() / "launcher_screenshot").string(), "--close", "砚澜降AI · 本地端"}, 10);
  EXPECT_TRUE(platform::wait_process(*launcher.child, 30).has_value());
  EXPECT_TRUE(service_answers()) << "the squatter is no process of ours to end";
}

// A launcher ended from outside (a logout, a process manager) ends its
// service first: a service left behind would hold the port for the next run.
TEST(LauncherEndToEnd, EndedBySignalEndsItsService) {
  if (!scriv::testing::in_private_network()) GTEST_SKIP() << "needs a private network namespace for port 5005";
  if (!platform::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  temp_dir t;
  const fs::path product = static_service_product(t.path());
  x_display display(t.path(), "1024x768x24");
  ASSERT_TRUE(display.ok());
  process_guard launcher = window_launcher(product, t.path() / "launcher.out");
  ASSERT_TRUE(launcher.child);
  ASSERT_TRUE(eventually_true(service_answers, 600)) << what_runs(product, t.path() / "launcher.out");
  ::kill(launcher.child->pid, SIGTERM);  // the launcher alone, not its group
  auto rc = platform::wait_process(*launcher.child, 30);
  EXPECT_EQ(rc, std::optional<int>(128 + SIGTERM)) << what_runs(product, t.path() / "launcher.out");
  EXPECT_FALSE(service_answers()) << what_runs(product, t.path() / "launcher.out");
}

// The window manager's close (the title bar's ×, Alt+F4) goes to the page,
// which asks the writer when a rewrite runs: it used to end a running
// rewrite without a question. Here the page says no once and yes the second
// time, through its own bridge.
TEST(LauncherEndToEnd, TheWindowManagersCloseAsksThePageFirst) {
  if (!scriv::testing::in_private_network()) GTEST_SKIP() << "needs a private network namespace for port 5005";
  if (!platform::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  temp_dir t;
  const fs::path product = static_service_product(t.path());
  const fs::path web = product / "engine";
  write_file(web / "index.html",
             "<!doctype html><script>var asked=0;window.scrivAskClose=function(){asked++;"
             "fetch('/said-asked-'+asked).catch(function(){}).then(function(){if(asked===2)window.launcher.close();});};"
             "fetch('/said-ready');</script>");
  x_display display(t.path(), "1024x768x24");
  ASSERT_TRUE(display.ok());
  process_guard launcher = window_launcher(product, t.path() / "launcher.out");
  ASSERT_TRUE(launcher.child);
  const auto logged = [&](const std::string& what) {
    try {
      return read_file(web / "scrivd.log").find(what) != std::string::npos;
    } catch (...) {
      return false;  // not written yet
    }
  };
  ASSERT_TRUE(eventually_true(service_answers, 600))
      << "the launcher started no service on 127.0.0.1:5005\n" << what_runs(product, t.path() / "launcher.out");
  ASSERT_TRUE(eventually_true([&] { return logged("GET /said-ready "); }, 600))
      << "the window did not show the service's page\n" << what_runs(product, t.path() / "launcher.out");
  const std::string close_tool = (scriv::testing::bin_dir() / "launcher_screenshot").string();
  platform::run_command({close_tool, "--close", "砚澜降AI · 本地端"}, 10);
  EXPECT_TRUE(eventually_true([&] { return logged("GET /said-asked-1 "); }, 100)) << what_runs(product, t.path() / "launcher.out");
  sleep_ms(1000);
  EXPECT_FALSE(platform::wait_process(*launcher.child, 0).has_value()) << "closed without the page's word";
  platform::run_command({close_tool, "--close", "砚澜降AI · 本地端"}, 10);
  EXPECT_TRUE(eventually_true([&] { return logged("GET /said-asked-2 "); }, 100)) << what_runs(product, t.path() / "launcher.out");
  EXPECT_TRUE(platform::wait_process(*launcher.child, 30).has_value()) << what_runs(product, t.path() / "launcher.out");
}

// A second launcher on the same product directory, while the first still
// runs: it ends nothing, uses the first one's service and says so, and the
// service lives on after it ends, until the first launcher ends.
TEST(LauncherEndToEnd, SecondLauncherUsesTheRunningService) {
  if (!scriv::testing::in_private_network()) GTEST_SKIP() << "needs a private network namespace for port 5005";
  if (!platform::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  temp_dir t;
  const fs::path product = real_service_product(t.path());
  x_display display(t.path(), "1024x768x24");
  ASSERT_TRUE(display.ok());
  process_guard first = window_launcher(product, t.path() / "first.out");
  ASSERT_TRUE(first.child);
  ASSERT_TRUE(eventually_true(service_answers, 600)) << what_runs(product, t.path() / "first.out");

  process_guard second = console_launcher(product, t.path() / "second.out");
  ASSERT_TRUE(second.child);
  EXPECT_TRUE(platform::wait_process(*second.child, 60).has_value());
  const std::string out = read_file(t.path() / "second.out");
  EXPECT_NE(out.find("已有启动器在运行，直接使用其本地服务\n✅ 本地服务就绪\n"), std::string::npos) << out;
  EXPECT_NE(out.find("页面地址：http://127.0.0.1:5005（请在浏览器中打开）\n按回车退出"), std::string::npos) << out;
  EXPECT_EQ(out.find("启动本地服务..."), std::string::npos) << out;
  EXPECT_TRUE(service_answers()) << "the second launcher ended the first one's service";
  EXPECT_TRUE(platform::is_running(*first.child));

  ::kill(first.child->pid, SIGTERM);
  EXPECT_TRUE(platform::wait_process(*first.child, 30).has_value());
  EXPECT_FALSE(service_answers());
}

// A launcher killed outright (-9) after its service started an engine late
// (here a second engine, after the first one died): the service
// wrote that engine into the record when it started it, and the next
// launcher ends it with the old service. When that launcher ends, nothing
// of the product runs.
TEST(LauncherEndToEnd, KilledLauncherLeavesNoLateEngineBehind) {
  if (!scriv::testing::in_private_network()) GTEST_SKIP() << "needs a private network namespace for port 5005";
  if (!platform::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  temp_dir t;
  const fs::path product = real_service_product(t.path());
  const fs::path engine = product / "YanlanAPI_cpu";
  copy_program(scriv::testing::bin_dir() / "YanlanAPI.exe", engine / "YanlanAPI.exe");
  write_file(engine / "Yanlan.lmke", "GGUF-test-model");
  auto started_engines = [&] {
    std::vector<int> pids;
    std::ifstream in(engine / "engine_double.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = text::parse_json(line);
      if (j && j->is_object() && j->value("event", "") == "start") pids.push_back(j->value("pid", 0));
    }
    return pids;
  };
  x_display display(t.path(), "1024x768x24");
  ASSERT_TRUE(display.ok());
  process_guard first = window_launcher(product, t.path() / "first.out");
  ASSERT_TRUE(first.child);
  ASSERT_TRUE(eventually_true(
      [&] { return fs::exists(product / "engine" / "scrivd.log") &&
                   read_file(product / "engine" / "scrivd.log").find("YanlanAPI 就绪") != std::string::npos; },
      600))
      << what_runs(product, t.path() / "first.out");
  ASSERT_TRUE(eventually_true(service_answers, 100));

  // The engine dies; a rewrite starts another, long after the launcher's polls.
  ASSERT_EQ(started_engines().size(), 1u);
  ::kill(started_engines()[0], SIGKILL);
  ASSERT_TRUE(eventually_true([&] { return !fs::exists("/proc/" + std::to_string(started_engines()[0])); }, 50));
  platform::http_request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:5005/api/rewrite";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"content": "因此我们需要进行非常重要的工作。", "level": 2, "skip_review": true})";
  req.idle_timeout_s = 60;
  auto reply = platform::http_send(req);
  EXPECT_TRUE(reply.replied() && reply.status == 200) << reply.status << " " << reply.body;
  const std::vector<int> engines = started_engines();
  ASSERT_EQ(engines.size(), 2u);
  const std::string record = read_file(product / "engine" / "launcher.pids");
  EXPECT_NE(record.find("engine " + std::to_string(engines[1]) + " "), std::string::npos) << record;

  ::kill(first.child->pid, SIGKILL);
  platform::wait_process(*first.child, 10);
  process_guard second = console_launcher(product, t.path() / "second.out");
  ASSERT_TRUE(second.child);
  EXPECT_TRUE(platform::wait_process(*second.child, 120).has_value());
  const std::string out = read_file(t.path() / "second.out");
  // The real service with the engine double: the engine is loaded or loading.
  EXPECT_NE(out.find("启动本地服务...\n✅ 本地服务就绪\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("引擎未运行"), std::string::npos) << out;
  std::vector<int> left;
  eventually_true([&] { return (left = processes_under(product)).empty(); }, 50);
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the product remain";
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(engines[1])));
}

// The pid of the first line of `kind` in the product's process record, and
// its program (0 and "" when there is none).
std::pair<int, std::string> recorded(const fs::path& product, const std::string& kind) {
  std::ifstream in(product / "engine" / "launcher.pids");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string k, program;
    int pid = 0, pgid = 0;
    unsigned long long ticks = 0;
    if (f >> k >> pid >> pgid >> ticks && k == kind) {
      std::getline(f >> std::ws, program);
      return {pid, program};
    }
  }
  return {0, ""};
}

// An engine started through a wrapper script (`exec` of the real program):
// the record names the program the service launched, and when the service
// has been killed outright the launcher's normal end still ends the engine.
TEST(LauncherEndToEnd, WrapperEngineEndsAfterAKilledService) {
  if (!scriv::testing::in_private_network()) GTEST_SKIP() << "needs a private network namespace for port 5005";
  if (!platform::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  temp_dir t;
  const fs::path product = real_service_product(t.path());
  const fs::path engine = product / "YanlanAPI_cpu";
  copy_program(scriv::testing::bin_dir() / "YanlanAPI.exe", engine / "engine_real");
  write_file(engine / "YanlanAPI.exe", "#!/bin/sh\nexec \"$(dirname \"$0\")/engine_real\" \"$@\"\n");
  ::chmod((engine / "YanlanAPI.exe").c_str(), 0755);
  write_file(engine / "Yanlan.lmke", "GGUF-test-model");
  x_display display(t.path(), "1024x768x24");
  ASSERT_TRUE(display.ok());
  process_guard launcher = window_launcher(product, t.path() / "launcher.out");
  ASSERT_TRUE(launcher.child);
  ASSERT_TRUE(eventually_true(
      [&] { return fs::exists(product / "engine" / "scrivd.log") &&
                   read_file(product / "engine" / "scrivd.log").find("YanlanAPI 就绪") != std::string::npos; },
      300))
      << "the service did not report its engine ready\n" << what_runs(product, t.path() / "launcher.out");
  const auto [engine_pid, program] = recorded(product, "engine");
  ASSERT_GT(engine_pid, 0) << read_file(product / "engine" / "launcher.pids");
  EXPECT_EQ(program, (engine / "YanlanAPI.exe").string());
  const int service_pid = recorded(product, "service").first;
  ASSERT_GT(service_pid, 0);

  ::kill(service_pid, SIGKILL);
  ASSERT_TRUE(eventually_true([&] { return !service_answers(); }, 50));
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(engine_pid))) << "the engine outlives its service";

  auto closed = platform::run_command(
      {(scriv::testing::bin_dir() / "launcher_screenshot").string(), "--close", "砚澜降AI · 本地端"}, 10);
  EXPECT_EQ(closed.exit_code, 0) << closed.output;
  EXPECT_TRUE(platform::wait_process(*launcher.child, 30).has_value());
  EXPECT_TRUE(eventually_true([&] { return !fs::exists("/proc/" + std::to_string(engine_pid)); }, 50));
  std::vector<int> left;
  eventually_true([&] { return (left = processes_under(product)).empty(); }, 50);
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the product remain";
}

// A preparation that fails (a model container is expected, no download
// address is set) keeps the window on the loading page: the page at the
// service's address is never asked for (a stand-in server there would see
// the request), the window stays drawn, and no service is started.
TEST(LauncherEndToEnd, FailedPreparationKeepsTheLoadingPage) {
  if (!scriv::testing::in_private_network()) GTEST_SKIP() << "needs a private network namespace for port 5005";
  if (!platform::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  temp_dir t;
  const fs::path product = real_service_product(t.path());
  fs::create_directories(product / "YanlanAPI_cpu");
  fs::create_directories(t.path() / "www");
  process_guard page_server{platform::start_process(
      {"/usr/bin/python3", "-u", "-m", "http.server", "5005", "--bind", "127.0.0.1"}, (t.path() / "www").string(),
      (t.path() / "www.log").string())};
  ASSERT_TRUE(page_server.child);
  ASSERT_TRUE(eventually_true([] {
    platform::http_request req;
    req.url = "http://127.0.0.1:5005/";
    req.connect_timeout_s = 1;
    return platform::http_send(req).replied();
  }, 100));
  const std::string asked_before = read_file(t.path() / "www.log");
  x_display display(t.path(), "1280x800x24");
  ASSERT_TRUE(display.ok());
  process_guard launcher = failing_window_launcher(product, t.path() / "launcher.out");
  ASSERT_TRUE(launcher.child);
  shot loading;
  for (int i = 0; i < 30 && loading.colours <= 30; ++i) {
    sleep_ms(1000);
    loading = screenshot(t.path() / "loading.ppm");
  }
  EXPECT_GT(loading.colours, 30) << "the window looks blank";
  sleep_ms(4000);  // well past the 2 s after which a navigation would come
  EXPECT_TRUE(platform::is_running(*launcher.child));
  const std::string asked = read_file(t.path() / "www.log").substr(asked_before.size());
  EXPECT_EQ(asked.find("GET /?v="), std::string::npos) << asked;
  EXPECT_EQ(screenshot(t.path() / "later.ppm").colours > 30, true) << "the loading page went away";
  EXPECT_FALSE(fs::exists(product / "engine" / "scrivd.log"));
  auto closed = platform::run_command(
      {(scriv::testing::bin_dir() / "launcher_screenshot").string(), "--close", "砚澜降AI · 本地端"}, 10);
  EXPECT_EQ(closed.exit_code, 0) << closed.output;
  EXPECT_TRUE(platform::wait_process(*launcher.child, 30).has_value());
}

// After a failed preparation the frameless window can still be closed from
// the keyboard: its "关闭窗口" button (focused) and Escape. From its first
// frame the window shows the loading state (native widgets until the web
// view has painted), never a black or blank window.
// One case a key that closes the window, each a test of its own: each one
// takes a display and a launcher's whole failed preparation.
class FailedPreparation : public ::testing::TestWithParam<const char*> {};

TEST_P(FailedPreparation, LeavesAWayToCloseAndTheWindowIsNeverBlank) {
  if (!platform::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  const char* key = GetParam();
  temp_dir t;
  const fs::path product = real_service_product(t.path());
  fs::create_directories(product / "YanlanAPI_cpu");
  x_display display(t.path(), "1280x800x24");
  ASSERT_TRUE(display.ok());
  process_guard launcher = failing_window_launcher(product, t.path() / "launcher.out");
  ASSERT_TRUE(launcher.child);
  // Every screenshot with the window on the screen shows something drawn
  // (the name and the status text), from the first one on.
  int seen = 0;
  for (int i = 0; i < 40; ++i) {
    shot s = screenshot(t.path() / ("frame" + std::to_string(i) + ".ppm"));
    if (s.other > 0.05) {
      ++seen;
      EXPECT_GT(s.colours, 30) << "a blank or black window in screenshot " << i << " (" << s.colours
                               << " colours, the middle of the screen " << middle_colour(s) << ")";
    }
    sleep_ms(100);
  }
  EXPECT_GT(seen, 0) << "the window never appeared";
  // The failure text is on the page by now; the key closes the window and
  // the launcher ends.
  ASSERT_TRUE(eventually_true([&] { return text_or(t.path() / "launcher.out", "").find("[居中]") != std::string::npos; }, 100))
      << "the launcher did not centre its window\n" << what_runs(product, t.path() / "launcher.out");
  sleep_ms(1500);
  const bool ended = eventually_true(
      [&] {
        platform::run_command({(scriv::testing::bin_dir() / "launcher_screenshot").string(), "--key",
                               "砚澜降AI · 本地端", key},
                              10);
        return platform::wait_process(*launcher.child, 2).has_value();
      },
      600);
  EXPECT_TRUE(ended) << what_runs(product, t.path() / "launcher.out");
  platform::kill_process(*launcher.child);
}

INSTANTIATE_TEST_SUITE_P(LauncherEndToEnd, FailedPreparation, ::testing::Values("Return", "Escape"),
                         [](const ::testing::TestParamInfo<const char*>& key) { return std::string(key.param); });

// A display that takes the launcher's connection and never answers (an X
// server stalled on a busy machine) holds the toolkit's start without a
// limit: the launcher says what it waits for instead of staying silent.
TEST(LauncherEndToEnd, ADisplayThatNeverAnswersIsNamed) {
  if (!scriv::testing::in_private_network()) GTEST_SKIP() << "needs a private network namespace for the display's socket";
  temp_dir t;
  const fs::path product = static_service_product(t.path());
  // Display :87's abstract socket, which the X library tries first; in this
  // network namespace it is ours alone.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X87";
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), length), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 4), 0);
  struct socket_guard {
    int fd;
    ~socket_guard() { ::close(fd); }
  } listening{listener};
  const std::optional<std::string> display = platform::get_env("DISPLAY");
  ::setenv("DISPLAY", ":87", 1);
  process_guard launcher = window_launcher(product, t.path() / "launcher.out");
  if (display) ::setenv("DISPLAY", display->c_str(), 1); else ::unsetenv("DISPLAY");
  ASSERT_TRUE(launcher.child);
  EXPECT_TRUE(eventually_true(
      [&] { return text_or(t.path() / "launcher.out", "").find("正在等待显示 :87 应答...\n") != std::string::npos; }, 300))
      << "the launcher did not say it waits for the display\n" << what_runs(product, t.path() / "launcher.out");
  EXPECT_TRUE(platform::is_running(*launcher.child));
  EXPECT_FALSE(fs::exists(product / "engine" / "scrivd.log"));  // nothing starts before the window
}

// When WebKitGTK cannot be loaded, the launcher warns in a message box and
// ends without touching the engine directory or starting the service.
TEST(LauncherEndToEnd, RuntimeMissingShowsTheWarningOnly) {
  if (!platform::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  temp_dir t;
  const fs::path product = static_service_product(t.path());
  x_display display(t.path(), "1024x768x24");
  ASSERT_TRUE(display.ok());
  std::string path = platform::get_env("PATH").value_or("");
  ::setenv("YANLAN_WEBKIT_LIBRARY", "libwebkit2gtk-missing.so.0", 1);
  ::setenv("PATH", "/nonexistent", 1);
  process_guard launcher{platform::start_process({(product / "launcher").string()}, product.string(),
                                          (t.path() / "launcher.out").string())};
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("YANLAN_WEBKIT_LIBRARY");
  ASSERT_TRUE(launcher.child);
  // The box waits for the user.
  const bool closed = eventually_true(
      [&] {
        return platform::run_command({(scriv::testing::bin_dir() / "launcher_screenshot").string(),
                                      "--close", "砚澜降AI · 需要安装组件"},
                                     10)
                   .exit_code == 0;
      },
      600);
  EXPECT_TRUE(closed) << what_runs(product, t.path() / "launcher.out") << "\nthe display server said:\n"
                      << read_file(t.path() / "xvfb.out") << "\na client of the display now: "
                      << platform::run_command({(scriv::testing::bin_dir() / "launcher_screenshot").string()}, 30)
                             .output;
  EXPECT_TRUE(platform::wait_process(*launcher.child, 30).has_value());
  platform::kill_process(*launcher.child);
  EXPECT_FALSE(fs::exists(product / "engine" / "scrivd.log"));
  // The text names what is missing on Linux and how to install it.
  const std::string out = read_file(t.path() / "launcher.out");
  EXPECT_NE(out.find("检测到缺少 WebKitGTK 运行库（libwebkit2gtk-missing.so.0）"), std::string::npos) << out;
  EXPECT_NE(out.find("sudo apt install libwebkit2gtk-4.1-0"), std::string::npos) << out;
  EXPECT_EQ(out.find("WebView2"), std::string::npos) << out;
  EXPECT_EQ(out.find("重启电脑】"), std::string::npos) << out;
}

}  // namespace
}  // namespace scriv::launcher
