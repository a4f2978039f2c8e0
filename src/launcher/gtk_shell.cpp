// The web-view shell on GTK 3 + WebKitGTK 4.1.
//
// WebKitGTK is not linked: it is opened at run time when the first window is
// made, so that a machine without it can still tell the user what is missing
// (the "runtime missing" way of the launcher). GTK itself is linked; without
// a display it cannot start and the launcher runs in console mode.
//
// GTK is single-threaded: every call from another thread is handed to the
// user-interface thread and waited for. Page calls are received there and
// run on a thread of their own, so a slow file read never freezes the window.
//
// The page bridge's script contract is described in web_shell.h.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "launcher/web_shell.h"
#include "launcher/webkit_bridge.h"
#include "platform/process.h"
#include "text/json.h"

namespace scriv::launcher {
namespace {

// How often a named display that refuses us is asked again (300 ms apart).
constexpr int DISPLAY_ATTEMPTS = 10;
// How long a named display may take to answer before the launcher says it
// waits for it.
constexpr std::chrono::seconds DISPLAY_NOTICE_AFTER{5};

// How long the native stand-in waits at most for the web view's first page.
constexpr guint COVER_LIMIT_S = 30;
// How often the stand-in looks whether the web view shows the page yet.
constexpr guint COVER_POLL_MS = 40;

class gtk_shell;

class gtk_window final : public web_window, public std::enable_shared_from_this<gtk_window> {
 public:
  gtk_window(gtk_shell& shell, page_call_handler on_call) : shell_(shell), on_call_(std::move(on_call)) {}
  bool run_script(const std::string& script) override;
  bool navigate(const std::string& url) override;
  void minimize() override;
  void destroy() override;
  std::string title() override;
  std::optional<window_rect> rect() override;
  bool move_to(int x, int y) override;
  void preparation_failed() override;
  void show_status(const std::string& message) override;

  gtk_shell& shell_;
  page_call_handler on_call_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Native widgets over the web view until its first page has painted (the
  // page says so through `shown`): a web view that is still starting shows
  // black, then blank, for seconds on a busy machine.
  GtkWidget* cover_ = nullptr;
  GtkWidget* cover_status_ = nullptr;
  std::string token_ = random_token();
  bool shown_ = false;           // the page said it has painted
  bool on_loading_page_ = true;  // until the first navigation
  // The page shown now is the service's own, served by our service (asked
  // of `service_check_` when it loaded); its calls are answered.
  bool service_page_trusted_ = false;
  std::function<bool()> service_check_;
  bool failed_ = false;          // the loading page shows a failed preparation
  bool alive_ = false;
  // Scripts sent before the page has loaded wait for it, so early status
  // texts are not lost; a navigation drops those meant for the old page.
  bool loaded_ = false;
  std::vector<std::string> pending_;
};

class gtk_shell final : public web_shell {
 public:
  gtk_shell() : ui_thread_(std::this_thread::get_id()) {}

  bool has_web_runtime() override { return webkit() != nullptr; }
  std::shared_ptr<web_window> create_window(const window_options& options, page_call_handler on_call) override;
  void run(std::function<void()> beside) override;
  std::vector<std::shared_ptr<web_window>> windows() override;
  std::optional<screen_metrics> screen() override;
  std::optional<std::vector<std::string>> open_files_dialog(web_window* owner, bool multiple,
                                                            const std::vector<file_type>& types,
                                                            const std::string& folder) override;
  std::optional<std::string> save_dialog(web_window* owner, const std::string& default_name,
                                         const std::vector<file_type>& types, const std::string& folder) override;
  std::optional<std::string> folder_dialog(web_window* owner) override;
  void message_box(const std::string& title, const std::string& text) override;

  // Runs `f` on the user-interface thread and waits for it; false when the
  // shell's loop has ended before it could run.
  bool on_ui(const std::function<void()>& f);
  // Hands `f` to the user-interface thread without waiting.
  void post_ui(std::function<void()> f);

