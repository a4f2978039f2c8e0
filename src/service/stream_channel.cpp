/*
 * Passes messages from putting threads to a polling reader, with one mutex over all queues and the
 * put count, which a take leaves alone. The reader must note the count before it goes through the
 * queues, then pause on that count.
 */
#include "service/stream_channel.h"

#include <utility>

#include "platform/work_stop.h"

namespace scriv::service::paragraph_stream {

// The scope's test keeps a bare `this`, so it must not be asked once the channel is gone.
unit_channel::unit_channel(std::size_t n_units, std::u32string rid, std::function<bool()> client_gone)
    : queues_(n_units),
      stop_(std::move(client_gone), std::move(rid)),
      scope_(inference::request_scope::make_shared_state([this] { return check_cancel(); })) {
  // The long text steps of the units ask the stream's stop as they go.
  platform::set_work_stop_test(&inference::request_stopped);
}

void unit_channel::put(std::size_t j, unit_message msg) {
  {
    std::lock_guard<std::mutex> lock(m_);
    queues_[j].push_back(std::move(msg));
    ++puts_;
  }
  // Notified after the unlock, so the woken reader does not meet a held mutex.
  cv_.notify_one();
}

void unit_channel::put(std::size_t j, unit_kind kind, std::u32string payload) {
  put(j, unit_message{kind, std::move(payload)});
}

std::optional<unit_message> unit_channel::take(std::size_t j) {
  std::lock_guard<std::mutex> lock(m_);
  if (queues_[j].empty()) return std::nullopt;
  unit_message msg = std::move(queues_[j].front());
  queues_[j].pop_front();
  return msg;
}

std::uint64_t unit_channel::puts() const {
  std::lock_guard<std::mutex> lock(m_);
  return puts_;
}

void unit_channel::pause(std::uint64_t seen, std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(m_);
  // If `seen` is 5 and a put came during the reader's takes, `puts_` is already 6 and nothing
  // waits.
  cv_.wait_for(lock, pause, [&] { return puts_ != seen; });
}

}  // namespace scriv::service::paragraph_stream
