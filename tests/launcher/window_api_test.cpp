// The window functions offered to the page: file reading and saving rules
// (.txt and .docx, with python-docx as a peer), the dialogs, window moves,
// the main-window search, and the page bridge's argument handling.
#include "launcher/window_api.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "fake_shell.h"
#include "launcher/docx.h"
#include "paragraph/paragraph.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace scriv::launcher {
namespace {

using scriv::launcher::testing::fake_shell;
using scriv::launcher::testing::fake_window;
using scriv::testing::read_file;
using scriv::testing::temp_dir;
using scriv::testing::write_file;

const char* const PYTHON = "/usr/bin/python3";

bool have_python_docx() {
  auto r = platform::run_command({PYTHON, "-c", "import docx"}, 30);
  return r.started && r.exit_code == 0;
}

// Runs a python-docx script with the path as its argument; its output.
std::string python_docx(const std::string& script, const std::filesystem::path& path) {
  auto r = platform::run_command({PYTHON, "-c", script, path.string()}, 60);
  EXPECT_EQ(r.exit_code, 0) << r.error_output;
  return r.output;
}

TEST(ReadFile, TextRules) {
  temp_dir t;
  struct row {
    const char* name;
    std::string bytes;
    std::string text;
  } rows[] = {
      {"bom.txt", "\xEF\xBB\xBF第一行\r\n第二行\r第三行\n", "第一行\n第二行\n第三行\n"},
      {"gbk.txt", "\xD6\xD0\xCE\xC4", ""},  // 中文 in GBK: not UTF-8, so empty, never mis-decoded
      {"notes.md", "# 标题\r\n正文", "# 标题\n正文"},
      {"old.doc", "plain words", "plain words"},  // any other extension is text
      {"empty.txt", "", ""},
      {"blank.txt", "  \n", ""},
  };
  for (const auto& r : rows) {
    write_file(t.path() / r.name, r.bytes);
    EXPECT_EQ(read_article_file(t.path() / r.name), r.text) << r.name;
  }
  EXPECT_EQ(read_article_file(t.path() / "missing.txt"), "");
  write_file(t.path() / "broken.docx", "not a zip");
  EXPECT_EQ(read_article_file(t.path() / "broken.docx"), "");
}

// A file that cannot be read says why, so the writer knows what to do.
TEST(ReadFile, RefusalsNameTheirCause) {
  temp_dir t;
  const std::string gbk = "\xD6\xD0\xCE\xC4\xCE\xC4\xD5\xC2";  // 中文文章 in GBK
  struct row {
    const char* name;
    std::string bytes;
    const char* error;
  } rows[] = {
      {"empty.txt", "", "文件是空的"},
      {"bom-only.txt", "\xEF\xBB\xBF", "文件是空的"},
      {"spaces.txt", " \r\n\t", "文件里只有空白，没有文字"},
      {"gbk.txt", gbk + "\r\n" + gbk, "这是 GBK/GB18030 编码的文本，请另存为 UTF-8 后再打开"},
      // A four-byte GB18030 character (U+00A5 is 81 30 84 36).
      {"gb18030.txt", "\x81\x30\x84\x36" + gbk, "这是 GBK/GB18030 编码的文本，请另存为 UTF-8 后再打开"},
      // GBK whose pairs form valid two-byte UTF-8 sequences (十千元全同史… and
      // 中文) was refused as a mix of UTF-8 and another encoding.
      {"gbk-pairs.txt",
       "\xCA\xAE\xC7\xA7\xD4\xAA\xC8\xAB\xCD\xAC\xCA\xB7\xD2\xB6\xCB\xBE\xD4\xB1\xCD\xBC\xD4\xB0\xCE\xA7"
       "\xD4\xB2\xD6\xD0\xCE\xC4",
       "这是 GBK/GB18030 编码的文本，请另存为 UTF-8 后再打开"},
      {"mixed.txt", "第一段是UTF-8。\n" + gbk,
       "文件里混有 UTF-8 和其他编码的文字（第 22 个字节起不是 UTF-8），请统一存为 UTF-8 后再打开"},
      {"image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "这不是文本文件（含有二进制数据）"},
      {"latin1.txt", "caf\xE9 au lait, cr\xE8me br\xFBl\xE9" "e", "这是 Latin-1（西欧语言）编码的文本，不是 UTF-8，请另存为 UTF-8 后再打开"},
      {"not-utf8.txt", "\xFF\xFE\xFF", "文件不是 UTF-8 编码的文本（第 1 个字节起无法读取）"},
      {"broken.docx", "not a zip", "不是 Word 文档（无法作为 .docx 压缩包打开）"},
  };
  for (const auto& r : rows) {
    write_file(t.path() / r.name, r.bytes);
    const article_file file = read_article(t.path() / r.name);
    EXPECT_EQ(file.text, "") << r.name;
    EXPECT_EQ(file.error, r.error) << r.name;
  }
  EXPECT_EQ(read_article(t.path() / "missing.txt").error, "文件不存在或不是普通文件");
  EXPECT_EQ(read_article(t.path() / "missing.docx").error, "不是 Word 文档（无法作为 .docx 压缩包打开）");
  // A zip without the document's body part names the part.
  zip_t* z = zip_open((t.path() / "hollow.docx").c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
  ASSERT_NE(z, nullptr);
  const std::string other = "<x/>";
  zip_file_add(z, "word/styles.xml", zip_source_buffer(z, other.data(), other.size(), 0), ZIP_FL_OVERWRITE);
  ASSERT_EQ(zip_close(z), 0);
  EXPECT_EQ(read_article(t.path() / "hollow.docx").error, "文档缺少正文部分 word/document.xml");
  // A readable file says nothing.
  write_file(t.path() / "ok.txt", "一段文字");
  EXPECT_EQ(read_article(t.path() / "ok.txt").error, "");
}

TEST(SaveText, CrLfAndNothingLostOnFailure) {
  temp_dir t;
  auto p = t.path() / "out.txt";
  EXPECT_TRUE(save_text_file(p, "a\nb"));
  EXPECT_EQ(read_file(p), "a\r\nb");
  EXPECT_TRUE(save_text_file(p, "中文\r\n行"));  // a "\r" is written unchanged
  EXPECT_EQ(read_file(p), "中文\r\r\n行");
  EXPECT_EQ(read_article_file(p), "中文\n\n行");
  // A directory that does not exist: false, and nothing appears.
  EXPECT_FALSE(save_text_file(t.path() / "no" / "x.txt", "x"));
  // A target that cannot be replaced (a directory) keeps what it was.
  std::filesystem::create_directories(t.path() / "taken");
  write_file(t.path() / "taken" / "inside", "keep");
  EXPECT_FALSE(save_text_file(t.path() / "taken", "x"));
  EXPECT_EQ(read_file(t.path() / "taken" / "inside"), "keep");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(t.path())) ++entries;
  EXPECT_EQ(entries, 2);  // out.txt and taken/, no temporary files left
}

TEST(Docx, OwnRoundTripAndParagraphRules) {
  temp_dir t;
  auto p = t.path() / "REPORT.DOCX";
  // Two lines around an empty line and a line of spaces: two paragraphs.
  EXPECT_TRUE(save_docx_file(p, "第一段 有 空格\n\n   \n second\twith tab "));
  auto paragraphs = read_docx_paragraphs(p);
  ASSERT_TRUE(paragraphs);
  EXPECT_EQ(*paragraphs, (std::vector<std::string>{"第一段 有 空格", " second\twith tab "}));
  EXPECT_EQ(read_article_file(p), "第一段 有 空格\n second\twith tab ");
  // Text that XML cannot carry is refused and the old file kept.
  EXPECT_FALSE(save_docx_file(p, "bad \x01 control"));
  EXPECT_EQ(read_article_file(p), "第一段 有 空格\n second\twith tab ");
}

TEST(Docx, PythonDocxPeer) {
  if (!have_python_docx()) GTEST_SKIP() << "python3-docx is not installed";
  temp_dir t;
  // A document python-docx writes: "A", an empty one, three spaces, " B ".
  auto theirs = t.path() / "theirs.docx";
  python_docx(
      "import sys, docx\n"
      "d = docx.Document()\n"
      "for s in ['A', '', '   ', ' B ', '数字 3.5万 元']: d.add_paragraph(s)\n"
      "d.save(sys.argv[1])\n",
      theirs);
  EXPECT_EQ(read_article_file(theirs), "A\n B \n数字 3.5万 元");

  // A document we write reads the same in python-docx.
  auto ours = t.path() / "ours.docx";
  ASSERT_TRUE(save_docx_file(ours, "标题\n\n  正文 一\n\t第二段 "));
  std::string seen = python_docx(
      "import sys, json, docx\n"
      "print(json.dumps([p.text for p in docx.Document(sys.argv[1]).paragraphs]))\n",
      ours);
  EXPECT_EQ(seen, "[\"\\u6807\\u9898\", \"  \\u6b63\\u6587 \\u4e00\", \"\\t\\u7b2c\\u4e8c\\u6bb5 \"]\n");
}

// Headings, a numbered and a bulleted list, a table and footnotes, as
// python-docx writes them (the footnote references put in by hand: it has
// no footnote call), and a document whose text stands only in a table.
TEST(Docx, StructureIsKeptAsTextAndWhatIsLeftOutIsNamed) {
  if (!have_python_docx()) GTEST_SKIP() << "python3-docx is not installed";
  temp_dir t;
  auto report = t.path() / "report.docx";
  python_docx(
      "import sys, docx\n"
      "from docx.oxml import OxmlElement\n"
      "from docx.oxml.ns import qn\n"
      "d = docx.Document()\n"
      "d.add_paragraph('研究报告', style='Title')\n"
      "d.add_heading('一、研究背景', level=1)\n"
      "d.add_paragraph('我们进行了12次试验。')\n"
      "d.add_heading('数据的来源与处理', level=2)\n"
      "for s in ['收集数据', '清洗数据']: d.add_paragraph(s, style='List Number')\n"
      "d.add_paragraph('甲方', style='List Bullet')\n"
      "p = d.add_paragraph('结论见脚注')\n"
      "for i in (1, 2):\n"
      "    r = OxmlElement('w:r'); f = OxmlElement('w:footnoteReference'); f.set(qn('w:id'), str(i))\n"
      "    r.append(f); p._p.append(r)\n"
      "d.add_table(rows=2, cols=2).cell(1, 1).text = '3.5万元'\n"
      "d.add_table(rows=1, cols=1).cell(0, 0).text = '附表'\n"
      "d.add_paragraph('最后一段。')\n"
      "d.save(sys.argv[1])\n",
      report);
  article_file file = read_article(report);
  EXPECT_EQ(file.text,
            "# 研究报告\n# 一、研究背景\n我们进行了12次试验。\n## 数据的来源与处理\n1. 收集数据\n2. 清洗数据\n• 甲方\n"
            "结论见脚注\n最后一段。");
  EXPECT_EQ(file.note, "未导入：2 个表格、2 条脚注");
  EXPECT_EQ(file.save_note, "保存的 Word 文件不含原文档的 2 个表格、2 条脚注；列表编号将作为文字保存");
  // The paragraph model takes the marked lines for headings.
  EXPECT_TRUE(paragraph::_is_heading(U"## 数据的来源与处理"));

  auto framed = t.path() / "framed.docx";
  python_docx(
      "import sys, docx\n"
      "d = docx.Document()\n"
      "t = d.add_table(rows=2, cols=1)\n"
      "t.cell(0, 0).text = '表格里的第一段。'; t.cell(1, 0).text = '表格里的第二段。'\n"
      "d.save(sys.argv[1])\n",
      framed);
  file = read_article(framed);
  EXPECT_EQ(file.text, "表格里的第一段。\n表格里的第二段。");
  EXPECT_EQ(file.note, "表格已按段落导入");
  // Its text was imported, but a saved document holds no table.
  EXPECT_EQ(file.save_note, "保存的 Word 文件不含原文档的 1 个表格");
  // Saved again, the marked lines are Word headings of their level.
  auto saved = t.path() / "saved.docx";
  ASSERT_TRUE(save_docx_file(saved, "# 一、研究背景\n正文。\n## 数据的来源\n#话题不是标题"));
  EXPECT_EQ(read_article_file(saved), "# 一、研究背景\n正文。\n## 数据的来源\n#话题不是标题");
  EXPECT_EQ(python_docx("import sys, docx\n"
                        "print('|'.join(p.style.name + ':' + p.text for p in docx.Document(sys.argv[1]).paragraphs))\n",
                        saved),
            "Heading 1:一、研究背景|Normal:正文。|Heading 2:数据的来源|Normal:#话题不是标题\n");
  // A plain document has nothing to say.
  ASSERT_TRUE(save_docx_file(t.path() / "plain.docx", "一段"));
  EXPECT_EQ(read_article(t.path() / "plain.docx").note, "");
  EXPECT_EQ(read_article(t.path() / "plain.docx").save_note, "");
}

// Word's own list definitions: a Chinese counting format and a two-level
// label, the second level starting again under each item of the first.
TEST(Docx, ListLabelsFollowTheirDefinitions) {
  temp_dir t;
  const std::string numbering =
      "<w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:abstractNum w:abstractNumId=\"0\">"
      "<w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"chineseCounting\"/><w:lvlText w:val=\"%1、\"/></w:lvl>"
      "<w:lvl w:ilvl=\"1\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.%2\"/></w:lvl>"
      "</w:abstractNum><w:num w:numId=\"3\"><w:abstractNumId w:val=\"0\"/></w:num></w:numbering>";
  auto item = [](int level, const std::string& text) {
    return "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"" + std::to_string(level) +
           "\"/><w:numId w:val=\"3\"/></w:numPr></w:pPr><w:r><w:t>" + text + "</w:t></w:r></w:p>";
  };
  const std::string document =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
      item(0, "总则") + item(1, "目的") + item(1, "范围") + item(0, "分则") + item(1, "细则") + "</w:body></w:document>";
  zip_t* z = zip_open((t.path() / "list.docx").c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, body] : {std::pair<std::string, const std::string*>{"word/document.xml", &document},
                                   {"word/numbering.xml", &numbering}}) {
    zip_source_t* src = zip_source_buffer(z, body->data(), body->size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
  // Each number in its own level's format, as Word shows it.
  EXPECT_EQ(read_article_file(t.path() / "list.docx"), "一、总则\n一.1 目的\n一.2 范围\n二、分则\n二.1 细则");
}

// LibreOffice as a second peer: it reads our documents with the same
// paragraphs, and we read the documents it writes.
TEST(Docx, LibreOfficePeer) {
  auto soffice = platform::find_program("soffice");
  if (!soffice) GTEST_SKIP() << "LibreOffice is not installed";
  temp_dir t;
  auto convert = [&](const std::filesystem::path& file, const std::string& to) {
    auto r = platform::run_command({*soffice, "-env:UserInstallation=file://" + (t.path() / "profile").string(),
                                    "--headless", "--convert-to", to, "--outdir", (t.path() / "out").string(),
                                    file.string()},
                                   // The first conversion builds a fresh profile, which
                                   // took minutes on a loaded machine.
                                   280);
    EXPECT_EQ(r.exit_code, 0) << r.output << r.error_output;
  };
  auto ours = t.path() / "ours.docx";
  ASSERT_TRUE(save_docx_file(ours, "标题\n\n  正文 一\n第二段 3.5万元"));
  convert(ours, "txt:Text (encoded):UTF8");
  std::string text = read_article_file(t.path() / "out" / "ours.txt");
  EXPECT_EQ(text, "标题\n  正文 一\n第二段 3.5万元\n");

  auto lines = t.path() / "theirs.txt";
  write_file(lines, "第一段\n\n 第二段 \n");
  convert(lines, "docx:MS Word 2007 XML");
  EXPECT_EQ(read_article_file(t.path() / "out" / "theirs.docx"), "第一段\n 第二段 ");
}

// A .docx whose document part is `head`, then `unit` repeated `count` times,
// then `tail`, unpacked on the fly while libzip packs it (the test never
// holds the whole part in memory).
struct generated_part {
  std::string head, unit, tail;
  std::uint64_t count = 0;
  std::uint64_t size() const { return head.size() + unit.size() * count + tail.size(); }
  std::uint64_t pos = 0;
  zip_error_t error{};
};

zip_int64_t generated_part_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* g = static_cast<generated_part*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      g->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      auto* out = static_cast<char*>(data);
      zip_uint64_t n = 0;
      const std::uint64_t body_end = g->head.size() + g->unit.size() * g->count;
      while (n < len && g->pos < g->size()) {
        char c;
        if (g->pos < g->head.size())
          c = g->head[g->pos];
        else if (g->pos < body_end)
          c = g->unit[(g->pos - g->head.size()) % g->unit.size()];
        else
          c = g->tail[g->pos - body_end];
        out[n++] = c;
        ++g->pos;
      }
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = g->size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&g->error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&g->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

void write_generated_docx(const std::filesystem::path& path, generated_part& part) {
  zip_error_init(&part.error);
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  const std::string rels =
      "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "officeDocument\" Target=\"word/document.xml\"/></Relationships>";
  zip_file_add(z, "_rels/.rels", zip_source_buffer(z, rels.data(), rels.size(), 0), 0);
  zip_source_t* src = zip_source_function(z, generated_part_source, &part);
  zip_int64_t at = zip_file_add(z, "word/document.xml", src, 0);
  ASSERT_GE(at, 0);
  zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 1);
  ASSERT_EQ(zip_close(z), 0);
}

// Overwrites the uncompressed size that the local and the central header of
// `name` declare (an archive without zip64 fields).
void declare_size(const std::filesystem::path& path, const std::string& name, std::uint32_t size) {
  std::string bytes = read_file(path);
  auto put = [&](std::size_t at) { std::memcpy(&bytes[at], &size, 4); };
  for (std::size_t i = 0; i + 46 < bytes.size(); ++i) {
    if (bytes.compare(i, 4, "PK\x03\x04") == 0 && bytes.compare(i + 30, name.size(), name) == 0) put(i + 22);
    if (bytes.compare(i, 4, "PK\x01\x02") == 0 && bytes.compare(i + 46, name.size(), name) == 0) put(i + 24);
  }
  write_file(path, bytes);
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Reads `path` in a child process; the growth of the child's peak resident
// memory in MiB, or -1 when the child failed. The text read goes to `text`.
long read_in_child(const std::filesystem::path& path, std::string& text) {
  const auto out = path.string() + ".out";
  pid_t pid = ::fork();
  if (pid == 0) {
    long before = status_kib("VmRSS:");
    std::string t = read_article_file(path);
    long peak = status_kib("VmHWM:");
    std::ofstream(out, std::ios::binary) << (peak - before) / 1024 << '\n' << t;
    ::_exit(0);
  }
  int st = 0;
  if (pid < 0 || !scriv::testing::wait_child(pid, &st, "the child that reads the article") || !WIFEXITED(st) ||
      WEXITSTATUS(st) != 0)
    return -1;
  std::string got = read_file(out);
  auto nl = got.find('\n');
  text = got.substr(nl + 1);
  return std::atol(got.c_str());
}

// Crafted archives: a part that declares hundreds of megabytes, one that
// declares little and unpacks to hundreds, and one of millions of tiny
// elements. Each gives the empty text (the page then says the file could
// not be read) and costs the reader far less than it would unpack to.
TEST(Docx, CraftedArchivesStayWithinAMemoryBound) {
  temp_dir t;
  const std::string head =
      "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body>";
  const std::string tail = "</w:body></w:document>";
  struct row {
    const char* name;
    std::string unit;
    std::uint64_t count;
    std::optional<std::uint32_t> declared;  // a lie in the headers
  } rows[] = {
      {"declared.docx", "<w:p><w:r><w:t>这是一段正文。</w:t></w:r></w:p>", 4000000, std::nullopt},
      {"lying.docx", "<w:p><w:r><w:t>这是一段正文。</w:t></w:r></w:p>", 4000000, 4000},
      {"tiny_elements.docx", "<w:p/>", 2500000, std::nullopt},
  };
  for (const auto& r : rows) {
    generated_part part{head, r.unit, tail, r.count};
    auto path = t.path() / r.name;
    write_generated_docx(path, part);
    if (r.declared) declare_size(path, "word/document.xml", *r.declared);
    std::string text = "unset";
    long grown_mib = read_in_child(path, text);
    EXPECT_GE(grown_mib, 0) << r.name;
    EXPECT_LT(grown_mib, 100) << r.name << ": the read held " << grown_mib << " MiB";
    EXPECT_EQ(text, "") << r.name;
  }
  // A real document of the same paragraphs, only fewer, still reads.
  generated_part part{head, "<w:p><w:r><w:t>这是一段正文。</w:t></w:r></w:p>", tail, 3};
  write_generated_docx(t.path() / "real.docx", part);
  std::string text;
  EXPECT_GE(read_in_child(t.path() / "real.docx", text), 0);
  EXPECT_EQ(text, "这是一段正文。\n这是一段正文。\n这是一段正文。");
}

TEST(Dialogs, AnswersAndCancels) {
  fake_shell shell;
  window_state state;
  WindowApi api(shell, state);
  shell.create_window({}, nullptr);
  EXPECT_TRUE(api.pick_files().empty());
  shell.open_answer = std::vector<std::string>{"/a.txt", "/b.docx"};
  EXPECT_EQ(api.pick_files(), (std::vector<std::string>{"/a.txt", "/b.docx"}));
  EXPECT_TRUE(shell.last_multiple);
  // The open dialog opens on both kinds of article; each is offered alone too.
  ASSERT_EQ(shell.last_types.size(), 3u);
  EXPECT_EQ(shell.last_types[0].pattern, "*.txt;*.docx");
  EXPECT_EQ(shell.last_types[1].description, "文本文件 (*.txt)");
  EXPECT_EQ(shell.last_types[2].pattern, "*.docx");
  EXPECT_EQ(shell.last_folder, "");  // nothing opened yet: the documents folder
  EXPECT_EQ(api.pick_save_path("改写结果.txt"), "");
  EXPECT_EQ(shell.last_default_name, "改写结果.txt");
  ASSERT_EQ(shell.last_types.size(), 2u);
  EXPECT_EQ(shell.last_types[0].description, "文本文件 (*.txt)");
  EXPECT_EQ(shell.last_folder, "");
  // After an article was read, both dialogs start in its folder; a file that
  // could not be read changes nothing.
  scriv::testing::temp_dir t;
  std::filesystem::create_directories(t.path() / "稿件");
  write_file(t.path() / "稿件" / "a.txt", "正文");
  shell.open_answer = std::vector<std::string>{(t.path() / "稿件" / "a.txt").string(), (t.path() / "missing.txt").string()};
  api.pick_files();
  EXPECT_EQ(shell.last_folder, "");
  EXPECT_EQ(api.read_file((t.path() / "missing.txt").string()), "");
  EXPECT_EQ(api.read_file((t.path() / "稿件" / "a.txt").string()), "正文");
  api.pick_save_path("x");
  EXPECT_EQ(shell.last_folder, (t.path() / "稿件").string());
  api.pick_files();
  EXPECT_EQ(shell.last_folder, (t.path() / "稿件").string());
  shell.save_answer = "/home/u/改写结果.docx";
  EXPECT_EQ(api.pick_save_path("x"), "/home/u/改写结果.docx");
  // Saving Word opens on the Word files, in the folder of the file opened last.
  api.pick_save_path("报告_改写.docx");
  ASSERT_EQ(shell.last_types.size(), 2u);
  EXPECT_EQ(shell.last_types[0].description, "Word 文档 (*.docx)");
  EXPECT_EQ(shell.last_types[1].description, "文本文件 (*.txt)");
  EXPECT_EQ(shell.last_folder, (t.path() / "稿件").string());
  api.pick_save_path("报告_改写.txt");
  EXPECT_EQ(shell.last_types[0].description, "文本文件 (*.txt)");
  EXPECT_EQ(api.pick_folder(), "");
  shell.folder_answer = "/home/u";
  EXPECT_EQ(api.pick_folder(), "/home/u");
}

// The page's file calls reach only what the writer chose in this window's
// dialogs: a page that names any other path (a squatter's page asking for
// ~/secret.txt) reads nothing and writes nothing.
TEST(Dialogs, FileCallsReachOnlyChosenPaths) {
  fake_shell shell;
  window_state state;
  WindowApi api(shell, state);
  shell.create_window({}, nullptr);
  temp_dir t;
  const std::string secret = (t.path() / "secret.txt").string(), chosen = (t.path() / "稿件.txt").string(),
                    target = (t.path() / "改写.txt").string(), planted = (t.path() / "planted.txt").string();
  write_file(secret, "口令");
  write_file(chosen, "正文");
  auto call = [&](const std::string& name, text::json args) { return api.call(name, args); };
  // Nothing chosen yet: refused, by every route to the file.
  EXPECT_EQ(call("read_file", {secret}), "");
  const text::json refused = call("read_document", {secret});
  EXPECT_EQ(refused["text"], "");
  EXPECT_EQ(refused["error"], "只能打开在本窗口的对话框里选择的文件");
  EXPECT_EQ(call("save_text", {planted, "x"}), false);
  EXPECT_EQ(call("save_docx", {planted, "x"}), false);
  // Chosen to read is not chosen to save, and the reverse.
  shell.open_answer = std::vector<std::string>{chosen};
  shell.save_answer = target;
  EXPECT_EQ(call("pick_files", text::json::array()), text::json::array({chosen}));
  EXPECT_EQ(call("pick_save_path", {"改写.txt"}), target);
  EXPECT_EQ(call("read_file", {chosen}), "正文");
  EXPECT_EQ(call("save_text", {chosen, "覆盖"}), false);
  EXPECT_EQ(read_file(chosen), "正文");
  EXPECT_EQ(call("read_file", {target}), "");
  EXPECT_EQ(call("save_text", {target, "a\nb"}), true);
  EXPECT_EQ(read_file(target), "a\r\nb");
  // Only the very path the dialog gave: another spelling of a chosen file,
  // or another file beside it, is refused.
  EXPECT_EQ(call("read_file", {(t.path() / "." / "稿件.txt").string()}), "");
  EXPECT_EQ(call("read_file", {secret}), "");
  EXPECT_FALSE(std::filesystem::exists(planted));
  // The choice is of the file, not of its name: a link to another file, or
  // another file, put in the chosen one's place afterwards is not read.
  const std::string chosen_docx = (t.path() / "稿件.docx").string();
  ASSERT_TRUE(save_docx_file(chosen_docx, "文档正文"));
  shell.open_answer = std::vector<std::string>{chosen, chosen_docx};
  call("pick_files", text::json::array());
  EXPECT_EQ(call("read_document", {chosen_docx})["text"], "文档正文");
  const std::string secret_docx = (t.path() / "secret.docx").string();
  ASSERT_TRUE(save_docx_file(secret_docx, "口令"));
  for (const std::string& name : {chosen, chosen_docx}) {
    std::filesystem::rename(name, name + ".old");  // kept, so its inode is not given again
    std::filesystem::create_symlink(name == chosen ? secret : secret_docx, name);
    const text::json swapped = call("read_document", {name});
    EXPECT_EQ(swapped["text"], "") << name;
    EXPECT_EQ(swapped["error"], "文件在选择之后被换成了别的文件，请重新选择") << name;
    std::filesystem::remove(name);
    write_file(name, "换过的");
    EXPECT_EQ(call("read_document", {name})["text"], "") << name;
  }
  // The page's messages name a saved file below the home as ~/….
  const std::string home = platform::get_env("HOME").value_or("/nonexistent");
  EXPECT_EQ(call("shown_path", {home + "/文稿/改写.txt"}), "~/文稿/改写.txt");
  EXPECT_EQ(call("shown_path", {target}), target);
  // A cancelled dialog grants nothing.
  shell.save_answer.reset();
  EXPECT_EQ(call("pick_save_path", {"x.txt"}), "");
  EXPECT_EQ(call("save_text", {"", "x"}), false);
}

// `read_file` takes a bounded regular file: a FIFO never holds the call, and
// a text past the bound reads as nothing rather than filling memory.
TEST(ReadFile, OnlyBoundedRegularFiles) {
  temp_dir t;
  const auto fifo = t.path() / "pipe.txt", fifo_docx = t.path() / "pipe.docx", big = t.path() / "big.txt",
             edge = t.path() / "edge.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifo_docx.c_str(), 0600), 0);
  EXPECT_EQ(read_article_file(fifo), "");
  EXPECT_EQ(read_article_file(fifo_docx), "");
  write_file(edge, std::string(MAX_ARTICLE_FILE_BYTES, 'a'));
  EXPECT_EQ(read_article_file(edge).size(), MAX_ARTICLE_FILE_BYTES);
  write_file(big, std::string(MAX_ARTICLE_FILE_BYTES + 1, 'a'));
  EXPECT_EQ(read_article_file(big), "");
}

TEST(WindowControl, MoveMinimiseClose) {
  fake_shell shell;
  window_state state;
  WindowApi api(shell, state);
  window_options options;
  options.title = "砚澜降AI · 本地端";
  auto w = std::static_pointer_cast<fake_window>(shell.create_window(options, nullptr));
  w->rect_ = {100, 100, 1400, 770};
  // Before the centring step stored the handle, the search finds the window.
  api.move_by(2.7, -2.7);
  EXPECT_EQ(w->rect_.x, 102);
  EXPECT_EQ(w->rect_.y, 98);
  EXPECT_FALSE(state.hwnd());  // a found window is not stored
  api.move_by(-10, 5);
  EXPECT_EQ(w->rect_.x, 92);
  EXPECT_EQ(w->rect_.y, 103);
  api.minimize();
  EXPECT_TRUE(w->minimized);
  // The bridge: numbers only; bad arguments do nothing.
  EXPECT_TRUE(api.call("move_by", text::json::array({"1", 2})).is_null());
  EXPECT_EQ(w->rect_.x, 92);
  EXPECT_EQ(api.call("read_file", text::json::array({42})), "");
  EXPECT_EQ(api.call("save_text", text::json::array()), false);
  EXPECT_EQ(api.call("pick_files", text::json::array()), text::json::array());
  EXPECT_TRUE(api.call("no_such_function", text::json::array()).is_null());
  api.call("close", text::json::array());
  EXPECT_FALSE(w->alive);
  EXPECT_TRUE(shell.windows().empty());
  api.minimize();  // nothing open: nothing happens
  api.move_by(1, 1);
}

TEST(WindowSearch, TitleRulesAndSizes) {
  auto win = [](const char* title, int w, int h) {
    return window_candidate{std::make_shared<fake_window>(title), title, window_rect{0, 0, w, h}};
  };
  auto own = win("砚澜降AI · 本地端", 1400, 770);
  auto larger = win("砚澜 其他", 1900, 1000);
  EXPECT_EQ(choose_main_window({larger, own}), own.handle);
  EXPECT_EQ(choose_main_window({own, larger}), own.handle);
  auto page = win("砚澜AI 一键降AI", 800, 600);
  EXPECT_EQ(choose_main_window({larger, page}), page.handle);
  auto small = win("砚澜 小", 800, 600);
  EXPECT_EQ(choose_main_window({small, larger}), larger.handle);
  auto same = win("砚澜 同", 1900, 1000);
  EXPECT_EQ(choose_main_window({larger, same}), larger.handle);  // the earliest among equals
  EXPECT_EQ(choose_main_window({win("砚澜降AI · 本地端", 1, 1), win("砚澜降AI · 本地端", 1400, 49)}), nullptr);
  EXPECT_EQ(choose_main_window({win("Other", 1400, 770), win("", 1400, 770)}), nullptr);
  window_candidate unmeasured{std::make_shared<fake_window>("砚澜降AI · 本地端"), "砚澜降AI · 本地端", std::nullopt};
  EXPECT_EQ(choose_main_window({unmeasured}), nullptr);
}

}  // namespace
}  // namespace scriv::launcher
