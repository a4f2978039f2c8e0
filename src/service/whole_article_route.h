// Internal to src/service.
// The whole-article rewrite chain as the rewrite routes call it (the default
// mode, `FULL_MODEL_MODE`): the streaming route sends its result as the only
// final event, then the end marker.
//
// Runs on the request's thread and may block for as long as the generation
// takes. A failure it throws before the final event reaches the HTTP layer
// (the streaming route then answers the server's own 500 reply).
#pragma once

#include <functional>
#include <optional>

#include <stdexcept>
#include <string>

#include "inference/yanlan_client.h"
#include "service/rewrite_options.h"
#include "service/service_state.h"
#include "service/whole_article_chain.h"

namespace scriv::service {

// The engine gave no text for the article (not found, never ready, or every
// generation failed): what the chain would make of the source alone is no
// rewrite. `what()` names the engine's state for the writer.
struct no_engine_text : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The failure of a rewrite whose every judged paragraph is no rewrite of its
// source (`article::is_no_rewrite`); the lost numbers are named only when
// the source had some.
std::string no_rewrite_message(bool numbers_lost);
// The log line of one paragraph (0-based `index`; none: the article judged
// as a whole) that got its source back for that reason.
std::string kept_source_line(std::optional<std::size_t> index, bool numbers_lost);

// The rewrite came out empty: an empty article is never a rewrite of a
// text that had words, so no route answers it as a success.
struct empty_rewrite : no_engine_text {
  empty_rewrite() : no_engine_text("改写结果为空，未能完成改写") {}
};

// The writer's text held nothing but rule texts of our own prompts (what an
// earlier output echoed), so nothing is left to rewrite.
struct nothing_to_rewrite : std::runtime_error {
  nothing_to_rewrite() : std::runtime_error("内容只有改写提示的规则说明，没有可改写的正文") {}
};

// The request was cancelled (its identifier reached the cancel set) or its
// client went away before the chain finished; no engine call was made after
// that was noticed.
struct rewrite_stopped : std::runtime_error {
  explicit rewrite_stopped(bool by_client)
      : std::runtime_error(by_client ? "客户端已断开" : "已取消"), client_gone(by_client) {}
  bool client_gone;
};

// Runs `run` (a rewrite chain) on the calling thread as one request of the
// engine manager (`inference::request_scope`): its stop test is
// `client_gone` (may be empty) and a cancel for `rid` (may be empty). A
// chain that stopped, or found no engine text because it stopped, ends in
// `rewrite_stopped`; everything else `run` throws passes unchanged.
template <class Run>
auto run_as_request(const std::u32string& rid, const std::function<bool()>& client_gone, Run&& run)
    -> decltype(run()) {
  const request_stop_test stopped(client_gone, rid);
  inference::request_scope scope(stopped);
  try {
    return run();
  } catch (const chain_stopped&) {
    throw rewrite_stopped(stopped.client_left());
  } catch (const no_engine_text&) {
    if (stopped()) throw rewrite_stopped(stopped.client_left());
    throw;
  }
}

// The rewritten article for `options` (content is non-empty and stripped;
// the request identifier has already been released from the cancel set).
// Throws `no_engine_text` when the source is not blank and no generation of
// the chain gave text, `empty_rewrite` (one of them) when the result is blank, and `rewrite_stopped` when a cancel for `options.rid`
// arrives or `client_gone` answers true before the chain ends; in either
// case the chain's later engine and review calls are never made.
std::u32string run_whole_article_chain(const rewrite_options& options,
                                       const std::function<bool()>& client_gone = {});

}  // namespace scriv::service