  int scale() {
    int s = 1;
    on_ui([&] {
      GdkDisplay* d = gdk_display_get_default();
      GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
      if (!m && d) m = gdk_display_get_monitor(d, 0);
      if (m) s = std::max(1, gdk_monitor_get_scale_factor(m));
    });
    return s;
  }

  void forget(gtk_window* w) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if (it->get() == w) {
        windows_.erase(it);
        break;
      }
    }
    if (windows_.empty() && running_) gtk_main_quit();
  }

 private:
  GtkWindow* parent_of(web_window* owner) {
    auto* w = dynamic_cast<gtk_window*>(owner);
    return w && w->alive_ ? GTK_WINDOW(w->window_) : nullptr;
  }
  // GTK 3 matches patterns case-sensitively: "*.docx" becomes
  // "*.[dD][oO][cC][xX]" so REPORT.DOCX is offered too.
  static std::string any_case(const std::string& pattern) {
    std::string out;
    for (char c : pattern) {
      unsigned char u = static_cast<unsigned char>(c);
      if (std::isalpha(u)) {
        out += '[';
        out += static_cast<char>(std::tolower(u));
        out += static_cast<char>(std::toupper(u));
        out += ']';
      } else {
        out += c;
      }
    }
    return out;
  }
  // Runs a file chooser, then destroys it: the one file it was accepted
  // with, or nothing when it was cancelled or accepted without a file.
  static std::optional<std::string> chosen_file(GtkWidget* dlg) {
    std::optional<std::string> out;
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
        out = std::string(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dlg);
    return out;
  }
  // The dialog opens on the first type.
  void add_filters(GtkFileChooser* chooser, const std::vector<file_type>& types) {
    bool first = true;
    for (const auto& t : types) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, t.description.c_str());
      std::size_t start = 0;
      while (start <= t.pattern.size()) {
        std::size_t end = t.pattern.find(';', start);
        if (end == std::string::npos) end = t.pattern.size();
        if (end > start) gtk_file_filter_add_pattern(f, any_case(t.pattern.substr(start, end - start)).c_str());
        start = end + 1;
      }
      gtk_file_chooser_add_filter(chooser, f);
      if (first) gtk_file_chooser_set_filter(chooser, f);
      first = false;
    }
  }
  // The folder a dialog starts in: the caller's, else the user's documents.
  static void start_in(GtkFileChooser* chooser, const std::string& folder) {
    std::string dir = folder;
    if (dir.empty()) {
      const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
      dir = docs && g_file_test(docs, G_FILE_TEST_IS_DIR) ? docs : g_get_home_dir();
    }
    if (!dir.empty()) gtk_file_chooser_set_current_folder(chooser, dir.c_str());
  }

  std::thread::id ui_thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<gtk_window>> windows_;
  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};
};

struct ui_task {
  std::function<void()> f;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

gboolean run_ui_task(gpointer data) {
  auto* holder = static_cast<std::shared_ptr<ui_task>*>(data);
  auto task = *holder;
  delete holder;
  task->f();
  {
    std::lock_guard<std::mutex> lock(task->m);
    task->done = true;
  }
  task->cv.notify_all();
  return G_SOURCE_REMOVE;
}

bool gtk_shell::on_ui(const std::function<void()>& f) {
  if (std::this_thread::get_id() == ui_thread_) {
    f();
    return true;
  }
  if (ended_) return false;
  auto task = std::make_shared<ui_task>();
  task->f = f;
  g_main_context_invoke(nullptr, run_ui_task, new std::shared_ptr<ui_task>(task));
  std::unique_lock<std::mutex> lock(task->m);
  // A dialog may take as long as the user likes; only the loop's end stops the wait.
  while (!task->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return task->done; })) {
    if (ended_) return false;
  }
  return true;
}

