// Conversion to Simplified Chinese in mainland usage, on OpenCC.
#include "fidelity/simplified.h"

#include <opencc/Config.hpp>
#include <opencc/ConversionChain.hpp>
#include <opencc/Conversion.hpp>
#include <opencc/Converter.hpp>
#include <opencc/DictEntry.hpp>
#include <opencc/DictGroup.hpp>
#include <opencc/Lexicon.hpp>
#include <opencc/MarisaDict.hpp>
#include <opencc/MaxMatchSegmentation.hpp>
#include <opencc/TextDict.hpp>

#include <array>
#include <memory>
#include <utility>

#include "text/json.h"
#include "text/utf8.h"

namespace scriv::fidelity {
namespace {

// Hong Kong variants first (綫 -> 線), then traditional to simplified. The
// stock tw2sp/hk2s phrase tables are not used beyond this: they rewrite
// correct mainland words (程序 becomes 进程). Dictionaries are looked up in
// `dir` when it is given, else where OpenCC installed them.
std::string base_config(const std::string& dir) {
  auto file = [&](const char* name) {
    return text::json{{"type", "ocd2"}, {"file", dir.empty() ? std::string(name) : dir + "/" + name}};
  };
  auto group = [](text::json a, text::json b) {
    return text::json{{"dict", {{"type", "group"}, {"dicts", text::json::array({std::move(a), std::move(b)})}}}};
  };
  const text::json config = {
      {"name", "scriv zh-cn"},
      {"segmentation", {{"type", "mmseg"}, {"dict", file("TSPhrases.ocd2")}}},
      {"conversion_chain",
       text::json::array({group(file("HKVariantsRevPhrases.ocd2"), file("HKVariantsRev.ocd2")),
                          group(file("TSPhrases.ocd2"), file("TSCharacters.ocd2"))})}};
  return config.dump();
}

// Taiwanese and Hong Kong words whose mainland word differs from their
// character-by-character simplification. Only traditional keys: simplified
// text never matches one.
constexpr std::array<std::pair<const char*, const char*>, 13> MAINLAND_WORDS = {{
    {"軟體", "软件"},
    {"硬體", "硬件"},
    {"滑鼠", "鼠标"},
    {"網路", "网络"},
    {"網際網路", "互联网"},
    {"印表機", "打印机"},
    {"螢幕", "屏幕"},
    {"記憶體", "内存"},
    {"硬碟", "硬盘"},
    {"伺服器", "服务器"},
    {"資料庫", "数据库"},
    {"部落格", "博客"},
    {"雷射", "激光"},
}};

opencc::DictPtr mainland_dict() {
  auto lexicon = std::make_shared<opencc::Lexicon>();
  for (const auto& [from, to] : MAINLAND_WORDS) lexicon->Add(opencc::DictEntryFactory::New(from, to));
  lexicon->Sort();
  // A trie, like the stock dictionaries: a sorted text table answers prefix
  // queries one length at a time and dominated the conversion's cost.
  return opencc::MarisaDict::NewFromDict(opencc::TextDict(lexicon));
}

// The base chain with the project table in front of it, in both the
// segmentation (so its words are cut whole) and the conversions.
std::shared_ptr<const opencc::Converter> build(const std::string& dir) {
  try {
    opencc::Config config;
    const opencc::ConverterPtr base = config.NewFromString(base_config(dir), "");
    const auto segmentation =
        std::dynamic_pointer_cast<opencc::MaxMatchSegmentation>(base->GetSegmentation());
    if (!segmentation) return base;
    const opencc::DictPtr words = mainland_dict();
    auto seg_dict = std::make_shared<opencc::DictGroup>(std::list<opencc::DictPtr>{words, segmentation->GetDict()});
    std::list<opencc::ConversionPtr> conversions = base->GetConversionChain()->GetConversions();
    conversions.push_front(std::make_shared<opencc::Conversion>(words));
    return std::make_shared<opencc::Converter>(
        "scriv zh-cn", std::make_shared<opencc::MaxMatchSegmentation>(seg_dict),
        std::make_shared<opencc::ConversionChain>(conversions));
  } catch (...) {
    // Missing or unreadable dictionaries: conversion is then the identity,
    // which keeps every text intact.
    return nullptr;
  }
}

// OpenCC stops at an embedded NUL, so each NUL-free stretch is converted on
// its own.
std::string convert_bytes(const opencc::Converter& conv, const std::string& bytes) {
  std::string out;
  std::size_t begin = 0;
  while (true) {
    const std::size_t nul = bytes.find('\0', begin);
    const std::string piece = bytes.substr(begin, nul == std::string::npos ? std::string::npos : nul - begin);
    if (!piece.empty()) out += conv.Convert(piece);
    if (nul == std::string::npos) break;
    out.push_back('\0');
    begin = nul + 1;
  }
  return out;
}

}  // namespace

simplified_converter::simplified_converter(const std::string& dictionary_dir)
    : conv_(build(dictionary_dir)) {}

simplified_converter::~simplified_converter() = default;

bool simplified_converter::loaded() const { return conv_ != nullptr; }

std::u32string simplified_converter::convert(std::u32string_view text) const {
  if (conv_ == nullptr || text.empty()) return std::u32string(text);
  const std::string bytes = text::encode_utf8(text);
  // OpenCC throws on malformed UTF-8; encode_utf8 never makes any, but the
  // check is cheap and keeps the library's contract visible here.
  if (!text::is_valid_utf8(bytes)) return std::u32string(text);
  try {
    auto decoded = text::decode_utf8(convert_bytes(*conv_, bytes));
    return decoded ? std::move(*decoded) : std::u32string(text);
  } catch (...) {
    return std::u32string(text);  // a failed conversion keeps the text as it is
  }
}

std::u32string to_simplified(std::u32string_view text) {
  static const simplified_converter installed;
  return installed.convert(text);
}

}  // namespace scriv::fidelity
