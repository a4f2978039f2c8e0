// Internal to src/service.
// What the per-paragraph stream's producer and its jobs share: one queue of
// messages per rewrite unit, the stream's cancel flag and stop test, the
// request's engine scope, and the guards of the paragraphs' sources.
//
// Thread-safe: jobs put into their unit's queue from the stream's pools
// while the producer takes from every queue on the request's thread, and
// any of them asks for a paragraph's guard. Jobs hold the channel and the
// guards by shared ownership, so they live until the last of them has
// ended. Nothing here blocks but `pause`, which is bounded, and the first
// reading of a paragraph, which waits for a reading under way; nothing
// throws but std::bad_alloc.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "checks/measures.h"
#include "facts/facts.h"
#include "inference/yanlan_client.h"
#include "service/service_state.h"

namespace scriv::service::paragraph_stream {

// A streamed piece of engine text, the unit's final text, its withdrawal
// after a cancel, or its failure (the payload then says why).
enum class unit_kind { piece, done, cancelled, err };

struct unit_message {
  unit_kind kind;
  std::u32string payload;
  // A done unit that needed the engine, and whether the engine gave it text.
  bool needed_engine = false;
  bool engine_text = false;
  // Its text was engine garbage (`article::is_no_rewrite`), not a rewrite,
  // or left out sentences of it (`omitted` names them).
  bool garbage = false;
  checks::coverage_gap omitted{};
  // The engine broke its reply off and no retry gave text.
  bool cut_off = false;
};

class unit_channel {
 public:
  // Installs the stream's stop as the stop test of the long text steps.
  unit_channel(std::size_t n_units, std::u32string rid, std::function<bool()> client_gone);

  void put(std::size_t j, unit_message msg);
  void put(std::size_t j, unit_kind kind, std::u32string payload);

  // The oldest message of unit `j`, if there is one; never waits.
  std::optional<unit_message> take(std::size_t j);

  // How many messages have been put so far.
  std::uint64_t puts() const;

  // The idle pause: returns after `pause`, or as soon as a message has been
  // put since `seen`, so a piece is never held back by the pause.
  void pause(std::uint64_t seen, std::chrono::milliseconds pause);

  void set_cancel() { cancelled_.store(true); }

  // True when the stream counts as cancelled: its own flag, its request
  // identifier in the cancel set, or its client gone. Every job asks it
  // before each engine call (through the request's scope).
  bool check_cancel() const { return cancelled_.load() || stop_(); }
  // The client went away (seen by an earlier `check_cancel`).
  bool client_left() const { return stop_.client_left(); }

  // The engine scope every job of the stream joins: one start wait for the
  // whole request, and no engine call once the stream is cancelled.
  const std::shared_ptr<inference::request_scope::shared_state>& scope() const { return scope_; }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::deque<unit_message>> queues_;
  std::uint64_t puts_ = 0;
  std::atomic<bool> cancelled_{false};
  const request_stop_test stop_;
  const std::shared_ptr<inference::request_scope::shared_state> scope_;
};

// Each paragraph's guard, read by whichever thread first needs it (the
// worker of a paragraph generated in one piece, the request's thread for a
// done text, a review job); a heading passed through or a paragraph that kept
// its source is never read.
using facts::source_guards;

}  // namespace scriv::service::paragraph_stream