void gtk_shell::post_ui(std::function<void()> f) {
  auto task = std::make_shared<ui_task>();
  task->f = std::move(f);
  g_main_context_invoke(nullptr, run_ui_task, new std::shared_ptr<ui_task>(task));
}

// --- page calls ------------------------------------------------------------

gboolean uncover_when_painted(gpointer data);

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* win = static_cast<gtk_window*>(data);
  const webkit_functions* wk = webkit();
  if (!wk || !win->alive_) return FALSE;
  const char* uri = wk->webkit_web_view_get_uri(win->view_);
  std::string page = uri ? uri : "";
  const bool own_page = (win->service_page_trusted_ && is_service_page(page)) ||
                        (win->on_loading_page_ && page == "about:blank");
  std::optional<text::json> message;
  if (wk->jsc_value_is_string(value)) {
    char* raw = wk->jsc_value_to_string(value);
    if (raw) {
      message = text::parse_json(raw);
      g_free(raw);
    }
  }
  if (!message || !message->is_object() || message->value("token", text::json("")) != win->token_ ||
      !(*message)["name"].is_string()) {
    wk->webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  std::string name = (*message)["name"].get<std::string>();
  // "shown" only lets the native stand-in give way, whatever page has
  // painted; every other call is the page's own.
  if (name != "shown" && !own_page) {
    wk->webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  if (name == "shown") {
    // The page has painted in its own process; the stand-in gives way once
    // the window has that picture too.
    if (win->cover_ && !win->shown_) {
      win->shown_ = true;
      g_timeout_add(COVER_POLL_MS, uncover_when_painted, new std::weak_ptr<gtk_window>(win->shared_from_this()));
    }
    JSCValue* v = wk->jsc_value_new_string(wk->jsc_value_get_context(value), "null");
    wk->webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }
  text::json args = message->contains("args") ? (*message)["args"] : text::json::array();
  wk->webkit_script_message_reply_ref(reply);
  g_object_ref(value);
  auto self = win->shared_from_this();
  std::thread([self, name, args, reply, value] {
    text::json result;
    try {
      result = self->on_call_(name, args);
    } catch (...) {
      result = nullptr;
    }
    std::string answer = text::write_request_body(result);
    self->shell_.post_ui([reply, value, answer] {
      const webkit_functions* w = webkit();
      JSCValue* v = w->jsc_value_new_string(w->jsc_value_get_context(value), answer.c_str());
      w->webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      w->webkit_script_message_reply_unref(reply);
      g_object_unref(value);
    });
  }).detach();
  return TRUE;
}

// A page that opens a new browsing context (the update banner's link): the
// address goes to the system browser, and only when it is http or https.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const webkit_functions* wk = webkit();
  if (!wk) return nullptr;
  WebKitURIRequest* request = wk->webkit_navigation_action_get_request(action);
  const char* uri = request ? wk->webkit_uri_request_get_uri(request) : nullptr;
  if (uri) {
    std::string target = uri;
    std::thread([target] { platform::open_in_browser(target); }).detach();
  }
  return nullptr;
}

