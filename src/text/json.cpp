#include "text/json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "text/chars.h"
#include "text/numtext.h"
#include "text/utf8.h"

namespace scriv::text {

namespace {

// The layout knobs that distinguish the four wire formats: sorted keys,
// ASCII only, the separators and the indent.
struct layout {
  bool sort_keys = false;
  bool ascii_only = false;
  const char* item_sep = ", ";
  const char* key_sep = ": ";
  int indent = -1;  // -1: everything on one line
};

const char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += HEX[(unit >> 12) & 0xF];
  out += HEX[(unit >> 8) & 0xF];
  out += HEX[(unit >> 4) & 0xF];
  out += HEX[unit & 0xF];
}

void write_string(std::string& out, std::string_view utf8, bool ascii_only) {
  // Decoding leniently keeps the writers total: a string that some caller
  // filled with broken bytes still comes out as well-formed JSON text.
  const std::u32string text = decode_utf8_lossy(utf8);
  out += '"';
  for (char32_t c : text) {
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20) {
      append_u_escape(out, c);
    } else if (ascii_only && c > 0x7E) {
      // The ASCII writer escapes DEL too: the peers read it escaped.
      if (c >= 0x10000) {
        const std::uint32_t v = c - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, c);
      }
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += encode_utf8(std::u32string_view(&c, 1));
    }
  }
  out += '"';
}

void write_float(std::string& out, double x) {
  // Strict JSON has no non-finite values: they are written as these bare words.
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x > 0 ? "Infinity" : "-Infinity";
  } else {
    out += float_text(x);
  }
}

void new_line(std::string& out, const layout& lay, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(lay.indent * depth), ' ');
}

void write_value(std::string& out, const json& value, const layout& lay, int depth);

void write_object(std::string& out, const json& value, const layout& lay, int depth) {
  if (value.empty()) {
    out += "{}";
    return;
  }
  std::vector<std::pair<const std::string*, const json*>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
  // Keys are sorted by code point, which for UTF-8 keys is byte order.
  if (lay.sort_keys) {
    std::sort(members.begin(), members.end(),
              [](const auto& x, const auto& y) { return *x.first < *y.first; });
  }
  const bool indented = lay.indent >= 0;
  out += '{';
  bool first = true;
  for (const auto& [key, member] : members) {
    if (!first) out += indented ? "," : lay.item_sep;
    first = false;
    if (indented) new_line(out, lay, depth + 1);
    write_string(out, *key, lay.ascii_only);
    out += lay.key_sep;
    write_value(out, *member, lay, depth + 1);
  }
  if (indented) new_line(out, lay, depth);
  out += '}';
}

void write_array(std::string& out, const json& value, const layout& lay, int depth) {
  if (value.empty()) {
    out += "[]";
    return;
  }
  const bool indented = lay.indent >= 0;
  out += '[';
  bool first = true;
  for (const json& element : value) {
    if (!first) out += indented ? "," : lay.item_sep;
    first = false;
    if (indented) new_line(out, lay, depth + 1);
    write_value(out, element, lay, depth + 1);
  }
  if (indented) new_line(out, lay, depth);
  out += ']';
}

void write_value(std::string& out, const json& value, const layout& lay, int depth) {
  switch (value.type()) {
    case json::value_t::object: write_object(out, value, lay, depth); return;
    case json::value_t::array: write_array(out, value, lay, depth); return;
    case json::value_t::string: write_string(out, value.get_ref<const std::string&>(), lay.ascii_only); return;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case json::value_t::number_float: write_float(out, value.get<double>()); return;
    case json::value_t::null:
    case json::value_t::binary:     // never produced by our parser or code
    case json::value_t::discarded:  // likewise
      out += "null";
      return;
  }
  out += "null";
}

std::string write_with(const json& value, const layout& lay) {
  std::string out;
  write_value(out, value, lay, 0);
  return out;
}

// Documents nested deeper than this are refused (a bound on the recursion
// of the reader); it also keeps the recursive writers safe for every value
// that came from outside.
constexpr int MAX_NESTING = 1000;

