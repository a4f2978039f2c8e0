// A recording stand-in for the web-view shell: windows that log scripts,
// navigations and moves, and dialogs with scripted answers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "launcher/web_shell.h"

namespace scriv::launcher::testing {

// Lets the launcher run without a display while a test plays the user. create_window keeps the
// options and the page handler, then lists a new window that points back to its shell; run calls
// the launcher's side work first and on_run after it, where an event loop would sit. Windows log
// what they are told under their own mutex, and the shell guards its window list with another, so
// a test can poll copies while a launcher thread still writes. Destroying a window marks it dead
// and takes it off the shell's list.
class fake_window : public web_window {
 public:
  explicit fake_window(std::string t, window_rect r = {0, 0, 1400, 770}) : title_(std::move(t)), rect_(r) {}
  bool run_script(const std::string& s) override {
    std::lock_guard<std::mutex> l(m_);
    scripts.push_back(s);
    // The script is logged even on a dead window; only the return value shows that it did not run.
    return alive;
  }
  bool navigate(const std::string& url) override {
    std::lock_guard<std::mutex> l(m_);
    navigations.push_back(url);
    // navigate_ok set to false makes a live window refuse the address, which is still logged.
    return alive && navigate_ok;
  }
  void minimize() override { minimized = true; }
  void destroy() override;
  std::string title() override { return title_; }
  std::optional<window_rect> rect() override {
    std::lock_guard<std::mutex> l(m_);
    return measurable ? std::optional<window_rect>(rect_) : std::nullopt;
  }
  bool move_to(int x, int y) override {
    std::lock_guard<std::mutex> l(m_);
    rect_.x = x;
    rect_.y = y;
    ++moves;
    return alive;
  }
  std::vector<std::string> scripts_copy() {
    std::lock_guard<std::mutex> l(m_);
    return scripts;
  }
  std::vector<std::string> navigations_copy() {
    std::lock_guard<std::mutex> l(m_);
    return navigations;
  }

  std::mutex m_;
  std::string title_;
  window_rect rect_;
  std::vector<std::string> scripts, navigations;
  bool alive = true, navigate_ok = true, minimized = false, measurable = true;
  int moves = 0;
  // Not owned, and null for a window built directly; destroy then only clears alive. A shell set
  // here must still exist when destroy is called.
  class fake_shell* shell = nullptr;
};

class fake_shell : public web_shell {
 public:
  bool has_web_runtime() override { return runtime; }
  std::shared_ptr<web_window> create_window(const window_options& o, page_call_handler on_call) override {
    created = o;
    handler = std::move(on_call);
    auto w = std::make_shared<fake_window>(o.title, window_rect{o.x, o.y, o.width, o.height});
    w->shell = this;
    std::lock_guard<std::mutex> l(m_);
    list.push_back(w);
    return w;
  }
  void run(std::function<void()> beside) override {
    if (beside) beside();
    // The test's part of the session: run returns, and the launcher goes on to its shutdown, as
    // soon as this does.
    if (on_run) on_run();
  }
  std::vector<std::shared_ptr<web_window>> windows() override {
    std::lock_guard<std::mutex> l(m_);
    return {list.begin(), list.end()};
  }
  std::optional<screen_metrics> screen() override { return metrics; }
  std::optional<std::vector<std::string>> open_files_dialog(web_window*, bool multiple,
                                                            const std::vector<file_type>& types,
                                                            const std::string& folder) override {
    last_multiple = multiple;
    last_types = types;
    last_folder = folder;
    return open_answer;
  }
  std::optional<std::string> save_dialog(web_window*, const std::string& name, const std::vector<file_type>& types,
                                         const std::string& folder) override {
    last_default_name = name;
    last_types = types;
    last_folder = folder;
    return save_answer;
  }
  std::optional<std::string> folder_dialog(web_window*) override { return folder_answer; }
  void message_box(const std::string& title, const std::string& text) override {
    boxes.emplace_back(title, text);
  }
  void forget(fake_window* w) {
    std::lock_guard<std::mutex> l(m_);
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->get() == w) {
        list.erase(it);
        // The erase invalidates the iterator, so the loop must end here.
        break;
      }
    }
  }

  std::mutex m_;
  bool runtime = true;
  std::optional<screen_metrics> metrics = screen_metrics{1920, 1080, 96};
  std::vector<std::shared_ptr<fake_window>> list;
  window_options created;
  page_call_handler handler;
  std::function<void()> on_run;
  std::optional<std::vector<std::string>> open_answer;
  std::optional<std::string> save_answer, folder_answer;
  bool last_multiple = false;
  std::vector<file_type> last_types;
  // Starts as a word rather than empty, so a test can tell a dialog that was never opened from one
  // given an empty folder.
  std::string last_default_name, last_folder = "unset";
  std::vector<std::pair<std::string, std::string>> boxes;
};

inline void fake_window::destroy() {
  alive = false;
  // Must stay the last step: the list may hold the final reference, and then this window is gone
  // when forget returns.
  if (shell) shell->forget(this);
}

}  // namespace scriv::launcher::testing
