/*
 * Turns .docx archives into lists of UTF-8 paragraphs and such lists into new archives. When
 * reading, an entry is unpacked under a size bound, its markup is counted, and only then is it
 * parsed; docx_reader walks the tree with the styles and list definitions and tallies what it
 * leaves out for two notices. Headings come out as lines with "#" marks and list items carry their
 * number as text. When writing, marked lines become heading paragraphs again (levels one to six),
 * and five parts are zipped in memory before the result goes to an atomic file.
 */
#include "launcher/docx.h"

#include <zip.h>

#include <map>
#include <pugixml.hpp>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "text/chars.h"
#include "text/utf8.h"

namespace scriv::launcher {
namespace {

constexpr const char* NOT_A_DOCX = "不是 Word 文档（无法作为 .docx 压缩包打开）";

// Declared on the root that document_xml() writes. The reader does not resolve namespaces: it
// compares local element names and looks for attributes under the literal prefix "w:".
const char* const W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The most an entry may hold when unpacked. A few times the largest request
// the service takes: a real article's document part stays far below it,
// while a crafted archive can declare (or inflate to) gigabytes.
constexpr std::size_t MAX_ENTRY_BYTES = 16u << 20;

// What the parsed document may cost beyond its text: pugixml keeps one node
// of about 64 bytes per element and about 40 bytes per attribute, so a part
// of tiny elements (millions of "<w:p/>") would cost many times its size.
constexpr std::size_t MAX_TREE_BYTES = 64u << 20;

// The entry's bytes, never more than MAX_ENTRY_BYTES whatever its header
// declares: a larger declared size is refused before anything is unpacked,
// and unpacking stops as soon as the actual content passes the bound.
std::optional<std::string> read_entry(zip_t* archive, const char* name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(archive, name, 0, &st) != 0) return std::nullopt;
  // The size means something only when libzip flags it as valid; without the flag the entry goes
  // on and the running total below decides.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > MAX_ENTRY_BYTES) return std::nullopt;
  zip_file_t* f = zip_fopen(archive, name, 0);
  if (!f) return std::nullopt;
  std::string data;
  char piece[65536];
  bool good = true;
  while (true) {
    zip_int64_t n = zip_fread(f, piece, sizeof piece);
    if (n < 0) {
      good = false;
      break;
    }
    if (n == 0) break;
    // Tested before the append, so the string never grows past the bound; an entry of exactly
    // 16777216 bytes still passes.
    if (data.size() + static_cast<std::size_t>(n) > MAX_ENTRY_BYTES) {
      good = false;
      break;
    }
    data.append(piece, static_cast<std::size_t>(n));
  }
  zip_fclose(f);
  if (!good) return std::nullopt;
  return data;
}

// True when parsing `xml` into a tree stays within MAX_TREE_BYTES (counted
// from its markup: every "<" may open an element, every "=" an attribute).
bool tree_affordable(const std::string& xml) {
  // The count errs on the high side, since a closing tag also has a "<": "<w:p></w:p>" counts as
  // two elements. With no attributes the limit is 1048576 "<" signs. An entry has at most 16 MiB,
  // so the sum stays within 1 GiB and cannot overflow.
  std::size_t elements = 0, attributes = 0;
  for (char c : xml) {
    elements += c == '<';
    attributes += c == '=';
  }
  return elements * 64 + attributes * 40 <= MAX_TREE_BYTES;
}

// The local part of a qualified element name ("w:p" -> "p").
std::string local_name(const pugi::xml_node& n) {
  std::string name = n.name();
  auto colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// The w:val of a child element ("" when absent).
std::string child_val(const pugi::xml_node& n, const char* local) {
  // An absent child and a child without w:val both give "", so a caller that must tell them apart
  // asks has_child() first.
  for (auto c : n.children())
    if (local_name(c) == local) return c.attribute("w:val").value();
  return "";
}
// The first match, or a null node. pugixml lets a null node be searched like an empty one, so
// calls can be chained (pPr, then numPr, then numId) without a test in between.
pugi::xml_node child(const pugi::xml_node& n, const char* local) {
  for (auto c : n.children())
    if (local_name(c) == local) return c;
  return {};
}
bool has_child(const pugi::xml_node& n, const char* local) { return static_cast<bool>(child(n, local)); }

// std::stoi throws on text without a leading number and on values beyond int, and both give the
// fallback. It ignores what follows the digits, so "3x" is 3.
int to_int(const std::string& s, int fallback) {
  try {
    return s.empty() ? fallback : std::stoi(s);
  } catch (...) {
    return fallback;
  }
}

std::string utf8_of(char32_t c) { return text::to_utf8(std::u32string(1, c)); }

// Goes digit by digit from the left and puts the unit after each digit that is not zero. A run of
// zeros inside the number becomes one 零, written only when another digit follows: 1005 is 一千零五,
// 100 is 一百. A leading one before 十 is dropped, so 12 is 十二 while 110 stays 一百一十. Outside 1 to
// 9999 the plain digits are returned.
std::string chinese_count(int n) {
  static const char32_t* DIGITS = U"〇一二三四五六七八九";
  static const char32_t* UNITS[] = {U"", U"十", U"百", U"千"};
  if (n <= 0 || n >= 10000) return std::to_string(n);
  const std::string d = std::to_string(n);
  std::u32string out;
  bool zero = false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const int v = d[i] - '0';
    const std::u32string unit = UNITS[d.size() - 1 - i];
    if (v == 0) {
      zero = !out.empty();
      continue;
    }
    if (zero) out += U"零";
    zero = false;
    if (!(v == 1 && unit == U"十" && i == 0)) out += DIGITS[v];
    out += unit;
  }
  return text::to_utf8(out);
}

// Counts in base 26 without a zero digit, hence the n - 1 in both places: 26 gives "z", 27 "aa",
// 28 "ab". Zero and negative numbers give an empty string.
std::string letters(int n, char a) {
  std::string out;
  for (; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>(a + (n - 1) % 26));
  return out;
}

std::string roman(int n, bool lower) {
  // Must stay in falling order with the subtractive pairs in place, because the loop takes the
  // largest value that still fits: 1994 goes M, CM, XC, IV. Zero and negative numbers give an
  // empty string.
  static const std::pair<int, const char*> T[] = {{1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"},
                                                  {90, "XC"},  {50, "L"},   {40, "XL"},  {10, "X"},   {9, "IX"},
                                                  {5, "V"},    {4, "IV"},   {1, "I"}};
  std::string out;
  for (const auto& [v, r] : T)
    while (n >= v) {
      out += r;
      n -= v;
    }
  if (lower)
    for (char& c : out) c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One list number in its numbering format, as Word shows it.
std::string list_number(int n, const std::string& fmt) {
  if (fmt == "decimalZero") return (n < 10 && n >= 0 ? "0" : "") + std::to_string(n);
  if (fmt == "upperLetter") return letters(n, 'A');
  if (fmt == "lowerLetter") return letters(n, 'a');
  if (fmt == "upperRoman") return roman(n, false);
  if (fmt == "lowerRoman") return roman(n, true);
  if (fmt == "chineseCounting" || fmt == "chineseCountingThousand" || fmt == "japaneseCounting" ||
      fmt == "taiwaneseCounting" || fmt == "ideographDigital")
    return chinese_count(n);
  // The series has ten signs; numbers outside it fall back to plain digits.
  if (fmt == "ideographTraditional")
    return n >= 1 && n <= 10 ? utf8_of(U"甲乙丙丁戊己庚辛壬癸"[n - 1]) : std::to_string(n);
  // The circled numbers 1 to 20 are consecutive in Unicode, from U+2460 to U+2473.
  if (fmt == "decimalEnclosedCircle" || fmt == "decimalEnclosedCircleChinese")
    return n >= 1 && n <= 20 ? utf8_of(static_cast<char32_t>(0x2460 + n - 1)) : std::to_string(n);
  if (fmt == "decimalFullWidth" || fmt == "decimalFullWidth2") {
    std::string out;
    // U+FF10 is the full-width zero, so 12 becomes １２.
    for (char c : std::to_string(n)) out += utf8_of(static_cast<char32_t>(0xFF10 + (c - '0')));
    return out;
  }
  // "decimal" arrives here, and so does a format not handled above.
  return std::to_string(n);
}

// The values as they stand in the XML. An empty field means the style does not set it, which sends
// inherited() on to the style in based_on.
struct style_info {
  std::string name, based_on, num_id, ilvl, outline;
};
// The defaults hold for whatever a level definition leaves out. In the text, "%1" stands for the
// number of level 0, "%2" for that of level 1, and so on.
struct level_info {
  std::string fmt = "decimal", text = "%1.";
  int start = 1;
};
// What a paragraph's numId points to: the shared definition, plus the start numbers this list
// overrides, by level.
struct num_info {
  std::string abstract_id;
  std::map<int, int> starts;
};

// Reads a document's paragraphs with what its styles and list definitions
// say of them, counting what it leaves out.
class docx_reader {
 public:
  // Copies what is needed into maps keyed by id, so both trees are used only during construction.
  // Either pointer may be null: without numbering no paragraph gets a label, and without styles a
  // heading is known only by the outline level set on the paragraph itself.
  docx_reader(const pugi::xml_document* styles, const pugi::xml_document* numbering) {
    if (styles) {
      for (auto st : styles->document_element().children()) {
        if (local_name(st) != "style") continue;
        style_info info;
        info.name = child_val(st, "name");
        info.based_on = child_val(st, "basedOn");
        auto ppr = child(st, "pPr");
        auto numpr = child(ppr, "numPr");
        info.num_id = child_val(numpr, "numId");
        info.ilvl = child_val(numpr, "ilvl");
        info.outline = child_val(ppr, "outlineLvl");
        styles_[st.attribute("w:styleId").value()] = info;
      }
    }
    if (numbering) {
      for (auto n : numbering->document_element().children()) {
        const std::string name = local_name(n);
        if (name == "abstractNum") {
          auto& levels = abstracts_[n.attribute("w:abstractNumId").value()];
          for (auto l : n.children()) {
            if (local_name(l) != "lvl") continue;
            level_info info;
            if (auto f = child_val(l, "numFmt"); !f.empty()) info.fmt = f;
            // Asks for the element and not for its value: an lvlText that is present but empty
            // means a label without text and must not fall back to "%1.".
            if (has_child(l, "lvlText")) info.text = child_val(l, "lvlText");
            info.start = to_int(child_val(l, "start"), 1);
            levels[to_int(l.attribute("w:ilvl").value(), 0)] = info;
          }
        } else if (name == "num") {
          num_info info;
          info.abstract_id = child_val(n, "abstractNumId");
          for (auto o : n.children()) {
            if (local_name(o) != "lvlOverride" || !has_child(o, "startOverride")) continue;
            info.starts[to_int(o.attribute("w:ilvl").value(), 0)] = to_int(child_val(o, "startOverride"), 1);
          }
          nums_[n.attribute("w:numId").value()] = info;
        }
      }
    }
  }

  // Meant for one call per object, since the list counters and the totals are members and are not
  // reset. blocks() and count_shapes() must both have run before the notices are put together, as
  // each fills some of the totals.
  docx_content read(const pugi::xml_node& body) {
    docx_content out;
    std::vector<std::string> table_paras;
    blocks(body, out.paragraphs, table_paras);
    count_shapes(body, false);
    std::vector<std::string> said;
    bool any = false;
    for (const auto& p : out.paragraphs) any = any || !text::is_blank(text::from_utf8(p));
    // Table text is used only when every paragraph outside the tables is blank. As soon as one of
    // them has text, the table paragraphs are dropped and the notice names the tables as not
    // imported.
    const bool tables_as_paragraphs = !any && !table_paras.empty();
    if (tables_as_paragraphs) {
      // The writer's article stands in the tables: it is read from them.
      out.paragraphs = std::move(table_paras);
      said.push_back("表格已按段落导入");
    }
    // What the document holds beyond its paragraphs. A saved document is
    // paragraphs only, so its notice names the tables even when their text
    // was imported.
    auto parts = [this](bool with_tables) {
      std::vector<std::string> out;
      auto add = [&out](int n, const char* what) {
        if (n > 0) out.push_back(std::to_string(n) + what);
      };
      if (with_tables) add(tables_, " 个表格");
      add(footnotes_, " 条脚注");
      add(endnotes_, " 条尾注");
      add(pictures_, " 张图片");
      add(textboxes_, " 个文本框");
      return out;
    };
    auto joined = [](const std::vector<std::string>& items) {
      std::string s;
      for (std::size_t i = 0; i < items.size(); ++i) s += (i ? "、" : "") + items[i];
      return s;
    };
    // With one table and two footnotes left out this adds "未导入：1 个表格、2 条脚注".
    if (auto skipped = parts(!tables_as_paragraphs); !skipped.empty()) said.push_back("未导入：" + joined(skipped));
    for (std::size_t i = 0; i < said.size(); ++i) out.note += (i ? "；" : "") + said[i];
    std::vector<std::string> save_said;
    if (auto lost = parts(true); !lost.empty()) save_said.push_back("保存的 Word 文件不含原文档的 " + joined(lost));
    if (list_items_ > 0) save_said.push_back("列表编号将作为文字保存");
    for (std::size_t i = 0; i < save_said.size(); ++i) out.save_note += (i ? "；" : "") + save_said[i];
    return out;
  }

 private:
  // A style's value, looked up through the styles it is based on.
  std::string inherited(const std::string& id, std::string style_info::*field) const {
    std::string at = id;
    // An empty value passes the question to the parent style. The bound of 20 steps ends the
    // search when styles are based on each other in a circle; such a search gives "", like an
    // unknown id.
    for (int k = 0; k < 20; ++k) {
      auto it = styles_.find(at);
      if (it == styles_.end()) return "";
      if (!(it->second.*field).empty()) return it->second.*field;
      at = it->second.based_on;
    }
    return "";
  }

  // Note references leave no mark in the text and are only counted. Children not named here, such
  // as drawings or delText, add nothing.
  void run_text(const pugi::xml_node& run, std::string& out) {
    for (auto c : run.children()) {
      const std::string n = local_name(c);
      if (n == "t") out += c.text().get();
      else if (n == "tab") out += '\t';
      else if (n == "br" || n == "cr") out += '\n';
      else if (n == "noBreakHyphen") out += '-';
      else if (n == "footnoteReference") ++footnotes_;
      else if (n == "endnoteReference") ++endnotes_;
    }
  }

  void inline_text(const pugi::xml_node& node, std::string& out) {
    // The wrappers whose runs belong to the text. Tracked insertions and the new place of moved
    // text are listed, while "del" and "moveFrom" are not, so a document with tracked changes
    // reads as if they had been accepted.
    static const char* const CONTAINERS[] = {"hyperlink", "ins",     "smartTag", "fldSimple", "customXml",
                                             "moveTo",    "sdt",     "sdtContent", "dir",      "bdo"};
    for (auto c : node.children()) {
      const std::string n = local_name(c);
      if (n == "r") {
        run_text(c, out);
        continue;
      }
      for (const char* k : CONTAINERS)
        if (n == k) {
          inline_text(c, out);
          break;
        }
    }
  }

  // Gives the number or bullet to put before a list paragraph, "" when it has none. It advances
  // the counters as it goes, so it must be called once per paragraph and in document order.
  std::string label(const pugi::xml_node& ppr) {
    const std::string style = child_val(ppr, "pStyle");
    auto numpr = child(ppr, "numPr");
    // The paragraph's own numId wins even when it is "0", which is how a paragraph leaves the list
    // its style would put it in. Only when the element is absent is the style asked.
    std::string num_id = has_child(numpr, "numId") ? child_val(numpr, "numId") : inherited(style, &style_info::num_id);
    if (num_id.empty() || num_id == "0") return "";
    auto num = nums_.find(num_id);
    if (num == nums_.end()) return "";
    const int ilvl = to_int(has_child(numpr, "ilvl") ? child_val(numpr, "ilvl") : inherited(style, &style_info::ilvl), 0);
    // A list definition has nine levels, 0 to 8.
    if (ilvl < 0 || ilvl > 8) return "";
    const auto& levels = abstracts_[num->second.abstract_id];
    // A level the definition lacks is treated as decimal with its own number and a dot: level 2
    // gets "%3." and starts at 1.
    auto level_of = [&levels](int k) {
      auto it = levels.find(k);
      return it == levels.end() ? level_info{"decimal", "%" + std::to_string(k + 1) + ".", 1} : it->second;
    };
    // An override in the num entry goes before the start of the shared definition.
    auto start_of = [&](int k) {
      auto it = num->second.starts.find(k);
      return it != num->second.starts.end() ? it->second : level_of(k).start;
    };
    auto& c = counters_[num_id];
    // The first item takes the start number and later ones add one.
    c[ilvl] = c.count(ilvl) ? c[ilvl] + 1 : start_of(ilvl);
    // Forgetting the deeper levels makes them start afresh: after 1, 1.1, 1.2 and 2, the next item
    // on the second level is 2.1 and not 2.3.
    for (auto it = c.upper_bound(ilvl); it != c.end();) it = c.erase(it);
    const level_info lvl = level_of(ilvl);
    // Tested after the counters have moved, so an item on a level without a number still counts
    // and still restarts the levels below it.
    if (lvl.fmt == "none") return "";
    ++list_items_;
    if (lvl.fmt == "bullet") return "• ";
    std::string out;
    // Fills the pattern: "%1.%2" with counters 2 and 3 gives "2.3". A level that has had no item
    // yet shows its start number, and each number uses the format of its own level. A "%" without
    // a digit from 1 to 9 after it is copied as it is.
    for (std::size_t i = 0; i < lvl.text.size(); ++i) {
      if (lvl.text[i] == '%' && i + 1 < lvl.text.size() && lvl.text[i + 1] >= '1' && lvl.text[i + 1] <= '9') {
        const int k = lvl.text[i + 1] - '1';
        out += list_number(c.count(k) ? c[k] : start_of(k), level_of(k).fmt);
        ++i;
      } else {
        out += lvl.text[i];
      }
    }
    // "1." reads "1. "; a full-width mark ("一、") needs no blank.
    if (!out.empty() && static_cast<unsigned char>(out.back()) > 0x20 && static_cast<unsigned char>(out.back()) < 0x7f)
      out += ' ';
    return out;
  }

  // The level from 1 to 9, or 0 for body text. The style name decides first: "Heading 2" is
  // lowered, cut to "2" and gives 2, and "title" gives 1. Otherwise the outline level counts, the
  // paragraph's own before the style's. It is zero-based in the file, so "0" gives 1; values
  // beyond "8" mean no heading.
  int heading_level(const pugi::xml_node& ppr) const {
    const std::string style = child_val(ppr, "pStyle");
    std::string name = text::lower_ascii(text::to_utf8(text::strip(text::from_utf8(inherited(style, &style_info::name)))));
    if (name.rfind("heading", 0) == 0) {
      std::string rest = name.substr(7);
      while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return rest[0] - '0';
    }
    if (name == "title") return 1;
    std::string outline = child_val(ppr, "outlineLvl");
    if (outline.empty()) outline = inherited(style, &style_info::outline);
    return outline.size() == 1 && outline[0] >= '0' && outline[0] <= '8' ? outline[0] - '0' + 1 : 0;
  }

  std::string paragraph(const pugi::xml_node& p) {
    auto ppr = child(p, "pPr");
    std::string t;
    inline_text(p, t);
    // A blank paragraph keeps its place in the list with its white space, but gets neither heading
    // marks nor a label.
    if (text::is_blank(text::from_utf8(t))) return t;
    // The marks say "heading" to the paragraph model; the text stays as written.
    if (int level = heading_level(ppr)) return std::string(static_cast<std::size_t>(level), '#') + " " +
                                                text::to_utf8(text::strip(text::from_utf8(t)));
    // Reached only when the paragraph is no heading, so a line carries either marks or a list
    // label, not both.
    return label(ppr) + t;
  }

  // The paragraphs of a block container (the body, a content control, a
  // table cell), tables' paragraphs apart.
  void blocks(const pugi::xml_node& node, std::vector<std::string>& out, std::vector<std::string>& tables) {
    for (auto c : node.children()) {
      const std::string n = local_name(c);
      if (n == "p") {
        out.push_back(paragraph(c));
      } else if (n == "tbl") {
        ++tables_;
        for (auto tr : c.children()) {
          if (local_name(tr) != "tr") continue;
          // Within a cell both targets are the same list, so the paragraphs of a nested table
          // stand in reading order among the cell's own. The nested table adds to the table count
          // too.
          for (auto tc : tr.children())
            if (local_name(tc) == "tc") blocks(tc, tables, tables);
        }
      } else if (n == "sdt") {
        if (auto content = child(c, "sdtContent")) blocks(content, out, tables);
      } else if (n == "customXml") {
        blocks(c, out, tables);
      }
    }
  }

  // Pictures and text boxes anywhere in the body, once each (the fall-back
  // copy of a drawing is not counted again).
  void count_shapes(const pugi::xml_node& node, bool fallback) {
    for (auto c : node.children()) {
      const std::string name = c.name();
      const std::string n = local_name(c);
      if (n == "Fallback") continue;
      if (name == "pic:pic") ++pictures_;
      if (n == "txbxContent") ++textboxes_;
      // Goes on below an element that was just counted, so a picture inside a text box adds one to
      // each total.
      count_shapes(c, fallback);
    }
  }

  std::map<std::string, style_info> styles_;
  // Reached in two steps: numId leads to nums_, whose abstract_id leads here. Several lists may
  // share one definition and differ only in their start overrides.
  std::map<std::string, std::map<int, level_info>> abstracts_;
  std::map<std::string, num_info> nums_;
  // The last number given, by numId and level. A level is missing until its first item, and again
  // after an item on a higher level.
  std::map<std::string, std::map<int, int>> counters_;
  int tables_ = 0, footnotes_ = 0, endnotes_ = 0, pictures_ = 0, textboxes_ = 0;
  int list_items_ = 0;  // paragraphs whose number or bullet the list definition gives
};

// XML 1.0 has no way to hold these characters, not even escaped, so a document with one of them
// would not parse. Text that cannot be decoded as UTF-8 is refused as well.
bool xml_safe(const std::string& utf8) {
  auto cps = text::decode_utf8(utf8);
  if (!cps) return false;
  for (char32_t c : *cps) {
    if (c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r') return false;
    if (c == 0xFFFE || c == 0xFFFF) return false;
  }
  return true;
}

// The heading level of a line the reader marked ("#" to "######" and a
// blank before its text), 0 for any other line.
int heading_marks(const std::string& line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  // Text must follow the blank: "## A" gives 2, while "## " has nothing after it and gives 0. The
  // length is tested before line[n] is read.
  if (n == 0 || n > 6 || n + 1 >= line.size() || line[n] != ' ') return 0;
  return static_cast<int>(n);
}

// The default paragraph style and the heading styles the writer's headings
// come back in.
std::string styles_xml() {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>";
  // The id "Heading1" is what document_xml() refers to, and the name "heading 1" is what
  // heading_level() recognises on reading; change them together. The size is in half-points,
  // falling from 36 (18 pt) at level 1 to 16 (8 pt) at level 6.
  for (int n = 1; n <= 6; ++n) {
    const std::string k = std::to_string(n);
    out += "<w:style w:type=\"paragraph\" w:styleId=\"Heading" + k + "\"><w:name w:val=\"heading " + k +
           "\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:keepNext/>"
           "<w:outlineLvl w:val=\"" + std::to_string(n - 1) + "\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"" +
           std::to_string(40 - 4 * n) + "\"/></w:rPr></w:style>";
  }
  return out + "</w:styles>";
}

std::string document_xml(const std::vector<std::string>& paragraphs) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  decl.append_attribute("standalone") = "yes";
  auto root = doc.append_child("w:document");
  root.append_attribute("xmlns:w") = W_NS;
  auto body = root.append_child("w:body");
  for (const auto& whole : paragraphs) {
    // An empty entry gets a paragraph too, so blank lines keep their place.
    auto p = body.append_child("w:p");
    // A line read from a heading ("# …", "## …") is written as one again.
    const int level = heading_marks(whole);
    if (level > 0) {
      auto style = p.append_child("w:pPr").append_child("w:pStyle");
      style.append_attribute("w:val") = ("Heading" + std::to_string(level)).c_str();
    }
    // Cuts the marks and the blank after them: "## A" has level 2 and loses three characters.
    const std::string para = level > 0 ? whole.substr(static_cast<std::size_t>(level) + 1) : whole;
    auto run = p.append_child("w:r");
    std::string piece;
    // Closes the text gathered so far in a w:t of its own. Without xml:space="preserve" blanks at
    // its ends could be lost when the file is opened.
    auto flush = [&] {
      if (piece.empty()) return;
      auto t = run.append_child("w:t");
      t.append_attribute("xml:space") = "preserve";
      t.text() = piece.c_str();
      piece.clear();
    };
    for (char c : para) {
      // These two are elements in Word, not characters, so the text before them is flushed first
      // to keep the order: "a\tb" becomes w:t, w:tab, w:t. Going byte by byte cannot split a
      // character, since the bytes of a multi-byte UTF-8 sequence are all above 0x7F.
      if (c == '\t' || c == '\r') {
        flush();
        run.append_child(c == '\t' ? "w:tab" : "w:br");
      } else {
        piece += c;
      }
    }
    flush();
  }
  // The section properties must be the last child of the body, hence after the loop.
  auto sect = body.append_child("w:sectPr");
  auto size = sect.append_child("w:pgSz");
  size.append_attribute("w:w") = "11906";
  size.append_attribute("w:h") = "16838";
  std::ostringstream out;
  // The tree has its own declaration, so pugixml adds no second one; raw format puts no line
  // breaks or indentation between elements.
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// The part names here must match the entries write_docx() adds. Without its override a part would
// count as plain XML and not as a Word part.
const char* const CONTENT_TYPES =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "</Types>";

const char* const PACKAGE_RELS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>"
    "</Relationships>";

// The target is relative to the folder of document.xml, so it names word/styles.xml.
const char* const DOCUMENT_RELS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>"
    "</Relationships>";

// The main document part named by the package relationships, or the usual
// place when they name none.
std::string main_part_name(zip_t* archive) {
  // Also the answer when the relationships are absent, too large or not XML, so a damaged list
  // does not by itself stop the reading.
  std::string fallback = "word/document.xml";
  auto rels = read_entry(archive, "_rels/.rels");
  if (!rels || !tree_affordable(*rels)) return fallback;
  pugi::xml_document doc;
  if (!doc.load_buffer(rels->data(), rels->size())) return fallback;
  for (auto rel : doc.document_element().children()) {
    std::string type = rel.attribute("Type").value();
    // Only the end of the type is compared, because the address before it differs between variants
    // of the format. 15 is the length of "/officeDocument".
    if (type.size() >= 15 && type.compare(type.size() - 15, 15, "/officeDocument") == 0) {
      std::string target = rel.attribute("Target").value();
      while (!target.empty() && target.front() == '/') target.erase(0, 1);
      if (!target.empty()) return target;
    }
  }
  return fallback;
}

}  // namespace

namespace {

// A part parsed into `doc`; false when it is absent, too large or not XML.
bool load_part(zip_t* archive, const std::string& name, std::string& bytes, pugi::xml_document& doc,
               unsigned options = pugi::parse_default) {
  // The tree is parsed in place and keeps pointing into `bytes`, so the caller must keep that
  // string alive and unchanged as long as it uses `doc`.
  auto xml = read_entry(archive, name.c_str());
  if (!xml || !tree_affordable(*xml)) return false;
  bytes = std::move(*xml);
  return static_cast<bool>(doc.load_buffer_inplace(bytes.data(), bytes.size(), options));
}

}  // namespace

namespace {

// The document of an open archive, which it discards.
std::optional<docx_content> read_docx_archive(zip_t* archive, std::string* why) {
  auto fail = [why](std::string cause) -> std::optional<docx_content> {
    if (why) *why = std::move(cause);
    return std::nullopt;
  };
  if (!archive) return fail(NOT_A_DOCX);
  const std::string main = main_part_name(archive);
  // Styles and numbering are looked up beside the main part: "word/document.xml" gives "word/",
  // and a name without a slash gives "".
  const std::string dir = main.find('/') == std::string::npos ? "" : main.substr(0, main.rfind('/') + 1);
  // Declared before the documents so that they are destroyed after them, as the trees point into
  // these strings.
  std::string main_bytes, styles_bytes, numbering_bytes;
  pugi::xml_document doc, styles, numbering;
  // Why the main part cannot be read, asked only when it cannot.
  auto main_cause = [&]() -> std::string {
    // Repeats the steps of load_part() in the same order, so the first one that fails names the
    // cause; when none does, the parser must have refused the part.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(archive, main.c_str(), 0, &st) != 0) return "文档缺少正文部分 " + main;
    if ((st.valid & ZIP_STAT_SIZE) && st.size > MAX_ENTRY_BYTES) return "正文部分 " + main + " 超过 16 MB";
    auto xml = read_entry(archive, main.c_str());
    if (!xml) return "正文部分 " + main + " 无法解压";
    if (!tree_affordable(*xml)) return "正文部分 " + main + " 过于复杂，无法读取";
    return "正文部分 " + main + " 不是有效的 XML";
  };
  // White-space-only text runs are content here ("   " is a paragraph).
  // Parsed in place: the part is not copied a second time.
  const bool read = load_part(archive, main, main_bytes, doc, pugi::parse_default | pugi::parse_ws_pcdata);
  // Asked while the archive is still open, since the cause is found by reading the entry again.
  const std::string unread = read ? "" : main_cause();
  // A document without styles or numbering is still read; the reader gets a null pointer for the
  // part that did not load.
  const bool have_styles = read && load_part(archive, dir + "styles.xml", styles_bytes, styles);
  const bool have_numbering = read && load_part(archive, dir + "numbering.xml", numbering_bytes, numbering);
  // Closes the archive on success and failure alike. The trees live on, since they rest on the
  // byte strings and not on the archive.
  zip_discard(archive);
  if (!read) return fail(unread);
  auto root = doc.document_element();
  if (local_name(root) != "document") return fail("正文部分 " + main + " 不是 Word 正文");
  pugi::xml_node body;
  for (auto c : root.children()) {
    if (local_name(c) == "body") body = c;
  }
  if (!body) return fail("正文部分 " + main + " 没有正文");
  docx_reader reader(have_styles ? &styles : nullptr, have_numbering ? &numbering : nullptr);
  return reader.read(body);
}

}  // namespace

std::optional<docx_content> read_docx(const std::filesystem::path& path, std::string* why) {
  int err = 0;
  // A failed open gives a null archive, which is reported as not being a Word document.
  return read_docx_archive(zip_open(path.c_str(), ZIP_RDONLY, &err), why);
}

// Takes over `fd` whether or not it succeeds: it is closed with the archive or right here, so the
// caller must not close it again.
std::optional<docx_content> read_docx(int fd, std::string* why) {
  int err = 0;
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &err);
  if (!archive) platform::close_file(fd);  // libzip owns the descriptor only once it opened it
  return read_docx_archive(archive, why);
}

std::optional<std::vector<std::string>> read_docx_paragraphs(const std::filesystem::path& path) {
  auto content = read_docx(path);
  if (!content) return std::nullopt;
  return std::move(content->paragraphs);
}

bool write_docx(const std::filesystem::path& path, const std::vector<std::string>& paragraphs) {
  // One paragraph that XML cannot hold refuses the whole document, before any output is begun.
  for (const auto& p : paragraphs) {
    if (!xml_safe(p)) return false;
  }
  // libzip builds the archive in memory; only a complete archive goes to
  // the file, which is renamed over the target at the end.
  platform::atomic_file out(path);
  if (!out.state().ok()) return false;
  // libzip does not copy these strings and reads them only in zip_close(), so the array has to
  // outlive that call.
  const std::string parts[][2] = {{"[Content_Types].xml", CONTENT_TYPES},
                                  {"_rels/.rels", PACKAGE_RELS},
                                  {"word/_rels/document.xml.rels", DOCUMENT_RELS},
                                  {"word/styles.xml", styles_xml()},
                                  {"word/document.xml", document_xml(paragraphs)}};
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, nullptr);
  if (!mem) return false;
  zip_t* archive = zip_open_from_source(mem, ZIP_TRUNCATE, nullptr);
  if (!archive) {
    // A failed open does not take the source over, so it is released here.
    zip_source_free(mem);
    return false;
  }
  // The archive gives up its reference to the source when it is closed or discarded. This second
  // one keeps the finished bytes readable afterwards, and each path below releases it once.
  zip_source_keep(mem);
  bool good = true;
  for (const auto& part : parts) {
    zip_source_t* src = zip_source_buffer(archive, part[1].data(), part[1].size(), 0);
    if (!src || zip_file_add(archive, part[0].c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      // zip_file_add() owns the source only when it succeeds.
      if (src) zip_source_free(src);
      good = false;
      break;
    }
  }
  if (!good) {
    zip_discard(archive);
    zip_source_free(mem);
    return false;
  }
  if (zip_close(archive) != 0) {
    // A failed zip_close() leaves the archive open, so it still has to be discarded.
    zip_discard(archive);
    zip_source_free(mem);
    return false;
  }
  // The archive now lives in the memory source: copy it into the file.
  bool written = false;
  if (zip_source_open(mem) == 0) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(mem, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      std::string bytes(static_cast<std::size_t>(st.size), '\0');
      zip_int64_t n = bytes.empty() ? 0 : zip_source_read(mem, bytes.data(), bytes.size());
      // A read shorter than the size reported counts as a failure, so a truncated archive is not
      // committed.
      written = n == static_cast<zip_int64_t>(bytes.size()) && out.write(bytes).ok();
    }
    zip_source_close(mem);
  }
  zip_source_free(mem);
  return written && out.commit().ok();
}

}  // namespace scriv::launcher
