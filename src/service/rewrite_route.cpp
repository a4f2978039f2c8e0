#include "service/rewrite_route.h"

#include <exception>

#include "paragraph/paragraph.h"
#include "prompting/prompts.h"
#include "service/kept_paragraphs.h"
#include "service/per_paragraph_chain.h"
#include "service/rewrite_options.h"
#include "service/service_state.h"
#include "service/whole_article_route.h"
#include "service/http_server.h"
#include "text/chars.h"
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

text::json succeeded() {
  text::json value = text::json::object();
  value["success"] = true;
  return value;
}

// Whole-article mode: the result, the paragraphs that kept their source and
// why, those passed through as written, and what the review came to, as
// the stream's final event says it.
text::route_reply whole_article_reply(const rewrite_options& options,
                                      const text::route_request& request) {
  std::optional<review_summary> review;
  if (!options.skip_review) review.emplace();
  std::vector<kept_paragraph> kept;
  const rewrite_result<std::u32string> out =
      run_whole_article_chain(options, request.client_gone, review ? &*review : nullptr, &kept);
  if (!out.ok()) return failure(out.failure().message);
  text::json value = succeeded();
  value["result"] = text::to_utf8(out.value());
  put_marks(value, kept, passed_paragraphs(options.content, out.value()));
  if (review && review->asked > 0) value["review"] = review_summary_json(*review);
  return json_reply(value);
}

// Per-paragraph mode: the result and each segment, with why it kept its
// source or that it was never sent to the engine, and whether a reviewer's
// answer stands behind its text. A cancel or a client that left stops it
// before its next engine call, and its generations wait for one engine
// start at the most.
text::route_reply per_paragraph_reply(const rewrite_options& options,
                                      const text::route_request& request) {
  const rewrite_result<per_paragraph_result> run =
      run_as_request(options.rid, request.client_gone, [&] {
        return per_paragraph_chain(
            options.content, options.strict, options.level, options.skip_review, [&options] {
              return review_request_target{value_or_throw(claude_key(options)),
                                           value_or_throw(claude_url(options))};
            });
      });
  if (!run.ok()) return failure(run.failure().message);
  const per_paragraph_result& out = run.value();
  text::json value = succeeded();
  value["result"] = text::to_utf8(out.result);
  text::json segments = text::json::array();
  std::vector<kept_paragraph> kept, passed;
  for (const article::segment_record& s : out.segments) {
    const std::size_t i = std::size_t(segments.size());
    if (!s.kept.empty()) kept.push_back({i, s.kept});
    if (s.outcome == article::segment_outcome::passed_through)
      passed.push_back({i, passed_reason(s.orig)});
    text::json record = text::json::object();
    record["orig"] = text::to_utf8(s.orig);
    record["new"] = text::to_utf8(s.new_text);
    if (!s.kept.empty()) record["kept"] = s.kept;
    if (s.outcome == article::segment_outcome::passed_through)
      record["passed"] = passed_reason(s.orig);
    if (out.review) record["reviewed"] = s.reviewed;
    segments.push_back(std::move(record));
  }
  value["segments"] = std::move(segments);
  put_marks(value, kept, passed);
  if (out.review) value["review"] = review_summary_json(*out.review);
  return json_reply(value);
}

}  // namespace

text::route_reply api_rewrite(const text::route_request& request) {
  rewrite_options options;
  options.data = value_or_throw(read_json_body(request));
  options.content = value_or_throw(read_text_option(options.data, "content"));
  if (options.content.empty()) return failure("内容为空");
  if (const platform::status counted = check_paragraph_count(options.content); !counted.ok())
    return failure(counted.message());

  try {
    options.strict = read_bool_option(options.data, "strict", true);
    const option_result<int> level = read_level_option(options.data);
    if (!level.ok()) return failure(level.failure().message());
    options.level = level.value();
    options.skip_review = read_bool_option(options.data, "skip_review", false);
    if (platform::status checked = check_review_options(options); !checked.ok())
      return failure(checked.message());
    // The writer's text is the source of every later step: only rule texts
    // of our own prompts pasted back in with an earlier output go, never a
    // sentence of the writer's that is merely shaped like a rule. The line
    // breaks stay, so per-paragraph mode sees the same paragraphs.
    options.content = prompting::strip_pasted_prompt_rules(paragraph::unify_line_breaks(options.content));
    if (text::strip(options.content).empty())
      return failure(rewrite_failure::nothing_to_rewrite().message);

    // A request identifier lets "/api/cancel" stop this request too; only a
    // text one counts here, so a body this route always took
    // stays valid.
    if (const auto rid = options.data.find("rid");
        rid != options.data.end() && rid->is_string()) {
      options.rid = text::strip(text::from_utf8(rid->get<std::string>()));
      if (options.rid.size() > MAX_RID_LENGTH) options.rid.clear();
      if (!options.rid.empty()) cancel_discard(options.rid);
    }
    struct release_rid {
      const std::u32string& rid;
      ~release_rid() {
        if (!rid.empty()) cancel_discard(rid);
      }
    } released{options.rid};
    return FULL_MODEL_MODE() ? whole_article_reply(options, request)
                             : per_paragraph_reply(options, request);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace scriv::service