void evaluate(gtk_window* win, const std::string& script) {
  webkit()->webkit_web_view_evaluate_javascript(win->view_, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* win = static_cast<gtk_window*>(data);
  if (!win->alive_) return;
  if (event == WEBKIT_LOAD_STARTED) win->service_page_trusted_ = false;
  if (event == WEBKIT_LOAD_COMMITTED) {
    // Whoever answered on the service's port served this page: a program
    // that took the port from us gets no file calls. Asked here, on the
    // user-interface thread, before any call of the new page is taken.
    const char* uri = webkit()->webkit_web_view_get_uri(win->view_);
    const bool service_page = uri && is_service_page(uri);
    win->service_page_trusted_ = service_page && (!win->service_check_ || win->service_check_());
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  win->loaded_ = true;
  auto scripts = std::move(win->pending_);
  win->pending_.clear();
  for (const auto& s : scripts) evaluate(win, s);
}

// Escape closes the window while the native stand-in still covers the web
// view (nothing else on it can take a key) and on a loading page that
// shows a failed preparation. There Return closes it too: the page's focused
// 关闭窗口 is the one thing it can mean, and answered here it needs no web
// process, which on a busy or broken machine may take no key at all.
gboolean on_key(GtkWidget* w, GdkEventKey* event, gpointer data) {
  auto* win = static_cast<gtk_window*>(data);
  const bool covered = win->cover_ && gtk_widget_get_visible(win->cover_);
  const bool failed_page = win->on_loading_page_ && win->failed_;
  const bool enter =
      event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter || event->keyval == GDK_KEY_ISO_Enter;
  if ((event->keyval == GDK_KEY_Escape && (covered || failed_page)) || (enter && failed_page)) {
    gtk_widget_destroy(w);
    return TRUE;
  }
  return FALSE;
}

// The stand-in gives way to the web view, and so does the keyboard: a
// hidden widget keeps no focus, and a window whose focus went with it hands
// no key to the page, whose focused 关闭窗口 button then never sees Return.
void hide_cover(gtk_window* win) {
  gtk_widget_hide(win->cover_);
  gtk_widget_grab_focus(GTK_WIDGET(win->view_));
}

// A web view that never says it has painted still gets the window after a
// while: the page's own status texts then show, or the writer sees why not.
gboolean uncover(gpointer data) {
  auto* holder = static_cast<std::weak_ptr<gtk_window>*>(data);
  if (auto win = holder->lock(); win && win->alive_ && win->cover_) hide_cover(win.get());
  delete holder;
  return G_SOURCE_REMOVE;
}

// True when the web view, drawn as the window would draw it now, shows more
// than its background. The page's own "painted" comes from the web process;
// on a busy machine the window gets that picture up to seconds later, and
// until then the view shows its background colour only.
bool view_shows_page(gtk_window* win) {
  GtkWidget* view = GTK_WIDGET(win->view_);
  const int w = gtk_widget_get_allocated_width(view), h = gtk_widget_get_allocated_height(view);
  if (w <= 1 || h <= 1) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(view, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  long differing = 0;
  if (data) {
    const std::uint32_t first = *reinterpret_cast<const std::uint32_t*>(data) & 0xffffffu;
    for (int y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < w; ++x) differing += (row[x] & 0xffffffu) != first;
    }
  }
  cairo_surface_destroy(surface);
  // A name and a status line are a few hundred pixels at the least.
  return differing > 200;
}

gboolean uncover_when_painted(gpointer data) {
  auto* holder = static_cast<std::weak_ptr<gtk_window>*>(data);
  auto win = holder->lock();
  if (win && win->alive_ && win->cover_ && gtk_widget_get_visible(win->cover_)) {
    if (!view_shows_page(win.get())) return G_SOURCE_CONTINUE;
    hide_cover(win.get());
  }
  delete holder;
  return G_SOURCE_REMOVE;
}

// The window manager's close (the title bar's ×, Alt+F4) goes through the
// page as its own × does, so a rewrite under way is not thrown away without
// a question: the page asks when work is under way and closes the window
// through its bridge. A window without the service's page closes at once.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<gtk_window*>(data);
  if (!win->alive_ || !win->loaded_ || !win->service_page_trusted_ || win->on_loading_page_) return FALSE;
  evaluate(win, "window.scrivAskClose ? window.scrivAskClose() : window.launcher.close();");
  return TRUE;
}

void close_clicked(GtkButton*, gpointer data) {
  auto* win = static_cast<gtk_window*>(data);
  if (win->alive_) gtk_widget_destroy(win->window_);
}

// The window's look in native widgets while the web view starts: the name,
// the first status text, and a way out.
GtkWidget* native_cover(gtk_window* win, const std::string& background) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  gtk_widget_set_halign(box, GTK_ALIGN_FILL);
  gtk_widget_set_valign(box, GTK_ALIGN_FILL);
  gtk_widget_set_name(box, "scriv-cover");
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rules = "#scriv-cover{background-color:" + background +
                            ";}"
                            "#scriv-title{color:#e0453a;font-size:44px;font-weight:bold;letter-spacing:6px;}"
                            "#scriv-sub{color:#6f6758;font-size:13px;letter-spacing:3px;}"
                            "#scriv-status{color:#e0453a;font-size:13px;letter-spacing:1px;}"
                            "#scriv-close{color:#4a4338;background:transparent;border:0;box-shadow:none;}";
  gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkWidget* close = gtk_button_new_with_label("×");
  gtk_widget_set_name(close, "scriv-close");
  // A pointer's way out: the keyboard's stays with the web view (Escape
  // closes while the stand-in covers it), so a Return typed early cannot
  // close the window.
  gtk_widget_set_can_focus(close, FALSE);
  gtk_widget_set_tooltip_text(close, "关闭");
  g_signal_connect(close, "clicked", G_CALLBACK(close_clicked), win);
  gtk_box_pack_end(GTK_BOX(top), close, FALSE, FALSE, 6);
  gtk_box_pack_start(GTK_BOX(box), top, FALSE, FALSE, 6);
  GtkWidget* middle = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_widget_set_valign(middle, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(middle, TRUE);
  GtkWidget* title = gtk_label_new("砚澜降AI");
  gtk_widget_set_name(title, "scriv-title");
  GtkWidget* sub = gtk_label_new("· 本地智能改写引擎 ·");
  gtk_widget_set_name(sub, "scriv-sub");
  GtkWidget* spinner = gtk_spinner_new();
  gtk_spinner_start(GTK_SPINNER(spinner));
  GtkWidget* status = gtk_label_new("正在准备引擎...");
  gtk_widget_set_name(status, "scriv-status");
  gtk_label_set_line_wrap(GTK_LABEL(status), TRUE);
  win->cover_status_ = status;
  for (GtkWidget* w : {title, sub, spinner, status}) gtk_box_pack_start(GTK_BOX(middle), w, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), middle, TRUE, TRUE, 0);
  return box;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* win = static_cast<gtk_window*>(data);
  win->alive_ = false;
  win->shell_.forget(win);
}