bool nested_too_deeply(std::string_view bytes) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : bytes) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_NESTING) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Builds the parsed value in one pass. nlohmann's own builder inserts each
// member of an ordered object by a scan of the members before it, which made
// a body of 100,000 keys cost half a minute; here each object keeps a hash
// index of its members (once it has more than a few), so parsing stays
// linear in the body. Duplicate keys behave as in nlohmann's builder: the
// last value wins, in the place of the first.
class linear_builder {
 public:
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  std::optional<json> take() { return std::move(root_); }

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const string_t&) { return put(json(v)); }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t& v) { return put(json(json::binary_t(std::move(v)))); }

  bool start_object(std::size_t) {
    json* at = put(json::object());
    if (at == nullptr) return false;
    open_.push_back({at, {}});
    return true;
  }
  bool key(string_t& k) {
    frame& f = open_.back();
    auto& members = static_cast<members_t&>(*f.value->get_ptr<json::object_t*>());
    if (const auto found = f.find(members, k)) {
      slot_ = &members[*found].second;
      *slot_ = json();
      return true;
    }
    members.emplace_back(std::move(k), json());
    f.added(members);
    slot_ = &members.back().second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* at = put(json::array());
    if (at == nullptr) return false;
    open_.push_back({at, {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  using members_t = json::object_t::Container;

  // An open array or object; for an object, its member index.
  struct frame {
    json* value;
    std::vector<std::uint32_t> slots;  // open addressing: member position + 1, 0 empty

    static constexpr std::size_t SCAN_LIMIT = 16;

    std::optional<std::size_t> find(const members_t& members, const string_t& k) const {
      if (slots.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i)
          if (members[i].first == k) return i;
        return std::nullopt;
      }
      const std::size_t mask = slots.size() - 1;
      for (std::size_t i = std::hash<string_t>{}(k) & mask; slots[i] != 0; i = (i + 1) & mask)
        if (members[slots[i] - 1].first == k) return slots[i] - 1;
      return std::nullopt;
    }
    void added(const members_t& members) {
      if (members.size() <= SCAN_LIMIT) return;
      if (members.size() * 2 > slots.size()) {
        slots.assign(std::max<std::size_t>(64, slots.size() * 2), 0);
        for (std::size_t i = 0; i + 1 < members.size(); ++i) insert(members, i);
      }
      insert(members, members.size() - 1);
    }
    void insert(const members_t& members, std::size_t pos) {
      const std::size_t mask = slots.size() - 1;
      std::size_t i = std::hash<string_t>{}(members[pos].first) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = static_cast<std::uint32_t>(pos + 1);
    }
  };

  // Places a value where the document is: the root, the next element of the
  // open array, or the member whose key came last. Where it now lives.
  json* put(json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &*root_;
    }
    json* container = open_.back().value;
    if (container->is_array()) {
      auto* elements = container->get_ptr<json::array_t*>();
      elements->push_back(std::move(v));
      return &elements->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  std::optional<json> root_;
  std::vector<frame> open_;
  json* slot_ = nullptr;
};

}  // namespace

std::optional<json> parse_json(std::string_view bytes) {
  if (nested_too_deeply(bytes)) return std::nullopt;
  try {
    // The lexer rejects ill-formed UTF-8 and unpaired surrogate escapes.
    linear_builder builder;
    if (!json::sax_parse(bytes.begin(), bytes.end(), &builder)) return std::nullopt;
    return builder.take();
  } catch (const json::exception&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string write_route_reply(const json& value) {
  layout lay;
  lay.sort_keys = true;
  lay.ascii_only = true;
  lay.item_sep = ",";
  lay.key_sep = ":";
  return write_with(value, lay) + "\n";
}

std::string write_event_payload(const json& value) { return write_with(value, layout{}); }

std::string write_request_body(const json& value) {
  layout lay;
  lay.ascii_only = true;
  return write_with(value, lay);
}

std::string json_string_literal(std::string_view utf8) {
  return write_request_body(json(std::string(utf8)));
}

std::string write_json_file(const json& value) {
  layout lay;
  lay.indent = 2;
  return write_with(value, lay);
}

bool is_truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return false;
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return value.get<double>() != 0.0;  // NaN is true
    case json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary: return !value.empty();
  }
  return true;
}

std::u32string get_text(const json& object, std::string_view key, std::u32string_view fallback) {
  if (!object.is_object()) return std::u32string(fallback);
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::u32string(fallback);
  return decode_utf8_lossy(it->get_ref<const std::string&>());
}

namespace {

// "application/json" or "application/<anything>+json", parameters and case
// ignored.
bool is_json_content_type(std::string_view content_type) {
  std::string mime = lower_ascii(std::string(content_type.substr(0, content_type.find(';'))));
  const auto first = mime.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  mime = mime.substr(first, mime.find_last_not_of(" \t") - first + 1);
  if (mime == "application/json") return true;
  constexpr std::string_view prefix = "application/";
  constexpr std::string_view suffix = "+json";
  return mime.size() >= prefix.size() + suffix.size() && mime.starts_with(prefix) &&
         mime.ends_with(suffix);
}

std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v *= 16;
    if (c >= '0' && c <= '9') {
      v += static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v += static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v += static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// A browser's JSON.stringify writes a broken surrogate pair of the page's
// text (a cut emoji) as a lone "\ud83d"-style escape, which is well-formed
// JSON that our parser refuses. Dropping the whole body for it would turn an
// article into "no content"; the escape becomes U+FFFD instead, which the
// cleaning steps treat as a bad character. Backslashes occur only inside
// strings, so escapes can be walked without tracking string state.
std::optional<std::string> mend_lone_surrogates(std::string_view body) {
  std::string out;
  bool changed = false;
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i++];
      continue;
    }
    if (body[i + 1] != 'u') {
      out.append(body.substr(i, 2));
      i += 2;
      continue;
    }
    const auto unit = hex4(body, i + 2);
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
      out.append(body.substr(i, 2));
      i += 2;
      continue;
    }
    if (*unit <= 0xDBFF && i + 12 <= body.size() && body[i + 6] == '\\' &&
        body[i + 7] == 'u') {
      const auto low = hex4(body, i + 8);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        out.append(body.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out += "\\ufffd";
    changed = true;
    i += 6;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

std::optional<json> parse_request_json(std::string_view content_type, std::string_view body) {
  if (body.empty() || !is_json_content_type(content_type)) return std::nullopt;
  if (auto parsed = parse_json(body)) return parsed;
  if (const auto mended = mend_lone_surrogates(body)) return parse_json(*mended);
  return std::nullopt;
}

route_reply json_route_reply(const json& value, int status) {
  route_reply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.body = write_route_reply(value);
  return reply;
}

}  // namespace scriv::text
