// The job pool: its size bound, withdrawal of unstarted jobs, the done test
// and timed waits, failures kept for the caller, shutting down without
// waiting, and threads and captured state that end with the jobs.
#include "platform/job_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace scriv::platform {
namespace {

using namespace std::chrono_literals;

using testing::eventually;
using testing::gate;
using testing::settled_thread_count;
using testing::thread_count;

TEST(JobPool, RunsAtMostItsSizeAtOnceInSubmissionOrder) {
  job_pool pool(2);
  auto g = std::make_shared<gate>();
  std::atomic<int> running{0}, most{0};
  std::mutex order_m;
  std::vector<int> order;
  std::vector<job_handle<int>> handles;
  for (int i = 0; i < 6; ++i) {
    handles.push_back(pool.submit([&, g, i] {
      {
        std::lock_guard<std::mutex> lock(order_m);
        order.push_back(i);
      }
      int now = ++running;
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      g->pass();
      --running;
      return i * 10;
    }));
  }
  ASSERT_TRUE(eventually([&] { return running == 2; }));
  EXPECT_FALSE(handles[2].started());
  {
    std::lock_guard<std::mutex> lock(order_m);
    EXPECT_EQ(std::set<int>(order.begin(), order.end()), (std::set<int>{0, 1})) << "first in, first out";
  }
  g->open();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(handles[i].wait_for(10s));
    EXPECT_EQ(handles[i].get(), i * 10);
    EXPECT_EQ(handles[i].get(), i * 10);  // a result can be read again
  }
  EXPECT_EQ(most, 2);
  EXPECT_EQ(order.size(), 6u);
}

TEST(JobPool, WithdrawnJobNeverRunsAndReleasesWhatItHolds) {
  job_pool pool(1);
  auto g = std::make_shared<gate>();
  auto first = pool.submit([g] { g->pass(); });
  ASSERT_TRUE(eventually([&] { return first.started(); }));

  auto held = std::make_shared<int>(7);
  std::atomic<bool> ran{false};
  auto second = pool.submit([held, &ran] { ran = true; });
  held.reset();  // the queued job alone owns it now
  EXPECT_FALSE(second.done());
  EXPECT_TRUE(second.withdraw());
  EXPECT_TRUE(second.done());
  EXPECT_TRUE(second.withdraw());  // still withdrawn
  EXPECT_THROW(second.get(), job_withdrawn);

  EXPECT_FALSE(first.withdraw());  // running: not interrupted
  g->open();
  ASSERT_TRUE(first.wait_for(10s));
  EXPECT_NO_THROW(first.get());
  auto third = pool.submit([] { return 3; });
  ASSERT_TRUE(third.wait_for(10s));
  EXPECT_EQ(third.get(), 3);
  EXPECT_FALSE(ran);
}

TEST(JobPool, DoneTestTimedWaitAndKeptFailure) {
  job_pool pool(1);
  auto g = std::make_shared<gate>();
  auto job = pool.submit([g]() -> std::u32string {
    g->pass();
    throw std::runtime_error("review failed");
  });
  EXPECT_FALSE(job.done());
  EXPECT_FALSE(job.wait_for(30ms));
  EXPECT_FALSE(job.wait_until(std::chrono::steady_clock::now()));
  g->open();
  ASSERT_TRUE(job.wait_for(10s));
  EXPECT_TRUE(job.done());
  try {
    job.get();
    ADD_FAILURE() << "the job's failure was not passed on";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "review failed");
  }
}

TEST(JobPool, ShutdownReturnsAtOnceAndQueuedJobsStillRun) {
  const std::size_t threads_before = settled_thread_count();
  auto g = std::make_shared<gate>();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::atomic<int> finished{0};
  job_handle<void> running, queued;
  {
    job_pool pool(1);
    running = pool.submit([g, &finished] {
      g->pass();
      ++finished;
    });
    queued = pool.submit([held, &finished] { ++finished; });
    held.reset();
    pool.shutdown();
    EXPECT_THROW(pool.submit([] {}), std::logic_error);
  }  // the pool goes while its jobs wait: that must not block
  EXPECT_FALSE(queued.done());
  g->open();
  ASSERT_TRUE(queued.wait_for(10s));
  EXPECT_EQ(finished, 2);
  // The finished job let go of its captures although its handle lives.
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }))
      << thread_count() << " threads, " << threads_before << " before";
}

TEST(JobPool, StartsThreadsOnlyForWork) {
  const std::size_t threads_before = settled_thread_count();
  {
    job_pool pool(4);
    EXPECT_EQ(thread_count(), threads_before);  // nothing submitted, no thread
    auto a = pool.submit([] { return 1; });
    ASSERT_TRUE(a.wait_for(10s));
    EXPECT_EQ(thread_count(), threads_before + 1);  // one job, one thread
  }
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }));
}

}  // namespace
}  // namespace scriv::platform
