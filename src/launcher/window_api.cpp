#include "launcher/window_api.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/file_system.h"
#include "launcher/docx.h"
#include "text/chars.h"
#include "text/utf8.h"

namespace scriv::launcher {
namespace {

bool contains(const std::string& s, const char* needle) { return s.find(needle) != std::string::npos; }

bool ends_with_docx(const std::string& path) {
  if (path.size() < 5) return false;
  return text::lower_ascii(path.substr(path.size() - 5)) == ".docx";
}

// "\r\n" and a lone "\r" become "\n".
std::string unify_line_ends(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool blank(const std::string& utf8) { return text::is_blank(text::from_utf8(utf8)); }

std::string json_string_arg(const text::json& args, std::size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_string()) throw std::invalid_argument("argument");
  return args[i].get<std::string>();
}

double json_number_arg(const text::json& args, std::size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_number()) throw std::invalid_argument("argument");
  return args[i].get<double>();
}

}  // namespace

std::shared_ptr<web_window> window_state::hwnd() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hwnd_.lock();
}

void window_state::set_hwnd(const std::shared_ptr<web_window>& w) {
  std::lock_guard<std::mutex> lock(mutex_);
  hwnd_ = w;
}

std::shared_ptr<web_window> choose_main_window(const std::vector<window_candidate>& windows) {
  std::vector<const window_candidate*> kept;
  for (const auto& w : windows) {
    if (!w.handle || w.title.empty() || !contains(w.title, "砚澜")) continue;
    if (!w.rect || w.rect->width < 50 || w.rect->height < 50) continue;
    kept.push_back(&w);
  }
  if (kept.empty()) return nullptr;
  for (const auto* w : kept) {
    if ((contains(w->title, "砚澜AI") && contains(w->title, "一键")) || contains(w->title, "本地端")) return w->handle;
  }
  const window_candidate* best = kept.front();
  for (const auto* w : kept) {
    auto area = [](const window_candidate* c) { return static_cast<long long>(c->rect->width) * c->rect->height; };
    if (area(w) > area(best)) best = w;
  }
  return best->handle;
}

std::shared_ptr<web_window> _find_yanlan_window(web_shell& shell, int tries, double retry_wait_s) {
  for (int i = 0; i < tries; ++i) {
    std::vector<window_candidate> seen;
    for (auto& w : shell.windows()) seen.push_back({w, w->title(), w->rect()});
    if (auto chosen = choose_main_window(seen)) return chosen;
    if (i + 1 < tries) std::this_thread::sleep_for(std::chrono::duration<double>(retry_wait_s));
  }
  return nullptr;
}

const std::vector<file_type>& dialog_file_types() {
  static const std::vector<file_type> types = {{"文本文件 (*.txt)", "*.txt"}, {"Word 文档 (*.docx)", "*.docx"}};
  return types;
}

const std::vector<file_type>& open_dialog_file_types() {
  static const std::vector<file_type> types = {{"文章 (*.txt, *.docx)", "*.txt;*.docx"},
                                               dialog_file_types()[0], dialog_file_types()[1]};
  return types;
}

