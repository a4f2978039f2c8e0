// Internal to src/service.
// The whole-article rewrite chain as the rewrite routes call it (the default
// mode, `FULL_MODEL_MODE`): the streaming route sends its result as the only
// final event, then the end marker.
//
// Runs on the request's thread and may block for as long as the generation
// takes. The failures a rewrite expects come back as its result
// (service/rewrite_result.h); anything it throws before the final event
// reaches the HTTP layer (the streaming route then answers the server's own
// 500 reply).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "inference/yanlan_client.h"
#include "platform/work_stop.h"
#include "service/event_stream.h"
#include "service/kept_paragraphs.h"
#include "service/rewrite_options.h"
#include "service/rewrite_result.h"
#include "service/service_state.h"
#include "service/whole_article_chain.h"

namespace scriv::service {

// Runs `run` (a rewrite chain, giving a `rewrite_result`) on the calling
// thread as one request of the engine manager (`inference::request_scope`):
// its stop test is `client_gone` (may be empty) and a cancel for `rid` (may
// be empty). A chain that stopped (a step under way included, which the
// stop ends as it goes), or found no engine text because it stopped, ends
// `stopped`, with whether its client went away; every other result, and
// everything else `run` throws, passes unchanged.
template <class Run>
auto run_as_request(const std::u32string& rid, const std::function<bool()>& client_gone, Run&& run)
    -> decltype(run()) {
  const request_stop_test stopped(client_gone, rid);
  inference::request_scope scope(stopped);
  // The long text steps ask the request's stop as they go.
  platform::set_work_stop_test(&inference::request_stopped);
  // Jobs of the request that outlive its answer (a review past its
  // deadline) make no further review or engine call.
  struct end_with_request {
    const request_stop_test& stopped;
    ~end_with_request() { stopped.end(); }
  } ended{stopped};
  auto result = [&]() -> decltype(run()) {
    try {
      return run();
    } catch (const platform::work_stopped&) {
      return rewrite_failure::stopped(stopped.client_left());
    }
  }();
  if (result.ok()) return result;
  const rewrite_failure::kind what = result.failure().what;
  if (what == rewrite_failure::kind::stopped ||
      (what == rewrite_failure::kind::no_engine_text && stopped()))
    return rewrite_failure::stopped(stopped.client_left());
  return result;
}

// The rewritten article for `options` (content is non-empty and stripped;
// the request identifier has already been released from the cancel set).
// Fails `no_engine_text` when the source is not blank and no generation of
// the chain gave text, or when the result is blank (`empty_rewrite`), and
// `stopped` when a cancel for `options.rid` arrives or `client_gone`
// answers true before the chain ends; in either case the chain's later
// engine and review calls are never made.
// With `review` (when the request was to be reviewed): what the review step
// came to (one article asked; reviewed, changed or failed with its reason).
// With `kept`: the paragraphs that got their source back, and why.
rewrite_result<std::u32string> run_whole_article_chain(
    const rewrite_options& options, const std::function<bool()>& client_gone = {},
    review_summary* review = nullptr, std::vector<kept_paragraph>* kept = nullptr);

}  // namespace scriv::service
