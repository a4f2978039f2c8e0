// Internal to src/launcher.
// The desktop web-view shell, behind one small interface of our own so the
// launcher's logic runs unchanged over any shell (GTK 3 + WebKitGTK here, a
// recording fake in tests).
//
// Thread safety: every method may be called from any thread; the shell runs
// the work on its own user-interface thread and waits for it. Methods never
// throw and never print; a call on a window that is gone does nothing and
// reports failure.
//
// Page bridge (JS contract, for the service's page webui.html). A script
// injected at document start into the top frame defines `window.launcher`,
// whose functions each return a Promise of their result:
//   launcher.close()                       -> null     closes the window (ends the launcher)
//   launcher.minimize()                    -> null
//   launcher.move_by(dx, dy)               -> null     screen pixels; fractions cut towards zero
//   launcher.pick_files()                  -> [path, ...]   [] when cancelled
//   launcher.read_file(path)               -> text     "" when unreadable or not a path
//                                                       that pick_files gave in this run
//   launcher.read_document(path)           -> {text, note}   note: what a .docx held that is not imported
//   launcher.save_text(path, content)      -> true/false    UTF-8, "\r\n" line ends; false for a
//                                                       path that pick_save_path did not give
//   launcher.save_docx(path, content)      -> true/false    one paragraph per non-blank line
//   launcher.pick_save_path(default_name)  -> path     "" when cancelled; the dialog opens on
//                                                       the type of default_name's ending
//   launcher.pick_folder()                 -> path     "" when cancelled
//   launcher.shown_path(path)              -> text     the path as messages name it: ~/… below
//                                                       the home folder
// Calls are answered only while the window shows the service's own page
// (http://127.0.0.1:5005, served by our service: `service_is_ours`) or the
// launcher's loading page; otherwise the Promise is rejected. A page opened in a browser has no `window.launcher`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "text/json.h"

namespace scriv::launcher {

// A window rectangle in physical pixels.
struct window_rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The primary screen in physical pixels and its dots per inch (96 = 100 %).
struct screen_metrics {
  int width = 0, height = 0;
  int dpi = 0;  // 0 when unknown
};

// An open window of the shell; the object itself is the window's handle.
class web_window {
 public:
  virtual ~web_window() = default;
  // Runs a script in the page; false when it could not be handed over.
  virtual bool run_script(const std::string& script) = 0;
  // Navigates to an address; false when the call failed.
  virtual bool navigate(const std::string& url) = 0;
  virtual void minimize() = 0;
  virtual void destroy() = 0;
  virtual std::string title() = 0;
  // The window's rectangle; no value when it cannot be measured.
  virtual std::optional<window_rect> rect() = 0;
  // Moves the top-left corner (physical pixels), keeping size and stacking.
  virtual bool move_to(int x, int y) = 0;
  // The preparation shown on the loading page has failed: from now on
  // Escape closes the window (nothing else is left to do in it).
  virtual void preparation_failed() {}
  // One status text of the preparation, for a window that shows its own
  // widgets until the page has painted (they say the same as the page).
  virtual void show_status(const std::string& /*message*/) {}
};

struct window_options {
  std::string title;
  std::string html;  // the first content, given as text
  int width = 0, height = 0, x = 0, y = 0;  // logical pixels
  bool resizable = true;
  std::string background;  // "#rrggbb"
  bool frameless = true;
  // Asked when a page of the service's address has loaded: that page's
  // calls are answered only when this says that what serves the address is
  // our own service (another program may hold the port). Empty: every page
  // of the service's address is answered.
  std::function<bool()> service_is_ours;
};

// A page call: function name and JSON arguments in, JSON result out.
using page_call_handler = std::function<text::json(const std::string& name, const text::json& args)>;

// A file type of the open and save dialogs: description and pattern(s).
struct file_type {
  std::string description;  // "文本文件 (*.txt)"
  std::string pattern;      // "*.txt", or several joined by ";": "*.txt;*.docx"
};

class web_shell {
 public:
  virtual ~web_shell() = default;
  // Whether the web-view runtime (WebKitGTK here) can be loaded.
  virtual bool has_web_runtime() = 0;
  // Creates a window showing `options.html`; page calls go to `on_call`,
  // answered only for the service's own page and the launcher's own first
  // page. No value when the window cannot be made.
  virtual std::shared_ptr<web_window> create_window(const window_options& options, page_call_handler on_call) = 0;
  // Runs the shell's loop with `beside` started on a thread of its own;
  // returns when the last window has closed.
  virtual void run(std::function<void()> beside) = 0;
  // The open windows, the first one made first.
  virtual std::vector<std::shared_ptr<web_window>> windows() = 0;
  virtual std::optional<screen_metrics> screen() = 0;
  // Native dialogs on `owner`; no value when cancelled. The open and save
  // dialogs start in `folder`, or in the user's documents folder (the home
  // folder when there is none) when it is empty; patterns match names in
  // any case (REPORT.DOCX is a .docx file).
  virtual std::optional<std::vector<std::string>> open_files_dialog(web_window* owner, bool multiple,
                                                                    const std::vector<file_type>& types,
                                                                    const std::string& folder) = 0;
  virtual std::optional<std::string> save_dialog(web_window* owner, const std::string& default_name,
                                                 const std::vector<file_type>& types,
                                                 const std::string& folder) = 0;
  virtual std::optional<std::string> folder_dialog(web_window* owner) = 0;
  // A modal warning box with an OK button, without owner.
  virtual void message_box(const std::string& title, const std::string& text) = 0;
};

// The GTK 3 + WebKitGTK shell, or nothing when it cannot start (no display):
// the launcher then runs in console mode. WebKitGTK is loaded at run time
// (setting YANLAN_WEBKIT_LIBRARY, default "libwebkit2gtk-4.1.so.0"), so a
// machine without it still reaches the "runtime missing" warning.
std::unique_ptr<web_shell> open_gtk_shell();

// The WebKitGTK library the shell loads (setting YANLAN_WEBKIT_LIBRARY).
std::string webkit_library();

}  // namespace scriv::launcher