namespace {

// True when `bytes` is a well-formed GB18030 (GBK's superset) byte stream
// holding at least one character beyond ASCII.
bool reads_as_gb18030(const std::string& bytes) {
  bool wide = false;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = [&bytes](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    if (b(i) < 0x80) {
      if (b(i) == 0) return false;  // text holds no NUL
      ++i;
      continue;
    }
    if (b(i) == 0x80 || b(i) == 0xFF || i + 1 >= bytes.size()) return false;
    if ((b(i + 1) >= 0x40 && b(i + 1) <= 0x7E) || (b(i + 1) >= 0x80 && b(i + 1) <= 0xFE)) {
      i += 2;
    } else if (b(i + 1) >= 0x30 && b(i + 1) <= 0x39 && i + 3 < bytes.size() && b(i + 2) >= 0x81 && b(i + 2) <= 0xFE &&
               b(i + 3) >= 0x30 && b(i + 3) <= 0x39) {
      i += 4;
    } else {
      return false;
    }
    wide = true;
  }
  return wide;
}

// The bytes of well-formed UTF-8 sequences beyond ASCII in `bytes`, and the
// offset of the first byte that is not UTF-8 (npos when none).
struct utf8_census {
  std::size_t wide_bytes = 0, first_bad = std::string::npos, bad_bytes = 0;
  // Bytes of sequences of three or more (Chinese in UTF-8 takes three): GBK
  // text forms two-byte UTF-8 sequences by chance, seldom longer ones.
  std::size_t long_bytes = 0;
  // Bytes beyond ASCII, and those of them between two ASCII bytes: Latin-1
  // writes one such byte per accented letter, GBK two per character.
  std::size_t high_bytes = 0, lone_high_bytes = 0;
};
utf8_census count_utf8(const std::string& bytes) {
  utf8_census c;
  for (std::size_t i = 0; i < bytes.size();) {
    // The length of the well-formed sequence at i, 0 when none starts there.
    std::size_t n = 0;
    for (std::size_t k = 1; k <= 4 && i + k <= bytes.size() && n == 0; ++k) {
      if (text::is_valid_utf8(std::string_view(bytes).substr(i, k))) n = k;
    }
    if (n == 0) {
      if (c.first_bad == std::string::npos) c.first_bad = i;
      ++c.bad_bytes;
      ++i;
    } else {
      if (n > 1) c.wide_bytes += n;
      if (n > 2) c.long_bytes += n;
      i += n;
    }
  }
  const auto ascii = [&bytes](std::size_t k) { return static_cast<unsigned char>(bytes[k]) < 0x80; };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (ascii(i)) continue;
    ++c.high_bytes;
    if ((i == 0 || ascii(i - 1)) && (i + 1 == bytes.size() || ascii(i + 1))) ++c.lone_high_bytes;
  }
  return c;
}

}  // namespace

std::string why_not_text(const std::string& bytes) {
  if (bytes.find('\0') != std::string::npos) return "这不是文本文件（含有二进制数据）";
  const utf8_census c = count_utf8(bytes);
  // Accented letters one byte each among ASCII: Latin-1 (or Windows-1252)
  // western text, which GBK would read as Chinese pairs by chance.
  if (c.lone_high_bytes * 2 > c.high_bytes) return "这是 Latin-1（西欧语言）编码的文本，不是 UTF-8，请另存为 UTF-8 后再打开";
  // GBK text whose pairs happen to form short UTF-8 sequences is still GBK:
  // a file that holds UTF-8 Chinese has sequences of three bytes.
  const bool gb18030 = reads_as_gb18030(bytes);
  if (gb18030 && c.long_bytes * 4 < c.high_bytes) return "这是 GBK/GB18030 编码的文本，请另存为 UTF-8 后再打开";
  // Both kinds of Chinese text in one file: read as either, part of it
  // would be garbled, so no single way forward fits.
  if (c.wide_bytes >= 6 && c.wide_bytes * 4 >= c.bad_bytes)
    return "文件里混有 UTF-8 和其他编码的文字（第 " + std::to_string(c.first_bad + 1) + " 个字节起不是 UTF-8），请统一存为 UTF-8 后再打开";
  if (gb18030) return "这是 GBK/GB18030 编码的文本，请另存为 UTF-8 后再打开";
  return "文件不是 UTF-8 编码的文本（第 " + std::to_string(c.first_bad + 1) + " 个字节起无法读取）";
}

namespace {
constexpr const char* REPLACED_SINCE_CHOSEN = "文件在选择之后被换成了别的文件，请重新选择";

article_file refused(std::string why) {
  article_file out;
  out.error = std::move(why);
  return out;
}
}  // namespace