// --- windows ---------------------------------------------------------------

bool gtk_window::run_script(const std::string& script) {
  bool ok = false;
  shell_.on_ui([&] {
    if (!alive_ || !webkit()) return;
    if (loaded_) {
      evaluate(this, script);
    } else {
      pending_.push_back(script);
    }
    ok = true;
  });
  return ok;
}

bool gtk_window::navigate(const std::string& url) {
  bool ok = false;
  shell_.on_ui([&] {
    const webkit_functions* wk = webkit();
    if (!alive_ || !wk) return;
    on_loading_page_ = false;
    service_page_trusted_ = false;
    loaded_ = false;
    pending_.clear();
    wk->webkit_web_view_load_uri(view_, url.c_str());
    ok = true;
  });
  return ok;
}

void gtk_window::show_status(const std::string& message) {
  shell_.on_ui([&] {
    if (alive_ && cover_status_) gtk_label_set_text(GTK_LABEL(cover_status_), message.c_str());
  });
}

void gtk_window::preparation_failed() {
  shell_.on_ui([&] { failed_ = true; });
}

void gtk_window::minimize() {
  shell_.on_ui([&] {
    if (alive_) gtk_window_iconify(GTK_WINDOW(window_));
  });
}

void gtk_window::destroy() {
  auto keep = shared_from_this();  // the destroy handler drops the shell's reference
  shell_.on_ui([&] {
    if (alive_) gtk_widget_destroy(window_);
  });
}

