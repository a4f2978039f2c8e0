// The launcher's start-up: geometry rules, the loading page's status
// scripts, the update notice, and the three ways of running over a fake
// shell (window, runtime missing, console).
#include "launcher/launcher.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "fake_shell.h"
#include "launcher/loading_page.h"
#include "launcher/update_notice.h"
#include "support/standin_server.h"
#include "support/test_support.h"

namespace scriv::launcher {
namespace {

using scriv::launcher::testing::fake_shell;
using scriv::launcher::testing::fake_window;
using scriv::testing::temp_dir;
using scriv::testing::write_file;

TEST(Geometry, ScreenSizeAndWindow) {
  struct row {
    std::optional<screen_metrics> metrics;
    screen_size screen;
    window_geometry window;
  } rows[] = {
      {screen_metrics{1920, 1080, 96}, {1920, 1080}, {1400, 770, 260, 155}},
      {screen_metrics{1920, 1080, 144}, {1280, 720}, {1177, 648, 51, 36}},
      {screen_metrics{640, 480, 96}, {800, 600}, {736, 540, 32, 30}},
      {screen_metrics{0, 0, 0}, {800, 600}, {736, 540, 32, 30}},
      {std::nullopt, {1920, 1080}, {1400, 770, 260, 155}},
  };
  for (const auto& r : rows) {
    auto s = _screen_size(r.metrics);
    EXPECT_EQ(s.width, r.screen.width);
    EXPECT_EQ(s.height, r.screen.height);
    auto g = window_geometry_for(s);
    EXPECT_EQ(g.width, r.window.width);
    EXPECT_EQ(g.height, r.window.height);
    EXPECT_EQ(g.x, r.window.x);
    EXPECT_EQ(g.y, r.window.y);
  }
}

TEST(LoadingPage, StatusScripts) {
  // Quotes, backslashes and markup stay text inside one JSON literal; a line
  // feed shows as a space.
  std::string s = status_script("它's \\ <b>x</b>\n\"y\"");
  EXPECT_NE(s.find("textContent=\"\\u5b83's \\\\ <b>x</b> \\\"y\\\"\""), std::string::npos) << s;
  EXPECT_EQ(s.find("innerHTML"), std::string::npos);
  std::string ready = status_script("✅ 本地服务就绪");
  EXPECT_NE(ready.find("width='100%'"), std::string::npos);
  EXPECT_NE(ready.find("600"), std::string::npos);
  EXPECT_EQ(ready.find("✅"), std::string::npos);  // the mark is not shown as text
  // The check mark's title names what is ready: 本地服务就绪.
  EXPECT_NE(ready.find("readyText');if(t)t.textContent=\"\\u672c\\u5730\\u670d\\u52a1\\u5c31\\u7eea\""),
            std::string::npos)
      << ready;
  // A later text (the engine's state) shows under the check mark too.
  EXPECT_NE(status_script("⏳ 引擎正在加载模型").find("readyNote"), std::string::npos);
  // The hourglass needs an emoji font: the page draws its own mark instead.
  const std::string waiting = status_script("⏳ 引擎正在加载模型");
  EXPECT_EQ(waiting.find("⏳"), std::string::npos) << waiting;
  EXPECT_NE(waiting.find("toggle('waiting',true)"), std::string::npos) << waiting;
  EXPECT_NE(status_script("正在准备引擎").find("toggle('waiting',false)"), std::string::npos);
  EXPECT_EQ(without_waiting_mark("⏳ 引擎正在加载模型"), "引擎正在加载模型");
  EXPECT_NE(std::string(LOADING_HTML).find(".waiting::before"), std::string::npos);
  std::string page = LOADING_HTML;
  for (const char* part : {"id=\"cv\"", "· 本地智能改写引擎 ·", "正在准备引擎...", "id=\"ready\"", "服务就绪", "#f1ece1"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(page.find("http"), std::string::npos);  // nothing fetched from outside
}

TEST(UpdateNotice, CheckAndBanner) {
  httplib::Server server;
  int status = 200;
  std::string body;
  server.Get("/api/check_update_mod", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  scriv::testing::standin_server serving(server);
  const int port = serving.port();

  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/check_update_mod";
  struct row {
    int status;
    std::string body;
    std::optional<std::pair<std::string, std::string>> result;
  } rows[] = {
      {200, R"({"latest_version": "1.1.4", "download_url": "https://x"})", std::nullopt},
      // update_banner_compares_versions_as_numbers: any other version text
      // is news, an older one or one that is no number included.
      {200, R"({"latest_version": "1.0.0", "download_url": "https://x"})", std::make_pair("https://x", "1.0.0")},
      {200, R"({"latest_version": "1.1.3", "download_url": "https://x"})", std::make_pair("https://x", "1.1.3")},
      {200, R"({"latest_version": "1.2.0-beta", "download_url": "https://x"})", std::make_pair("https://x", "1.2.0-beta")},
      {200, R"({"latest_version": "v1.2", "download_url": "https://x"})", std::make_pair("https://x", "v1.2")},
      {200, R"({"latest_version": "1.2\"x", "download_url": "https://x"})", std::make_pair("https://x", "1.2\"x")},
      {200, R"({"latest_version": "1.1.4 ", "download_url": "https://x"})", std::make_pair("https://x", "1.1.4 ")},
      {200, R"({"latest_version": "", "download_url": "https://x"})", std::nullopt},
      {200, R"({"download_url": "https://x"})", std::nullopt},
      {500, R"({"latest_version": "1.2.0", "download_url": "https://d/new"})", std::make_pair("https://d/new", "1.2.0")},
      {200, R"({"latest_version": "1.2.0"})", std::make_pair("", "1.2.0")},
      {200, R"({"latest_version": 2})", std::nullopt},
      {200, "not json", std::nullopt},
      {200, "[1]", std::nullopt},
  };
  for (const auto& r : rows) {
    status = r.status;
    body = r.body;
    EXPECT_EQ(_check_update(url), r.result) << r.body;
  }
  EXPECT_EQ(_check_update(""), std::nullopt);
  serving.stop();
  EXPECT_EQ(_check_update(url), std::nullopt);  // unreachable

  std::string banner = banner_script("1.2.0", "https://d/new?a='b'");
  EXPECT_NE(banner.find("getElementById('updateBanner')"), std::string::npos);
  EXPECT_NE(banner.find("\"\\ud83d\\udce2 \\u53d1\\u73b0\\u65b0\\u7248\\u672c v1.2.0"), std::string::npos) << banner;
  EXPECT_NE(banner.find("var u=\"https://d/new?a='b'\";"), std::string::npos) << banner;
  EXPECT_NE(banner.find("'_blank'"), std::string::npos);
  // A quote in the version shows as text and cannot end the script's string.
  std::string quoted = banner_script("1.2\"x');alert(1);//", "https://d/new");
  EXPECT_NE(quoted.find("v1.2\\\"x');alert(1);//"), std::string::npos) << quoted;
  // Only http and https addresses are opened.
  for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", ""}) {
    std::string b = banner_script("1.2.0", bad);
    EXPECT_EQ(b.find("window.open"), std::string::npos) << bad;
  }
}

// A product directory with a stand-in service and a status route that answers.
struct FlowFixture : ::testing::Test {
  temp_dir t;
  httplib::Server server;
  std::optional<scriv::testing::standin_server> serving;
  int port = 0;
  std::vector<std::string> opened;
  std::mutex opened_mutex;
  std::mutex status_mutex;
  std::string status_json = "{}";
  void set_status(const std::string& json) {
    std::lock_guard<std::mutex> l(status_mutex);
    status_json = json;
  }
  launcher_settings settings;

  void SetUp() override {
    server.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> l(status_mutex);
      res.set_content(status_json, "application/json");
    });
    server.Get("/api/check_update_mod", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"latest_version": "9.0", "download_url": "https://example.com/d"})", "application/json");
    });
    port = serving.emplace(server).port();

    auto dir = t.path() / "engine" / "scrivd";
    std::filesystem::create_directories(dir);
    write_file(dir / "scrivd", "#!/bin/sh\nexec sleep 300\n");
    ::chmod((dir / "scrivd").c_str(), 0755);
    settings.base = t.path();
    settings.center_wait_s = 0;
    settings.navigate_wait_s = 0.01;
    settings.update_wait_s = 0.01;
    settings.update_url = base_url() + "/api/check_update_mod";
    settings.runtime_download_url = "https://webkitgtk.org/";
    settings.open_browser = [this](const std::string& u) {
      std::lock_guard<std::mutex> l(opened_mutex);
      opened.push_back(u);
      return true;
    };
    settings.now_s = [] { return 1700000000LL; };
  }
  void TearDown() override { serving.reset(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
  engine_options options() {
    engine_options o;
    o.base = t.path();
    o.url = base_url();
    o.polls = 3;
    o.poll_wait_s = 0.01;
    o.provisioning = provision_config{};
    o.provisioning->base = t.path();
    // The status route is this test's own server, standing for our service.
    o.listener_check = [] { return true; };
    return o;
  }
};

TEST_F(FlowFixture, WindowModeShowsLoadingPageThenServicePageAndBanner) {
  fake_shell shell;
  Engine engine(options());
  std::ostringstream out;
  std::istringstream in;
  shell.on_run = [&] {
    // The loop runs until the page closes the window; here: until the banner.
    auto w = shell.list.front();
    for (int i = 0; i < 400; ++i) {
      auto scripts = w->scripts_copy();
      if (!scripts.empty() && scripts.back().find("updateBanner") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    shell.handler("close", text::json::array());
  };
  EXPECT_EQ(run_launcher(&shell, engine, settings, in, out), 0);
  EXPECT_EQ(shell.created.title, "砚澜降AI · 本地端");
  EXPECT_EQ(shell.created.html, LOADING_HTML);
  EXPECT_EQ(shell.created.width, 1400);
  EXPECT_EQ(shell.created.x, 260);
  EXPECT_TRUE(shell.created.frameless);
  EXPECT_EQ(shell.created.background, "#f1ece1");
  EXPECT_EQ(out.str(), "[居中] 1400x770 → 屏幕 1920x1080 位置(260,155)\n");
  auto w = shell.list.empty() ? nullptr : shell.list.front();
  ASSERT_EQ(w, nullptr);  // closed through the page
  // The service ended with the window.
  ASSERT_TRUE(engine.srv_proc());
  EXPECT_FALSE(platform::is_running(*engine.srv_proc()));
}

TEST_F(FlowFixture, WindowModeSequenceOfScripts) {
  fake_shell shell;
  Engine engine(options());
  std::ostringstream out;
  std::istringstream in;
  std::shared_ptr<fake_window> w;
  shell.on_run = [&] {
    w = shell.list.front();
    for (int i = 0; i < 400 && w->scripts_copy().size() < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    w->navigate_ok = true;
    w->destroy();
  };
  run_launcher(&shell, engine, settings, in, out);
  ASSERT_TRUE(w);
  auto scripts = w->scripts_copy();
  ASSERT_GE(scripts.size(), 5u);
  EXPECT_NE(scripts[0].find("\\u5f15\\u64ce: CPU"), std::string::npos) << scripts[0];  // 引擎: CPU
  EXPECT_NE(scripts[2].find("width='100%'"), std::string::npos);                     // ✅ 本地服务就绪
  EXPECT_NE(scripts[3].find("readyNote"), std::string::npos);                        // the engine's state
  EXPECT_NE(scripts[4].find("updateBanner"), std::string::npos);
  EXPECT_EQ(w->navigations_copy(), (std::vector<std::string>{"http://127.0.0.1:5005?v=1700000000"}));
}

// A preparation that fails (here: a model container is expected but no
// download address is set) leaves the window on the loading page with the
// failure text as its last status: no navigation to an address where
// nothing answers, no service started, no wait for it. The console says
// the same and opens no browser.
TEST_F(FlowFixture, FailedPreparationKeepsTheLoadingPageWithItsReason) {
  const std::string reason = "模型下载失败：未配置下载地址（请设置 YANLAN_OSS_URL 或 YANLAN_SERVER_URL）";
  auto failing = [&] {
    engine_options o = options();
    std::filesystem::create_directories(t.path() / "YanlanAPI_cpu");
    o.provisioning->has_gpu = [] { return false; };
    o.provisioning->model = expected_file{1000, std::string(32, 'a')};
    return o;
  };
  {
    fake_shell shell;
    Engine engine(failing());
    std::ostringstream out;
    std::istringstream in;
    std::shared_ptr<fake_window> w;
    shell.on_run = [&] {
      w = shell.list.front();
      for (int i = 0; i < 400; ++i) {
        auto scripts = w->scripts_copy();
        if (!scripts.empty() && scripts.back() == failure_script()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // far past the wait before a navigation
      w->destroy();
    };
    run_launcher(&shell, engine, settings, in, out);
    ASSERT_TRUE(w);
    auto scripts = w->scripts_copy();
    ASSERT_GE(scripts.size(), 2u);
    EXPECT_EQ(scripts.back(), failure_script());
    EXPECT_EQ(scripts[scripts.size() - 2], status_script(reason));
    EXPECT_TRUE(w->navigations_copy().empty());
    EXPECT_FALSE(engine.srv_proc());
    std::lock_guard<std::mutex> l(opened_mutex);
    EXPECT_TRUE(opened.empty());
  }
  Engine engine(failing());
  std::ostringstream out;
  std::istringstream in("\n");
  EXPECT_EQ(run_launcher(nullptr, engine, settings, in, out), 0);
  EXPECT_EQ(out.str(), "引擎: CPU\n下载模型 Yanlan.enc（约1K，首次需等）...\n" + reason + "\n按回车退出");
  EXPECT_FALSE(engine.srv_proc());
  std::lock_guard<std::mutex> l(opened_mutex);
  EXPECT_TRUE(opened.empty());
}

TEST_F(FlowFixture, FailedNavigationOpensTheBrowser) {
  fake_shell shell;
  settings.update_url.clear();
  Engine engine(options());
  std::ostringstream out;
  std::istringstream in;
  shell.on_run = [&] {
    auto w = shell.list.front();
    w->navigate_ok = false;
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard<std::mutex> l(opened_mutex);
        if (!opened.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    w->destroy();
  };
  run_launcher(&shell, engine, settings, in, out);
  std::lock_guard<std::mutex> l(opened_mutex);
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:5005"}));
}

TEST_F(FlowFixture, RuntimeMissingWarnsAndTouchesNothing) {
  fake_shell shell;
  shell.runtime = false;
  Engine engine(options());
  std::ostringstream out;
  std::istringstream in;
  EXPECT_EQ(run_launcher(&shell, engine, settings, in, out), 0);
  ASSERT_EQ(shell.boxes.size(), 1u);
  EXPECT_EQ(shell.boxes[0].first, "砚澜降AI · 需要安装组件");
  // What is missing here and how to install it; nothing of WebView2 or a reboot.
  EXPECT_EQ(shell.boxes[0].second,
            "检测到缺少 WebKitGTK 运行库（libwebkit2gtk-4.1.so.0），界面无法正常显示。\n\n"
            "已打开 WebKitGTK 的主页，请按以下步骤操作：\n"
            "1. 在终端中安装：sudo apt install libwebkit2gtk-4.1-0\n"
            "2. 安装完成后，重新打开「砚澜降AI」（无需重启电脑）。\n\n"
            "（若已安装仍提示，请检查设置 YANLAN_WEBKIT_LIBRARY 指向的运行库）");
  EXPECT_EQ(out.str(), shell.boxes[0].second + "\n");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://webkitgtk.org/"}));
  EXPECT_TRUE(shell.list.empty());
  EXPECT_FALSE(engine.srv_proc());
  EXPECT_FALSE(std::filesystem::exists(t.path() / "engine" / "scrivd.log"));
}

TEST_F(FlowFixture, ConsoleModeWritesStatusLinesAndWaitsForEnter) {
  Engine engine(options());
  std::ostringstream out;
  std::istringstream in("\n");
  EXPECT_EQ(run_launcher(nullptr, engine, settings, in, out), 0);
  // Readiness of what is ready only (the stand-in names no engine), the
  // address, and the prompt (no line break after it).
  EXPECT_EQ(out.str(),
            "引擎: CPU\n启动本地服务...\n✅ 本地服务就绪\n"
            "⚠️ 引擎未运行：推理引擎没有启动（详见 engine/scrivd.log），现在还不能改写\n"
            "页面地址：http://127.0.0.1:5005（请在浏览器中打开）\n按回车退出");
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:5005"}));
  ASSERT_TRUE(engine.srv_proc());
  EXPECT_FALSE(platform::is_running(*engine.srv_proc()));
}

// Console output that another thread may read while the launcher writes.
struct locked_text : std::streambuf {
  std::mutex m;
  std::string s;
  std::string text() {
    std::lock_guard<std::mutex> l(m);
    return s;
  }
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard<std::mutex> l(m);
    s += static_cast<char>(c);
    return c;
  }
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    std::lock_guard<std::mutex> l(m);
    s.append(p, static_cast<std::size_t>(n));
    return n;
  }
};

// A console input whose Enter comes only once `ready` says so (or after 10 s).
struct late_enter : std::streambuf {
  std::function<bool()> ready;
  bool given = false;
  char nl = '\n';
  int underflow() override {
    if (given) return traits_type::eof();
    for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    given = true;
    setg(&nl, &nl, &nl + 1);
    return '\n';
  }
};

// A state change that comes while the prompt waits stands on its own line,
// and the prompt follows it again.
TEST_F(FlowFixture, ConsoleStateChangeAfterThePromptHasItsOwnLine) {
  set_status(R"({"engineWaiting": true, "isModelLoaded": false})");
  settings.engine_watch_s = 0.01;
  Engine engine(options());
  locked_text written;
  std::ostream out(&written);
  auto out_has = [&](const std::string& what) { return written.text().find(what) != std::string::npos; };
  std::atomic<bool> flipped{false};
  late_enter enter;
  int looks = 0;
  enter.ready = [&] {
    // Once the prompt stands, the engine loads; Enter comes after its line
    // has been written (the watch looks every 10 ms).
    if (!flipped.exchange(true)) set_status(R"({"engineWaiting": false, "isModelLoaded": true})");
    return out_has(ENGINE_LOADED_TEXT) || ++looks > 1000;
  };
  std::istream in(&enter);
  EXPECT_EQ(run_launcher(nullptr, engine, settings, in, out), 0);
  const std::string prompt = "按回车退出";
  const std::string said = written.text();
  EXPECT_NE(said.find("（请在浏览器中打开）\n" + prompt + "\n" + ENGINE_LOADED_TEXT + "\n" + prompt), std::string::npos)
      << said;
  EXPECT_EQ(said.find(prompt + ENGINE_LOADED_TEXT), std::string::npos) << said;
}

// The console says each change of the engine's state, and which of engine
// or model is missing, until the engine has loaded.
TEST_F(FlowFixture, ConsoleSaysEachChangeOfTheEngineState) {
  Engine engine(options());
  set_status(R"({"engineWaiting": false, "isModelLoaded": false, "engineMissing": "model"})");
  EXPECT_EQ(engine.engine_status_text(),
            "⚠️ 引擎未运行：未找到模型 Yanlan.lmke 或 Yanlan.enc（详见 engine/scrivd.log），现在还不能改写");
  set_status(R"({"engineWaiting": false, "isModelLoaded": false, "engineMissing": "engine"})");
  EXPECT_EQ(engine.engine_status_text(),
            "⚠️ 引擎未运行：未找到推理引擎 YanlanAPI.exe（详见 engine/scrivd.log），现在还不能改写");
  set_status(R"({"engineWaiting": true, "isModelLoaded": false})");
  std::mutex m;
  std::vector<std::string> said;
  auto lines = [&] {
    std::lock_guard<std::mutex> l(m);
    return said;
  };
  {
    engine_watch watch(engine, 0.01, [&](const std::string& s) {
      std::lock_guard<std::mutex> l(m);
      said.push_back(s);
    }, "⏳ 引擎正在加载模型，加载完成后才能改写");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(lines().empty()) << "no change, no line";
    set_status(R"({"engineWaiting": false, "isModelLoaded": true})");
    for (int i = 0; i < 200 && lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(lines(), std::vector<std::string>{ENGINE_LOADED_TEXT}) << "said once, and the watch ends there";
}

}  // namespace
}  // namespace scriv::launcher