article_file read_article(const std::filesystem::path& path, const platform::file_facts* chosen) {
  try {
    // Only a regular file: the archive reader would wait on a FIFO for ever.
    if (const std::optional<platform::file_facts> facts = platform::facts_of(path.string()); facts && !facts->regular)
      return refused("文件不存在或不是普通文件");
    if (ends_with_docx(path.string())) {
      article_file out;
      std::optional<docx_content> content;
      if (chosen) {
        platform::status why;
        const int fd = platform::open_same_file(path.string(), *chosen, why);
        if (fd < 0) return refused(why.code() == ESTALE ? REPLACED_SINCE_CHOSEN : "文件不存在或不是普通文件");
        content = read_docx(fd, &out.error);
      } else {
        content = read_docx(path, &out.error);
      }
      if (!content) return out;
      bool first = true;
      for (const auto& p : content->paragraphs) {
        if (blank(p)) continue;
        if (!first) out.text += '\n';
        out.text += p;
        first = false;
      }
      if (out.text.empty()) {
        out.error = "文档里没有文字";
        return out;
      }
      out.note = content->note;
      out.save_note = content->save_note;
      return out;
    }
    platform::file_read read =
        chosen ? platform::read_same_file(path.string(), MAX_ARTICLE_FILE_BYTES, *chosen)
               : platform::read_regular_file(path.string(), MAX_ARTICLE_FILE_BYTES, platform::final_link::follow);
    if (!read.result.ok()) {
      switch (read.result.code()) {
        case ESTALE:
          return refused(REPLACED_SINCE_CHOSEN);
        case ENOENT:
        case ENODEV:
          return refused("文件不存在或不是普通文件");
        case EFBIG:
          return refused("文件超过 " + std::to_string(MAX_ARTICLE_FILE_BYTES >> 20) + " MiB，不像一篇文章");
        case EACCES:
        case EPERM:
          return refused("文件无法打开（没有读取权限？）");
        default:
          return refused("读取文件时出错");
      }
    }
    std::string bytes = std::move(read.bytes);
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    if (bytes.empty()) return refused("文件是空的");
    // A legacy code page (GBK) is not UTF-8: no text, never mis-decoded text,
    // and the writer is told what the file is.
    if (!text::is_valid_utf8(bytes)) return refused(why_not_text(bytes));
    article_file out;
    out.text = unify_line_ends(bytes);
    if (blank(out.text)) return refused("文件里只有空白，没有文字");
    return out;
  } catch (...) {
    return refused("读取文件时出错");  // the failure value the header names
  }
}

std::string read_article_file(const std::filesystem::path& path) { return read_article(path).text; }

bool save_text_file(const std::filesystem::path& path, const std::string& content) {
  try {
    std::string bytes;
    bytes.reserve(content.size() + content.size() / 16);
    for (char c : content) {
      if (c == '\n') bytes += '\r';
      bytes += c;
    }
    return platform::write_file_atomically(path, bytes).ok();
  } catch (...) {
    return false;  // the failure value the header names
  }
}

bool save_docx_file(const std::filesystem::path& path, const std::string& content) {
  try {
    std::vector<std::string> paragraphs;
    std::size_t start = 0;
    while (true) {
      auto nl = content.find('\n', start);
      std::string piece = content.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!blank(piece)) paragraphs.push_back(piece);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return write_docx(path, paragraphs);
  } catch (...) {
    return false;  // the failure value the header names
  }
}

WindowApi::WindowApi(web_shell& shell, window_state& state) : shell_(shell), state_(state) {}

std::string WindowApi::start_folder() {
  std::lock_guard<std::mutex> lock(folder_mutex_);
  return folder_;
}

web_window* WindowApi::first_window() {
  auto all = shell_.windows();
  return all.empty() ? nullptr : all.front().get();
}

void WindowApi::close() {
  try {
    for (auto& w : shell_.windows()) w->destroy();
  } catch (...) {
    // A window that went away meanwhile needs no closing.
  }
}

void WindowApi::minimize() {
  try {
    auto all = shell_.windows();
    if (!all.empty()) all.front()->minimize();
  } catch (...) {
    // A window that went away meanwhile is not minimised.
  }
}

void WindowApi::move_by(double dx, double dy) {
  try {
    auto w = state_.hwnd();
    if (!w) w = _find_yanlan_window(shell_);  // found windows are not stored
    if (!w) return;
    auto r = w->rect();
    if (!r) return;
    // Fractions are cut off towards zero: 2.7 moves 2, -2.7 moves -2.
    w->move_to(r->x + static_cast<int>(std::trunc(dx)), r->y + static_cast<int>(std::trunc(dy)));
  } catch (...) {
    // A window that went away meanwhile is not moved.
  }
}

bool WindowApi::chosen_to_read(const std::string& path, std::optional<platform::file_facts>& file) {
  std::lock_guard<std::mutex> lock(folder_mutex_);
  const auto it = to_read_.find(path);
  if (it == to_read_.end()) return false;
  file = it->second;
  return true;
}

bool WindowApi::chosen_to_save(const std::string& path) {
  std::lock_guard<std::mutex> lock(folder_mutex_);
  return to_save_.count(path) != 0;
}