std::string gtk_window::title() {
  std::string t;
  shell_.on_ui([&] {
    if (!alive_) return;
    const char* s = gtk_window_get_title(GTK_WINDOW(window_));
    t = s ? s : "";
  });
  return t;
}

std::optional<window_rect> gtk_window::rect() {
  int scale = shell_.scale();
  std::optional<window_rect> r;
  shell_.on_ui([&] {
    if (!alive_) return;
    window_rect v;
    gtk_window_get_position(GTK_WINDOW(window_), &v.x, &v.y);
    gtk_window_get_size(GTK_WINDOW(window_), &v.width, &v.height);
    v.x *= scale;
    v.y *= scale;
    v.width *= scale;
    v.height *= scale;
    r = v;
  });
  return r;
}

bool gtk_window::move_to(int x, int y) {
  int scale = shell_.scale();
  bool ok = false;
  shell_.on_ui([&] {
    if (!alive_) return;
    gtk_window_move(GTK_WINDOW(window_), x / scale, y / scale);
    ok = true;
  });
  return ok;
}

// --- the shell -------------------------------------------------------------

std::shared_ptr<web_window> gtk_shell::create_window(const window_options& options, page_call_handler on_call) {
  const webkit_functions* wk = webkit();
  if (!wk) return nullptr;
  auto win = std::make_shared<gtk_window>(*this, std::move(on_call));
  win->service_check_ = options.service_is_ours;
  bool made = on_ui([&] {
    WebKitUserContentManager* content = wk->webkit_user_content_manager_new();
    WebKitUserScript* script =
        wk->webkit_user_script_new(bridge_script(win->token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    wk->webkit_user_content_manager_add_script(content, script);
    wk->webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::scriv", G_CALLBACK(on_script_message),
                     win.get());
    wk->webkit_user_content_manager_register_script_message_handler_with_reply(content, "scriv", nullptr);

    win->view_ = reinterpret_cast<WebKitWebView*>(wk->webkit_web_view_new_with_user_content_manager(content));
    GdkRGBA bg;
    if (gdk_rgba_parse(&bg, options.background.c_str())) wk->webkit_web_view_set_background_color(win->view_, &bg);
    g_signal_connect(win->view_, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(win->view_, "load-changed", G_CALLBACK(on_load_changed), win.get());

    win->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(win->window_);
    gtk_window_set_title(w, options.title.c_str());
    gtk_window_set_default_size(w, options.width, options.height);
    gtk_window_move(w, options.x, options.y);
    gtk_window_set_resizable(w, options.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(w, options.frameless ? FALSE : TRUE);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(win->view_));
    win->cover_ = native_cover(win.get(), options.background);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), win->cover_);
    gtk_container_add(GTK_CONTAINER(w), overlay);
    g_signal_connect(win->window_, "destroy", G_CALLBACK(on_destroy), win.get());
    g_signal_connect(win->window_, "delete-event", G_CALLBACK(on_delete), win.get());
    g_signal_connect(win->window_, "key-press-event", G_CALLBACK(on_key), win.get());
    wk->webkit_web_view_load_html(win->view_, options.html.c_str(), nullptr);
    win->alive_ = true;
    gtk_widget_show_all(win->window_);
    gtk_widget_grab_focus(GTK_WIDGET(win->view_));
    g_timeout_add_seconds(COVER_LIMIT_S, uncover, new std::weak_ptr<gtk_window>(win));
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.push_back(win);
  });
  return made ? win : nullptr;
}

void gtk_shell::run(std::function<void()> beside) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (windows_.empty()) return;
  }
  running_ = true;
  if (beside) std::thread(std::move(beside)).detach();
  gtk_main();
  running_ = false;
  ended_ = true;
}

std::vector<std::shared_ptr<web_window>> gtk_shell::windows() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {windows_.begin(), windows_.end()};
}

