// Internal to src/service.
// What a rewrite chain gives its route (service/result.h): the finished
// value, or the failure a rewrite expects (the request stopped, the engine
// gave no text, nothing was left to rewrite).
//
// Value types: copy and share them like any const object. Nothing here
// prints, blocks or throws (except std::bad_alloc).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "service/result.h"

namespace scriv::service {

struct rewrite_failure {
  enum class kind {
    // The request was cancelled (its identifier reached the cancel set) or
    // its client went away; no engine call was made after that was noticed.
    stopped,
    // The engine gave no text for the article (not found, never ready, every
    // generation failed, or only engine garbage), or the rewrite came out
    // blank: what a chain would make of the source alone is no rewrite.
    no_engine_text,
    // The writer's text held nothing but rule texts of our own prompts.
    nothing_to_rewrite,
  };
  kind what;
  // The text for the writer.
  std::string message;
  // Stopped: its client went away (else it was cancelled).
  bool client_gone = false;

  // A stopped request, answered as "客户端已断开" when its client went away,
  // else as "已取消".
  static rewrite_failure stopped(bool client_gone = false) {
    return {kind::stopped, client_gone ? "客户端已断开" : "已取消", client_gone};
  }
  // No engine text; `message` names the engine's state for the writer (or
  // what was wrong with the engine's garbage).
  static rewrite_failure no_engine_text(std::string message) {
    return {kind::no_engine_text, std::move(message)};
  }
  // The rewrite came out blank: an empty article is never a rewrite of a
  // text that had words, so no route answers it as a success.
  static rewrite_failure empty_rewrite() { return no_engine_text("改写结果为空，未能完成改写"); }
  // Nothing but rule texts of our own prompts (what an earlier output
  // echoed): nothing is left to rewrite.
  static rewrite_failure nothing_to_rewrite() {
    return {kind::nothing_to_rewrite, "内容只有改写提示的规则说明，没有可改写的正文"};
  }
};

template <class T>
using rewrite_result = result<T, rewrite_failure>;

// Whether a chain's stop test (not set: it never stops) says its request has
// stopped. The chains ask it before every step that may call the engine or
// the review.
inline bool has_stopped(const std::function<bool()>& stopped) { return stopped && stopped(); }

}  // namespace scriv::service
