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

#include <stdexcept>
#include <string>

#include "service/rewrite_options.h"

namespace scriv::service {

// The engine gave no text for the article (not found, never ready, or every
// generation failed): what the chain would make of the source alone is no
// rewrite. `what()` names the engine's state for the writer.
struct no_engine_text : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The request was cancelled (its identifier reached the cancel set) or its
// client went away before the chain finished; no engine call was made after
// that was noticed.
struct rewrite_stopped : std::runtime_error {
  explicit rewrite_stopped(bool by_client)
      : std::runtime_error(by_client ? "客户端已断开" : "已取消"), client_gone(by_client) {}
  bool client_gone;
};

// The rewritten article for `options` (content is non-empty and stripped;
// the request identifier has already been released from the cancel set).
// Throws `no_engine_text` when the source is not blank and no generation of
// the chain gave text, and `rewrite_stopped` when a cancel for `options.rid`
// arrives or `client_gone` answers true before the chain ends; in either
// case the chain's later engine and review calls are never made.
std::u32string run_whole_article_chain(const rewrite_options& options,
                                       const std::function<bool()>& client_gone = {});

}  // namespace scriv::service
