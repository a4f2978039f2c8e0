// Internal to src/service.
// A text step's slot in the steps of a chain or of the stream: the function
// the chain calls, and whether it is the product's own step, which judges
// its edits under the guard it is given (it runs its rows under it, or has
// the guard keep its edits one by one). The row that calls a slot takes its
// `judges_itself` from it: the product's step is judged once, by itself; a
// stand-in put in by assignment (a test's fake, a benchmark's timer around
// the real step) makes no such promise, and the chain judges what it
// returns.
//
// A value type; calling a slot is as thread-safe as the function it holds.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "facts/facts.h"
#include "facts/steps.h"

namespace scriv::service {

template <class Signature>
class step_slot;

template <class R, class... Args>
class step_slot<R(Args...)> {
 public:
  step_slot() = default;

  // A stand-in: the chain judges what it returns.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, step_slot> &&
             std::is_constructible_v<std::function<R(Args...)>, F>)
  step_slot(F&& f) : fn_(std::forward<F>(f)) {}

  // The product's own step, which judges its edits under the guard it gets.
  template <class F>
  static step_slot judging_itself(F&& f) {
    step_slot slot(std::forward<F>(f));
    slot.judges_itself_ = true;
    return slot;
  }

  R operator()(Args... args) const { return fn_(std::forward<Args>(args)...); }
  explicit operator bool() const noexcept { return static_cast<bool>(fn_); }
  bool judges_itself() const noexcept { return judges_itself_; }

 private:
  std::function<R(Args...)> fn_;
  bool judges_itself_ = false;
};

// The slot of a step that takes the text and its source's guard.
using text_slot = step_slot<std::u32string(std::u32string_view text, const facts::fact_guard& guard)>;

// The row named `name` that calls `slot` with the text and the guard as they
// come, judged by the runner unless the slot judges itself. The row refers
// to the slot: it must not outlive the steps that hold it.
inline facts::text_step slot_row(std::string_view name, const text_slot& slot) {
  return {.name = name,
          .run = [&slot](std::u32string_view t, const facts::fact_guard& g) { return slot(t, g); },
          .judges_itself = slot.judges_itself()};
}
// Anything else would be converted to a slot that goes before the row does.
template <class F>
facts::text_step slot_row(std::string_view name, const F& slot) = delete;

}  // namespace scriv::service
