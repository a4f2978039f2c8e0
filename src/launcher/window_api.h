// Internal to src/launcher.
// The window functions offered to the page (`WindowApi`): move, minimise
// and close the frameless window, the native file dialogs, and reading and
// saving articles as .txt and .docx. Also the search for the main window by
// its title, which the centring step and `move_by` share.
//
// Thread safety: page calls arrive on threads of the shell, several at once;
// the functions share only `window_state`, which is locked. No function
// throws, prints or reports an error to the page: each answers with its
// failure value (nothing, empty list, empty text, false).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/web_shell.h"
#include "platform/file_read.h"
#include "text/json.h"

namespace scriv::launcher {

// The main window's handle (`_HWND`): empty at start, set once by the
// centring step, read by `move_by`.
class window_state {
 public:
  std::shared_ptr<web_window> hwnd() const;
  void set_hwnd(const std::shared_ptr<web_window>& w);

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<web_window> hwnd_;
};

// One window seen by the search.
struct window_candidate {
  std::shared_ptr<web_window> handle;
  std::string title;
  std::optional<window_rect> rect;
};

// The search's choice among one enumeration: of the windows whose title
// holds "砚澜" and that measure at least 50 x 50 px, the first whose title
// holds "砚澜AI" and "一键" or holds "本地端", else the largest (earliest among
// equals). Nothing when no window qualifies.
std::shared_ptr<web_window> choose_main_window(const std::vector<window_candidate>& windows);

// `_find_yanlan_window`: enumerates the shell's windows up to `tries` times,
// `retry_wait_s` apart, until one qualifies. Only the launcher's own windows
// are enumerated, so a window of another program is never moved.
std::shared_ptr<web_window> _find_yanlan_window(web_shell& shell, int tries = 10, double retry_wait_s = 0.05);

// The file types of the save dialog, in order: .txt, then .docx.
const std::vector<file_type>& dialog_file_types();
// The file types of the save dialog for `default_name`: its own type first
// (the one the dialog opens on), then the other.
const std::vector<file_type>& save_dialog_file_types(const std::string& default_name);
// The file types of the open dialog: both kinds of article first (the
// dialog opens on it), then each on its own.
const std::vector<file_type>& open_dialog_file_types();

// The most a .txt article may hold for `read_file` (as much as the .docx
// reader takes of a document's text): a larger file reads as nothing.
inline constexpr std::size_t MAX_ARTICLE_FILE_BYTES = 16u << 20;

// The file rules of `read_file`, `save_text` and `save_docx`, usable
// without a window. Only a regular file is read (a FIFO or a device never
// holds the caller), a .txt of at most MAX_ARTICLE_FILE_BYTES.
std::string read_article_file(const std::filesystem::path& path);
// `read_file`'s text and, for a .docx, the notice of what it did not import
// and of what a saved .docx will lack (docx.h); all three empty on any
// failure, which `error` names for the writer ("文件是空的", "这是
// GBK/GB18030 编码的文本…", the .docx part that failed).
struct article_file {
  std::string text;
  std::string note;
  std::string save_note;
  std::string error;
};
// Why `bytes` (not valid UTF-8, or holding a NUL) cannot be read as an
// article: binary data, mixed encodings, GBK/GB18030 text, or the first byte
// that is not UTF-8.
std::string why_not_text(const std::string& bytes);
// With `chosen`, only the very file those facts describe: a name that now
// gives another file (a swapped-in link too) is refused, nothing read.
article_file read_article(const std::filesystem::path& path, const platform::file_facts* chosen = nullptr);
bool save_text_file(const std::filesystem::path& path, const std::string& content);
bool save_docx_file(const std::filesystem::path& path, const std::string& content);

// The page's file calls reach only the files the writer chose in this
// window's own dialogs during this run: `read_file` and `read_document` a
// path that `pick_files` gave, `save_text` and `save_docx` a path that
// `pick_save_path` gave, each exactly as the dialog gave it. Any other path
// gets the call's failure value, whatever page asks: the chosen path is the
// page's ticket to that one file.
class WindowApi {
 public:
  WindowApi(web_shell& shell, window_state& state);

  void close();
  void minimize();
  void move_by(double dx, double dy);
  std::vector<std::string> pick_files();
  std::string read_file(const std::string& path);
  // `read_file` with the document's notice: the page's "read_document",
  // answered as {"text", "note"}.
  article_file read_document(const std::string& path);
  bool save_text(const std::string& path, const std::string& content);
  bool save_docx(const std::string& path, const std::string& content);
  std::string pick_save_path(const std::string& default_name);
  std::string pick_folder();

  // The page bridge: runs function `name` with the JSON array `args` and
  // gives its result as JSON (null for the functions without a result, and
  // for an unknown name or bad arguments). Besides the functions above,
  // "shown_path" gives a path as the page's messages name it (~/… below the
  // home folder).
  text::json call(const std::string& name, const text::json& args);

 private:
  web_window* first_window();
  std::string start_folder();
  web_shell& shell_;
  window_state& state_;
  // Whether the dialog gave `path`, with the file it named then (none when
  // nothing stood there).
  bool chosen_to_read(const std::string& path, std::optional<platform::file_facts>& file);
  bool chosen_to_save(const std::string& path);
  // Where the writer last opened a file: the dialogs start there (empty:
  // the documents folder); and the paths the dialogs gave.
  std::mutex folder_mutex_;
  std::string folder_;
  std::map<std::string, std::optional<platform::file_facts>> to_read_;  // with the file each name gave
  std::set<std::string> to_save_;
};

}  // namespace scriv::launcher
