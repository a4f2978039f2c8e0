#include "launcher/docx.h"

#include <zip.h>

#include <pugixml.hpp>
#include <sstream>

#include "platform/atomic_file.h"
#include "text/utf8.h"

namespace scriv::launcher {
namespace {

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

void run_text(const pugi::xml_node& run, std::string& out) {
  for (auto child : run.children()) {
    std::string n = local_name(child);
    if (n == "t") {
      out += child.text().get();
    } else if (n == "tab") {
      out += '\t';
    } else if (n == "br" || n == "cr") {
      out += '\n';
    }
  }
}

void paragraph_text(const pugi::xml_node& p, std::string& out) {
  for (auto child : p.children()) {
    std::string n = local_name(child);
    if (n == "r") {
      run_text(child, out);
    } else if (n == "hyperlink") {
      for (auto r : child.children()) {
        if (local_name(r) == "r") run_text(r, out);
      }
    }
  }
}

bool xml_safe(const std::string& utf8) {
  auto cps = text::decode_utf8(utf8);
  if (!cps) return false;
  for (char32_t c : *cps) {
    if (c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r') return false;
    if (c == 0xFFFE || c == 0xFFFF) return false;
  }
  return true;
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
  for (const auto& para : paragraphs) {
    auto run = body.append_child("w:p").append_child("w:r");
    std::string piece;
    auto flush = [&] {
      if (piece.empty()) return;
      auto t = run.append_child("w:t");
      t.append_attribute("xml:space") = "preserve";
      t.text() = piece.c_str();
      piece.clear();
    };
    for (char c : para) {
      if (c == '\t' || c == '\r') {
        flush();
        run.append_child(c == '\t' ? "w:tab" : "w:br");
      } else {
        piece += c;
      }
    }
    flush();
  }
  auto sect = body.append_child("w:sectPr");
  auto size = sect.append_child("w:pgSz");
  size.append_attribute("w:w") = "11906";
  size.append_attribute("w:h") = "16838";
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

const char* const CONTENT_TYPES =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "</Types>";

const char* const PACKAGE_RELS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>"
    "</Relationships>";

const char* const DOCUMENT_RELS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>";

// The main document part named by the package relationships, or the usual
// place when they name none.
std::string main_part_name(zip_t* archive) {
  std::string fallback = "word/document.xml";
  auto rels = read_entry(archive, "_rels/.rels");
  if (!rels || !tree_affordable(*rels)) return fallback;
  pugi::xml_document doc;
  if (!doc.load_buffer(rels->data(), rels->size())) return fallback;
  for (auto rel : doc.document_element().children()) {
    std::string type = rel.attribute("Type").value();
    if (type.size() >= 15 && type.compare(type.size() - 15, 15, "/officeDocument") == 0) {
      std::string target = rel.attribute("Target").value();
      while (!target.empty() && target.front() == '/') target.erase(0, 1);
      if (!target.empty()) return target;
    }
  }
  return fallback;
}

}  // namespace

std::optional<std::vector<std::string>> read_docx_paragraphs(const std::filesystem::path& path) {
  int err = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!archive) return std::nullopt;
  auto xml = read_entry(archive, main_part_name(archive).c_str());
  zip_discard(archive);
  if (!xml || !tree_affordable(*xml)) return std::nullopt;
  pugi::xml_document doc;
  // White-space-only text runs are content here ("   " is a paragraph).
  // Parsed in place: the part is not copied a second time.
  if (!doc.load_buffer_inplace(xml->data(), xml->size(), pugi::parse_default | pugi::parse_ws_pcdata))
    return std::nullopt;
  auto root = doc.document_element();
  if (local_name(root) != "document") return std::nullopt;
  pugi::xml_node body;
  for (auto c : root.children()) {
    if (local_name(c) == "body") body = c;
  }
  if (!body) return std::nullopt;
  std::vector<std::string> out;
  for (auto p : body.children()) {
    if (local_name(p) != "p") continue;
    std::string t;
    paragraph_text(p, t);
    out.push_back(std::move(t));
  }
  return out;
}

bool write_docx(const std::filesystem::path& path, const std::vector<std::string>& paragraphs) {
  for (const auto& p : paragraphs) {
    if (!xml_safe(p)) return false;
  }
  // libzip builds the archive in memory; only a complete archive goes to
  // the file, which is renamed over the target at the end.
  platform::atomic_file out(path);
  if (!out.state().ok()) return false;
  const std::string parts[][2] = {{"[Content_Types].xml", CONTENT_TYPES},
                                  {"_rels/.rels", PACKAGE_RELS},
                                  {"word/_rels/document.xml.rels", DOCUMENT_RELS},
                                  {"word/document.xml", document_xml(paragraphs)}};
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, nullptr);
  if (!mem) return false;
  zip_t* archive = zip_open_from_source(mem, ZIP_TRUNCATE, nullptr);
  if (!archive) {
    zip_source_free(mem);
    return false;
  }
  zip_source_keep(mem);
  bool good = true;
  for (const auto& part : parts) {
    zip_source_t* src = zip_source_buffer(archive, part[1].data(), part[1].size(), 0);
    if (!src || zip_file_add(archive, part[0].c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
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
      written = n == static_cast<zip_int64_t>(bytes.size()) && out.write(bytes).ok();
    }
    zip_source_close(mem);
  }
  zip_source_free(mem);
  return written && out.commit().ok();
}

}  // namespace scriv::launcher
