// Whether the work of the calling thread is still wanted: long text steps
// ask it as they go, so that a request that was cancelled or whose client
// went away stops the step under way within moments instead of running it
// to its end.
//
// The test itself belongs to the layer that knows requests; it is set once
// (`set_work_stop_test`) and asked on the calling thread. Thread-safe; never
// blocks: a "still wanted" stands for a few milliseconds per thread, so that
// a step may ask as often as it likes.
#pragma once

#include <exception>

namespace scriv::platform {

// What a step throws when its work is no longer wanted; whoever runs the
// request turns it into the request's stopped answer.
class work_stopped : public std::exception {
 public:
  const char* what() const noexcept override { return "the request has stopped"; }
};

// Sets the test (a plain function, asked on the thread doing the work): true
// once that thread's request no longer wants its work. Null: never.
void set_work_stop_test(bool (*stopped)());

// The test's answer for the calling thread (false without a test).
bool work_stop_requested();

// Throws work_stopped when `work_stop_requested()`.
void stop_if_unwanted();

}  // namespace scriv::platform
