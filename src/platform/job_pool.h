// A fixed-size pool of worker threads for request-scoped jobs, with handles
// that can withdraw a job that has not started, test whether it is done and
// wait for its result with a time limit.
//
// The pool's threads are started on demand (never more than its size) and
// end on their own once the pool is shut down and its queue is empty. Shutting
// down never waits: jobs already running or queued still run to their end on
// the pool's threads, which own the queue through shared state, so a pool (and
// the request that made it) may go away while its jobs finish. A job must
// therefore own, or share ownership of, everything it touches.
//
// Thread-safe: any thread may submit, withdraw, test or wait. Nothing here
// prints. `submit` throws `std::logic_error` after `shutdown` and
// `std::system_error` when the pool has no thread and none can be started;
// a job's own failure never escapes its thread: it is kept for `get`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace scriv::platform {

// `get` on a job that was withdrawn before it started.
class job_withdrawn : public std::runtime_error {
 public:
  job_withdrawn() : std::runtime_error("the job was withdrawn before it started") {}
};

namespace detail {

enum class job_status { queued, running, finished, withdrawn };

// What a handle and the pool's queue share for one job.
class job_core {
 public:
  virtual ~job_core() = default;

  // Run by a pool thread: runs the job unless it was withdrawn.
  void run();
  // True (and the job's callable released at once) when it had not started.
  bool withdraw();
  job_status status() const;
  // Waits until the job has finished or was withdrawn; false on time-out.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 protected:
  virtual void invoke() = 0;  // stores the result or the failure
  virtual void release() = 0;  // drops the callable
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  job_status status_ = job_status::queued;
  std::exception_ptr failure_;
};

template <class R>
class typed_job final : public job_core {
 public:
  explicit typed_job(std::function<R()> fn) : fn_(std::move(fn)) {}

  R take() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return status_ == job_status::finished || status_ == job_status::withdrawn; });
    if (status_ == job_status::withdrawn) throw job_withdrawn();
    if (failure_) std::rethrow_exception(failure_);
    if constexpr (!std::is_void_v<R>) return *result_;
  }

 private:
  void invoke() override {
    if constexpr (std::is_void_v<R>) {
      fn_();
    } else {
      R value = fn_();
      std::lock_guard<std::mutex> lock(m_);
      result_.emplace(std::move(value));
    }
  }
  void release() override { fn_ = nullptr; }

  std::function<R()> fn_;
  std::conditional_t<std::is_void_v<R>, char, std::optional<R>> result_{};
};

}  // namespace detail

// The caller's side of one submitted job. Copies share the job.
template <class R>
class job_handle {
 public:
  job_handle() = default;

  // Withdraws the job if it has not started: it will never run, and what it
  // captured is released now. True when withdrawn (now or before).
  bool withdraw() {
    return job_ && (job_->withdraw() || job_->status() == detail::job_status::withdrawn);
  }
  // True when the job has finished (with a result or a failure) or was withdrawn.
  bool done() const {
    if (!job_) return true;
    const auto s = job_->status();
    return s == detail::job_status::finished || s == detail::job_status::withdrawn;
  }
  bool started() const { return job_ && job_->status() != detail::job_status::queued; }
  // Waits at most `timeout` for `done()`; true when done.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return wait_until(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }
  bool wait_until(std::chrono::steady_clock::time_point deadline) const {
    return !job_ || job_->wait_until(deadline);
  }
  // The job's result, waiting for it without limit; rethrows the job's
  // failure, throws job_withdrawn for a withdrawn job. Call `wait_for`
  // first to bound the wait.
  R get() const {
    if (!job_) throw job_withdrawn();
    return job_->take();
  }

 private:
  friend class job_pool;
  explicit job_handle(std::shared_ptr<detail::typed_job<R>> job) : job_(std::move(job)) {}
  std::shared_ptr<detail::typed_job<R>> job_;
};

class job_pool {
 public:
  // A pool of at most `threads` threads (at least 1).
  explicit job_pool(std::size_t threads);
  // Shuts down without waiting.
  ~job_pool();
  job_pool(const job_pool&) = delete;
  job_pool& operator=(const job_pool&) = delete;

  // Queues `fn` (first in, first out) and returns its handle.
  template <class F>
  auto submit(F fn) -> job_handle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto job = std::make_shared<detail::typed_job<R>>(std::function<R()>(std::move(fn)));
    enqueue(job);
    return job_handle<R>(std::move(job));
  }

  // Accepts no further job and returns at once; queued and running jobs
  // still run to their end. Idempotent.
  void shutdown();

  std::size_t size() const;

 private:
  struct shared;
  static void thread_main(std::shared_ptr<shared> s);
  void enqueue(std::shared_ptr<detail::job_core> job);
  std::shared_ptr<shared> s_;
};

}  // namespace scriv::platform
