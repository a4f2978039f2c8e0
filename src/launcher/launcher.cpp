#include "launcher/launcher.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "launcher/loading_page.h"
#include "launcher/update_notice.h"
#include "platform/process.h"
#include "platform/settings.h"

namespace scriv::launcher {
namespace {

// The console's prompt: the answer is typed after it, on its line.
constexpr const char* PROMPT = "按回车退出";

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

void line(std::ostream& out, const std::string& text) {
  out << text << '\n';
  out.flush();
}

}  // namespace

screen_size _screen_size(const std::optional<screen_metrics>& metrics) {
  if (!metrics) return {1920, 1080};
  double scale = metrics->dpi > 0 ? metrics->dpi / 96.0 : 1.0;
  int w = static_cast<int>(std::trunc(metrics->width / scale));
  int h = static_cast<int>(std::trunc(metrics->height / scale));
  return {std::max(w, 800), std::max(h, 600)};
}

window_geometry window_geometry_for(const screen_size& s) {
  window_geometry g;
  g.width = std::min(1400, static_cast<int>(std::trunc(0.92 * s.width)));
  g.height = std::min(770, static_cast<int>(std::trunc(0.9 * s.height)));
  g.x = std::max((s.width - g.width) / 2, 0);
  g.y = std::max((s.height - g.height) / 2, 0);
  return g;
}

std::string runtime_missing_text(const std::string& library) {
  return "检测到缺少 WebKitGTK 运行库（" + library + "），界面无法正常显示。\n"
         "\n"
         "已打开 WebKitGTK 的主页，请按以下步骤操作：\n"
         "1. 在终端中安装：sudo apt install libwebkit2gtk-4.1-0\n"
         "2. 安装完成后，重新打开「砚澜降AI」（无需重启电脑）。\n"
         "\n"
         "（若已安装仍提示，请检查设置 YANLAN_WEBKIT_LIBRARY 指向的运行库）";
}

launcher_settings launcher_settings_from_environment(const std::filesystem::path& base) {
  launcher_settings s;
  s.base = base;
  s.update_url = update_url();
  s.runtime_download_url = platform::setting("WEBVIEW_DOWNLOAD_URL", "https://webkitgtk.org/");
  s.open_browser = [](const std::string& url) { return platform::open_in_browser(url); };
  s.now_s = [] { return static_cast<long long>(std::time(nullptr)); };
  return s;
}

void end_service_on_signals(Engine& engine) {
  platform::on_end_signals([&engine](int) { engine.stop(); });
}

void _center_window(web_shell& shell, window_state& state, std::ostream& out, double wait_s) {
  sleep_s(wait_s);
  auto w = _find_yanlan_window(shell);
  if (!w) {
    line(out, "[居中] 未找到主窗口");
    return;
  }
  try {
    state.set_hwnd(w);
    auto r = w->rect();
    auto screen = shell.screen();
    if (!r || !screen) throw std::runtime_error(!r ? "无法读取窗口位置" : "无法读取屏幕大小");
    // Both in physical pixels: the window as it is, the screen undivided.
    int x = std::max((screen->width - r->width) / 2, 0);
    int y = std::max((screen->height - r->height) / 2, 0);
    if (!w->move_to(x, y)) throw std::runtime_error("窗口已关闭");
    line(out, "[居中] " + std::to_string(r->width) + "x" + std::to_string(r->height) + " → 屏幕 " +
                  std::to_string(screen->width) + "x" + std::to_string(screen->height) + " 位置(" +
                  std::to_string(x) + "," + std::to_string(y) + ")");
  } catch (const std::exception& e) {
    line(out, std::string("[居中] 失败: ") + e.what());
  }
}

void _prep(Engine& engine, const std::shared_ptr<web_window>& window, const launcher_settings& settings) {
  if (!engine.prepare([&](const std::string& m) { _set_window_status(*window, m); })) {
    // Nothing answers at the service's address: navigating there would
    // replace the failure text with the web view's own error page. The
    // window keeps the loading page, its last status text saying why.
    _set_window_failed(*window);
    return;
  }
  sleep_s(settings.navigate_wait_s);
  std::string target = URL + "?v=" + std::to_string(settings.now_s());
  if (!window->navigate(target)) settings.open_browser(URL);
  std::string url = settings.update_url;
  double wait = settings.update_wait_s;
  std::thread([window, url, wait] { _notify_update(*window, url, wait); }).detach();
}

engine_watch::engine_watch(Engine& engine, double every_s, std::function<void(const std::string&)> say,
                           std::string last)
    : thread_([this, &engine, every_s, say = std::move(say), last = std::move(last)]() mutable {
        std::unique_lock<std::mutex> lock(mutex_);
        // Until the engine has loaded: nothing changes after that.
        while (last != ENGINE_LOADED_TEXT) {
          if (wake_.wait_for(lock, std::chrono::duration<double>(every_s), [this] { return ended_; })) return;
          lock.unlock();
          std::string now = engine.engine_status_text();
          if (now != last) say(now);
          last = std::move(now);
          lock.lock();
        }
      }) {}

engine_watch::~engine_watch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

int run_launcher(web_shell* shell, Engine& engine, const launcher_settings& settings, std::istream& in,
                 std::ostream& out) {
  if (!shell) {
    // Console mode: no window, no centring, no update notice.
    // After a failed preparation there is nothing of ours to open: its
    // failure text is the last line above the prompt.
    std::mutex out_mutex;
    std::string last;
    bool prompt_shown = false;  // the prompt waits on its own line for the answer
    auto say = [&](const std::string& m) {
      std::lock_guard<std::mutex> lock(out_mutex);
      // A state change that comes while the prompt waits gets a line of its
      // own, and the prompt is shown again under it.
      if (prompt_shown) out << '\n';
      line(out, m);
      if (prompt_shown) out << PROMPT << std::flush;
      last = m;
    };
    std::optional<engine_watch> watch;
    if (engine.prepare(say)) {
      // Its last text tells the engine's state; each change of it follows.
      const std::string engine_text = last;
      say("页面地址：" + URL + "（请在浏览器中打开）");
      settings.open_browser(URL);
      watch.emplace(engine, settings.engine_watch_s, say, engine_text);
    }
    {
      // A prompt, not a status line: the answer is typed after it.
      std::lock_guard<std::mutex> lock(out_mutex);
      out << PROMPT << std::flush;
      prompt_shown = true;
    }
    std::string answer;
    std::getline(in, answer);
    watch.reset();
    engine.stop();
    return 0;
  }
  if (!shell->has_web_runtime()) {
    const std::string text = runtime_missing_text(webkit_library());
    // Also on the terminal the launcher may have been started from.
    line(out, text);
    shell->message_box(RUNTIME_MISSING_TITLE, text);
    settings.open_browser(settings.runtime_download_url);
    return 0;
  }
  window_geometry g = window_geometry_for(_screen_size(shell->screen()));
  window_state state;
  auto api = std::make_shared<WindowApi>(*shell, state);
  window_options options;
  options.title = WINDOW_TITLE;
  options.html = LOADING_HTML;
  options.width = g.width;
  options.height = g.height;
  options.x = g.x;
  options.y = g.y;
  options.resizable = true;
  options.background = WINDOW_BACKGROUND;
  options.frameless = true;
  options.service_is_ours = [&engine] { return engine.service_is_ours(); };
  auto window =
      shell->create_window(options, [api](const std::string& name, const text::json& args) { return api->call(name, args); });
  if (!window) {
    line(out, "窗口创建失败");
    return 1;
  }
  // The provisioning thread does not keep the launcher alive: it ends with it.
  std::thread([&engine, window, settings] { _prep(engine, window, settings); }).detach();
  double wait = settings.center_wait_s;
  shell->run([shell, &state, &out, wait] { _center_window(*shell, state, out, wait); });
  engine.stop();
  return 0;
}

}  // namespace scriv::launcher
