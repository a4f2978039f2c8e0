#include "service/rewrite_route.h"

#include <exception>
#include <stdexcept>

#include "postprocess/postprocess.h"
#include "service/rewrite_options.h"
#include "service/service_state.h"
#include "service/whole_article_route.h"
#include "service/http_server.h"
#include "text/json.h"
#include "text/utf8.h"

namespace scriv::service {

namespace {


text::route_reply failure(const std::string& error) {
  text::json value = text::json::object();
  value["success"] = false;
  value["error"] = error;
  return json_reply(value);
}

}  // namespace

text::route_reply api_rewrite(const text::route_request& request) {
  rewrite_options options;
  options.data = read_json_body(request);
  options.content = read_text_option(options.data, "content");
  if (options.content.empty()) return failure("内容为空");

  try {
    options.strict = read_bool_option(options.data, "strict", true);
    options.level = read_level_option(options.data);
    options.skip_review = read_bool_option(options.data, "skip_review", false);
    // The echo-stripped text is the source of every later step.
    options.content = postprocess::strip_echo_blocks(options.content);

    if (!FULL_MODEL_MODE()) throw std::runtime_error("逐段模式尚未接入此版本");
    const std::u32string result = run_whole_article_chain(options);
    text::json value = text::json::object();
    value["success"] = true;
    value["result"] = text::to_utf8(result);
    return json_reply(value);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace scriv::service