std::optional<screen_metrics> gtk_shell::screen() {
  std::optional<screen_metrics> out;
  on_ui([&] {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    if (!m && d) m = gdk_display_get_monitor(d, 0);
    if (!m) return;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int s = std::max(1, gdk_monitor_get_scale_factor(m));
    out = screen_metrics{g.width * s, g.height * s, 96 * s};
  });
  return out;
}

std::optional<std::vector<std::string>> gtk_shell::open_files_dialog(web_window* owner, bool multiple,
                                                                     const std::vector<file_type>& types,
                                                                     const std::string& folder) {
  std::optional<std::vector<std::string>> out;
  on_ui([&] {
    GtkWidget* dlg = gtk_file_chooser_dialog_new("打开", parent_of(owner), GTK_FILE_CHOOSER_ACTION_OPEN, "_取消",
                                                 GTK_RESPONSE_CANCEL, "_打开", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
    add_filters(chooser, types);
    start_in(chooser, folder);
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      std::vector<std::string> paths;
      GSList* list = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = list; it; it = it->next) {
        paths.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(list);
      out = paths;
    }
    gtk_widget_destroy(dlg);
  });
  return out;
}

std::optional<std::string> gtk_shell::save_dialog(web_window* owner, const std::string& default_name,
                                                  const std::vector<file_type>& types, const std::string& folder) {
  std::optional<std::string> out;
  on_ui([&] {
    GtkWidget* dlg = gtk_file_chooser_dialog_new("保存", parent_of(owner), GTK_FILE_CHOOSER_ACTION_SAVE, "_取消",
                                                 GTK_RESPONSE_CANCEL, "_保存", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, types);
    start_in(chooser, folder);
    gtk_file_chooser_set_current_name(chooser, default_name.c_str());
    out = chosen_file(dlg);
  });
  return out;
}

std::optional<std::string> gtk_shell::folder_dialog(web_window* owner) {
  std::optional<std::string> out;
  on_ui([&] {
    out = chosen_file(gtk_file_chooser_dialog_new("选择文件夹", parent_of(owner),
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_取消",
                                                  GTK_RESPONSE_CANCEL, "_选择", GTK_RESPONSE_ACCEPT,
                                                  nullptr));
  });
  return out;
}

void gtk_shell::message_box(const std::string& title, const std::string& text) {
  on_ui([&] {
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                            text.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
  });
}

}  // namespace

std::unique_ptr<web_shell> open_gtk_shell() {
  // A display that is named but does not take us at once (a server still
  // starting, or too busy to answer) is asked again for a few seconds
  // before the launcher settles for the console.
  std::string display = platform::get_env("DISPLAY").value_or("");
  if (display.empty()) display = platform::get_env("WAYLAND_DISPLAY").value_or("");
  const bool named = !display.empty();
  // A display that has taken the connection but not yet answered holds
  // gtk_init_check without a limit: after a while the launcher says what it
  // waits for rather than stay silent.
  struct waiting {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto wait = std::make_shared<waiting>();
  std::thread notice;
  if (named) {
    notice = std::thread([wait, display] {
      std::unique_lock<std::mutex> lock(wait->m);
      if (!wait->cv.wait_for(lock, DISPLAY_NOTICE_AFTER, [&] { return wait->done; })) {
        std::fprintf(stderr, "正在等待显示 %s 应答...\n", display.c_str());
        std::fflush(stderr);
      }
    });
  }
  bool opened = false;
  for (int attempt = 0; !(opened = gtk_init_check(nullptr, nullptr)); ++attempt) {
    if (!named || attempt >= DISPLAY_ATTEMPTS) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  if (notice.joinable()) {
    {
      std::lock_guard<std::mutex> lock(wait->m);
      wait->done = true;
    }
    wait->cv.notify_all();
    notice.join();
  }
  if (!opened) return nullptr;
  return std::make_unique<gtk_shell>();
}

}  // namespace scriv::launcher