std::vector<std::string> WindowApi::pick_files() {
  try {
    auto chosen = shell_.open_files_dialog(first_window(), true, open_dialog_file_types(), start_folder());
    if (!chosen) return {};
    // The choice is of the file the name gives now, not of the name: a
    // link or another file put in its place later is not read.
    std::map<std::string, std::optional<platform::file_facts>> files;
    for (const std::string& path : *chosen) files[path] = platform::facts_of(path);
    std::lock_guard<std::mutex> lock(folder_mutex_);
    for (auto& [path, facts] : files) to_read_[path] = facts;
    return *chosen;
  } catch (...) {
    return {};  // a dialog that cannot open chooses nothing
  }
}

std::string WindowApi::read_file(const std::string& path) { return read_document(path).text; }

article_file WindowApi::read_document(const std::string& path) {
  std::optional<platform::file_facts> chosen;
  if (!chosen_to_read(path, chosen)) return refused("只能打开在本窗口的对话框里选择的文件");
  // Nothing stood there when it was chosen: whatever stands there now is no
  // file the writer chose.
  if (!chosen || !chosen->regular) return refused("文件不存在或不是普通文件");
  article_file file = read_article(path, &*chosen);
  if (!file.text.empty()) {
    // A save of this article starts where it came from.
    std::error_code ec;
    auto dir = std::filesystem::absolute(path, ec).parent_path();
    if (!ec && std::filesystem::is_directory(dir, ec)) {
      std::lock_guard<std::mutex> lock(folder_mutex_);
      folder_ = dir.string();
    }
  }
  return file;
}
bool WindowApi::save_text(const std::string& path, const std::string& content) {
  return chosen_to_save(path) && save_text_file(path, content);
}
bool WindowApi::save_docx(const std::string& path, const std::string& content) {
  return chosen_to_save(path) && save_docx_file(path, content);
}

const std::vector<file_type>& save_dialog_file_types(const std::string& default_name) {
  // The dialog opens on its first type: saving Word shows the folder's
  // .docx files (the writer's original among them), not only its .txt ones.
  static const std::vector<file_type> word_first = {dialog_file_types()[1], dialog_file_types()[0]};
  return ends_with_docx(default_name) ? word_first : dialog_file_types();
}

std::string WindowApi::pick_save_path(const std::string& default_name) {
  try {
    std::optional<std::string> chosen =
        shell_.save_dialog(first_window(), default_name, save_dialog_file_types(default_name), start_folder());
    if (!chosen || chosen->empty()) return "";
    std::lock_guard<std::mutex> lock(folder_mutex_);
    to_save_.insert(*chosen);
    return *chosen;
  } catch (...) {
    return "";  // a dialog that cannot open chooses nothing
  }
}

std::string WindowApi::pick_folder() {
  try {
    return shell_.folder_dialog(first_window()).value_or("");
  } catch (...) {
    return "";  // a dialog that cannot open chooses nothing
  }
}

text::json WindowApi::call(const std::string& name, const text::json& args) {
  try {
    if (name == "close") {
      close();
    } else if (name == "minimize") {
      minimize();
    } else if (name == "move_by") {
      move_by(json_number_arg(args, 0), json_number_arg(args, 1));
    } else if (name == "pick_files") {
      text::json list = text::json::array();
      for (const auto& p : pick_files()) list.push_back(p);
      return list;
    } else if (name == "read_file") {
      return read_file(json_string_arg(args, 0));
    } else if (name == "read_document") {
      const article_file file = read_document(json_string_arg(args, 0));
      return text::json{{"text", file.text}, {"note", file.note}, {"save_note", file.save_note}, {"error", file.error}};
    } else if (name == "save_text") {
      return save_text(json_string_arg(args, 0), json_string_arg(args, 1));
    } else if (name == "save_docx") {
      return save_docx(json_string_arg(args, 0), json_string_arg(args, 1));
    } else if (name == "pick_save_path") {
      return pick_save_path(json_string_arg(args, 0));
    } else if (name == "pick_folder") {
      return pick_folder();
    } else if (name == "shown_path") {
      return platform::home_relative(json_string_arg(args, 0));
    }
  } catch (...) {
    // Bad arguments: each function's failure value.
    if (name == "pick_files") return text::json::array();
    if (name == "read_file" || name == "pick_save_path" || name == "pick_folder" || name == "shown_path") return "";
    if (name == "read_document")
      return text::json{{"text", ""}, {"note", ""}, {"save_note", ""}, {"error", "读取文件时出错"}};
    if (name == "save_text" || name == "save_docx") return false;
  }
  return nullptr;
}

}  // namespace scriv::launcher
