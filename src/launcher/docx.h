// Internal to src/launcher.
// The .docx reader and writer of the window functions, on paragraph texts
// only (libzip + pugixml). Pure functions over files; thread-safe; never
// throw, never print.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace scriv::launcher {

// The texts (UTF-8) of the document body's paragraphs, in document order,
// white space kept: runs joined (also inside hyperlinks), a tab as "\t", a
// line break as "\n". No value when the file is not a readable document,
// and none for a crafted one: a document part that declares or unpacks to
// more than 16 MiB is not read past that bound, and one whose markup would
// cost more than 64 MiB to parse is not parsed. Memory stays below about
// 100 MB whatever the archive holds.
//
// What the writer sees of the document's structure stays as text: a
// heading-styled paragraph (a "heading N" or "Title" style, or an outline
// level) is marked with one "#" per level and a blank before its text (the
// paragraph model takes "# …" for a heading); a list item keeps its number
// or bullet ("1. ", "（一）", "• ") as its list definition gives it. Tables
// are not read as paragraphs, except in a document whose text stands only
// in tables: its cells' paragraphs are read in reading order.
std::optional<std::vector<std::string>> read_docx_paragraphs(const std::filesystem::path& path);

// The paragraphs as above, and the notice of what the document held that
// they do not: "未导入：2 个表格、2 条脚注" (tables, footnotes, endnotes,
// pictures, text boxes), or "表格已按段落导入" when the tables' paragraphs
// were read; empty when nothing was left out. `save_note` says what a
// document saved from the article will lack, to be asked before a save:
// "保存的 Word 文件不含原文档的 1 个表格、2 条脚注；列表编号将作为文字保存"
// (tables count even when their paragraphs were read); empty when a save
// loses nothing of the document's structure.
struct docx_content {
  std::vector<std::string> paragraphs;
  std::string note;
  std::string save_note;
};
// No value when the file cannot be read; `why`, when given, then says which
// part failed ("文档缺少正文部分 word/document.xml", "不是 Word 文档…").
std::optional<docx_content> read_docx(const std::filesystem::path& path, std::string* why = nullptr);
// The same from an open descriptor of the file, which it takes and closes.
std::optional<docx_content> read_docx(int fd, std::string* why = nullptr);

// Writes a minimal valid document with one paragraph per text (a tab
// becomes a tab element, a "\r" a line break; a text the reader marked as a
// heading, "#" to "######" and a blank, is a heading paragraph of that level
// again, without its marks), through a temporary file
// renamed over `path`. False, with the old file untouched, on any failure,
// including text that XML cannot carry (control characters).
bool write_docx(const std::filesystem::path& path, const std::vector<std::string>& paragraphs);

}  // namespace scriv::launcher
