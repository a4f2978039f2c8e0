// The job pool: a queue shared by the pool object and its detached threads.
#include "platform/job_pool.h"

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>

namespace scriv::platform {

namespace detail {

void job_core::run() {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (status_ != job_status::queued) return;  // withdrawn meanwhile
    status_ = job_status::running;
  }
  std::exception_ptr failure;
  try {
    invoke();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(m_);
    failure_ = failure;
    status_ = job_status::finished;
    // What the job captured goes with its end, not with its last handle.
    release();
  }
  cv_.notify_all();
}

bool job_core::withdraw() {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (status_ != job_status::queued) return false;
    status_ = job_status::withdrawn;
    release();
  }
  cv_.notify_all();
  return true;
}

job_status job_core::status() const {
  std::lock_guard<std::mutex> lock(m_);
  return status_;
}

bool job_core::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(m_);
  return cv_.wait_until(lock, deadline, [&] {
    return status_ == job_status::finished || status_ == job_status::withdrawn;
  });
}

}  // namespace detail

struct job_pool::shared {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<detail::job_core>> queue;
  std::size_t size = 1;
  std::size_t threads = 0;  // alive
  std::size_t idle = 0;     // alive and waiting for a job
  bool closed = false;
};

job_pool::job_pool(std::size_t threads) : s_(std::make_shared<shared>()) {
  s_->size = std::max<std::size_t>(1, threads);
}

job_pool::~job_pool() { shutdown(); }

std::size_t job_pool::size() const { return s_->size; }

void job_pool::shutdown() {
  {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->closed = true;
  }
  s_->cv.notify_all();
}

void job_pool::enqueue(std::shared_ptr<detail::job_core> job) {
  std::unique_lock<std::mutex> lock(s_->m);
  if (s_->closed) throw std::logic_error("job pool is shut down");
  s_->queue.push_back(std::move(job));
  // A new thread only when no idle one can take the job.
  if (s_->idle < s_->queue.size() && s_->threads < s_->size) {
    ++s_->threads;
    try {
      std::thread([s = s_] { thread_main(s); }).detach();
    } catch (const std::system_error&) {
      --s_->threads;
      if (s_->threads == 0) {
        s_->queue.pop_back();
        throw;
      }
      // The threads there are take the job in turn.
    }
  }
  lock.unlock();
  s_->cv.notify_one();
}

void job_pool::thread_main(std::shared_ptr<shared> s) {
  std::unique_lock<std::mutex> lock(s->m);
  for (;;) {
    ++s->idle;
    s->cv.wait(lock, [&] { return !s->queue.empty() || s->closed; });
    --s->idle;
    if (s->queue.empty()) break;  // closed and nothing left
    std::shared_ptr<detail::job_core> job = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
  --s->threads;
}

}  // namespace scriv::platform
