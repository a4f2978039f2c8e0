/*
 * Reads one text member of a JSON object, treating absence as success and a wrong type as an
 * error.
 */
#include "platform/json_field.h"

#include "text/chars.h"
#include "text/utf8.h"

namespace scriv::platform {

status read_text_field(const text::json& body, std::string_view key, std::u32string& out) {
  out.clear();
  // A body that is no object counts as lacking the key.
  if (!body.is_object()) return {};
  const auto it = body.find(std::string(key));
  if (it == body.end() || !text::is_truthy(*it)) return {};
  if (!it->is_string()) return status::invalid(std::string(key) + " 不是文本 (" + it->type_name() + ")");
  out = text::strip(text::from_utf8(it->get_ref<const std::string&>()));
  return {};
}

}  // namespace scriv::platform
