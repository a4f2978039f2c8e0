// The review pool of the non-streaming route: order, the pool size, what
// counts as no result, and the one deadline over the whole step.
#include "service/segment_review.h"

#include "inference/yanlan_client.h"
#include "review/review_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

namespace scriv::service {
namespace {

using namespace std::chrono_literals;
using pairs = std::vector<std::pair<std::u32string, std::u32string>>;

TEST(SegmentReview, ResultsComeBackInOrderFromAtMostTwoWorkers) {
  auto running = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  pairs segs = {{U"甲", U"a"}, {U"乙", U"b"}, {U"丙", U"c"}, {U"丁", U"d"}, {U"戊", U"e"}};
  auto out = review_segments(
      segs,
      [running, most](const std::u32string& orig, const std::u32string& text) {
        int now = ++*running;
        int seen = *most;
        while (now > seen && !most->compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(20ms);
        --*running;
        if (orig == U"乙") return std::u32string();             // empty: keep the rewrite
        if (orig == U"丙") throw std::runtime_error("lock failed");  // failure: keep it too
        return orig + text;
      },
      10s);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], U"甲a");
  EXPECT_FALSE(out[1]);
  EXPECT_FALSE(out[2]);
  EXPECT_EQ(out[3], U"丁d");
  EXPECT_EQ(out[4], U"戊e");
  EXPECT_EQ(*most, 2);

  *most = 0;
  out = review_segments({{U"甲", U"a"}}, [most](const std::u32string& o, const std::u32string&) {
    ++*most;
    return o;
  }, 10s);
  EXPECT_EQ(out, (std::vector<std::optional<std::u32string>>{U"甲"}));
  EXPECT_TRUE(review_segments({}, nullptr, 1s).empty());
}

TEST(SegmentReview, OneDeadlineForTheWholeStep) {
  // Paragraph 1 hangs past the deadline; the others come in. With a wait per
  // paragraph the step would take far longer than the deadline; here the
  // late paragraph keeps its rewrite and the rest are reviewed.
  auto finished = std::make_shared<std::atomic<int>>(0);
  pairs segs = {{U"慢", U"a"}, {U"快1", U"b"}, {U"快2", U"c"}};
  auto out = review_segments(
      segs,
      [finished](const std::u32string& orig, const std::u32string&) {
        if (orig == U"慢") std::this_thread::sleep_for(1500ms);
        ++*finished;
        return orig + U"审";
      },
      400ms);
  const int at_return = *finished;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[0]);
  EXPECT_EQ(out[1], U"快1审");
  EXPECT_EQ(out[2], U"快2审");
  EXPECT_EQ(at_return, 2) << "the step waited for the late review";
  // The late review still runs to its end in the background.
  for (int i = 0; i < 300 && *finished < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*finished, 3);
}

TEST(SegmentReview, TheReviewsRunInTheRequestsScopeAndACancelEndsTheWait) {
  // The reviews ran outside the request's engine scope: after a cancel their
  // regenerations went on and the request answered only when they were done.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto saw_stop = std::make_shared<std::atomic<int>>(0);
  inference::request_scope request([stop] { return stop->load(); });
  std::thread canceller([stop] {
    std::this_thread::sleep_for(300ms);
    *stop = true;
  });
  pairs segs = {{U"甲", U"a"}, {U"乙", U"b"}, {U"丙", U"c"}};
  const auto before = std::chrono::steady_clock::now();
  auto out = review_segments(
      segs,
      [saw_stop](const std::u32string& orig, const std::u32string&) {
        // A reviewer that answers late with the source wording, whose
        // repair would then ask the engine again.
        std::this_thread::sleep_for(800ms);
        if (inference::request_stopped()) ++*saw_stop;
        return orig;
      },
      60s);
  const auto waited = std::chrono::steady_clock::now() - before;
  canceller.join();
  EXPECT_LT(waited, 700ms) << "the cancelled request waited for its reviews";
  ASSERT_EQ(out.size(), 3u);
  for (const auto& r : out) EXPECT_FALSE(r) << "a cancelled request keeps its rewrites";
  std::this_thread::sleep_for(1500ms);
  EXPECT_GE(saw_stop->load(), 2) << "the review jobs see the request stopped";
}

// A reviewer that hangs on every paragraph: the step ends at its one
// deadline however many paragraphs wait, and asks nothing more of that
// reviewer (12 paragraphs took 6 waits of 180 s with a deadline per round).
TEST(SegmentReview, AStalledReviewerEndsTheStepsReviews) {
  EXPECT_EQ(segment_review_deadline(), 180s);
  auto asked = std::make_shared<std::atomic<int>>(0);
  pairs segs;
  for (int i = 0; i < 12; ++i) segs.emplace_back(U"段" + std::u32string(1, U'甲' + i), U"x");
  auto out = review_segments(
      segs,
      [asked](const std::u32string&, const std::u32string&) {
        ++*asked;
        std::this_thread::sleep_for(1500ms);
        return std::u32string(U"审");
      },
      300ms);
  ASSERT_EQ(out.size(), 12u);
  for (const auto& r : out) EXPECT_FALSE(r) << "late: each keeps its rewrite";
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(asked->load(), 2) << "only the reviews under way when the step ended were asked";
}

// The streaming route asks its reviews one by one: a call that waits out
// its whole wait without an answer ends the rewrite's reviews; an answer, or
// a failure within the wait, does not.
TEST(SegmentReview, OneStallEndsTheStreamsReviews) {
  const review_stall_guard guard(200ms);
  int asked = 0;
  const auto answering = [&] {
    ++asked;
    return review::review_outcome{U"审", true, U"", false};
  };
  const auto failing = [&] {
    ++asked;
    return review::review_outcome{U"", false, U"审校接口返回错误", false};
  };
  const auto hanging = [&] {
    ++asked;
    while (!review::review_deadline::passed()) std::this_thread::sleep_for(10ms);
    return review::review_outcome{U"", false, U"超时", false};
  };
  EXPECT_TRUE(guard.run(answering).answered);
  EXPECT_EQ(guard.run(failing).failure, U"审校接口返回错误");
  EXPECT_FALSE(guard.stalled()) << "a failure within the wait is no stall";
  EXPECT_EQ(guard.run(hanging).failure, U"超时");
  EXPECT_TRUE(guard.stalled());
  const review_stall_guard copy = guard;  // the stream's jobs hold copies
  for (const std::function<review::review_outcome()>& call :
       std::vector<std::function<review::review_outcome()>>{answering, failing}) {
    const review::review_outcome out = copy.run(call);
    EXPECT_FALSE(out.answered);
    EXPECT_EQ(out.failure, REVIEW_STALLED);
  }
  EXPECT_EQ(asked, 3) << "nothing asked after the stall";
  // Nor the stream's closing review of the whole article.
  const review::review_answer closing = copy.run_answer([&] {
    ++asked;
    return review::review_answer{};
  });
  EXPECT_FALSE(closing.text);
  EXPECT_EQ(closing.failure, REVIEW_STALLED);
  EXPECT_EQ(asked, 3);
}

// The closing review of the whole article waits one wait at most, whatever
// its own attempts would take, and a stall there is the stream's stall.
TEST(SegmentReview, TheArticlesReviewIsInsideTheOneWait) {
  const review_stall_guard guard(200ms);
  const auto answered = guard.run_answer([] {
    review::review_answer a;
    a.text = U"审过的全文";
    return a;
  });
  EXPECT_EQ(answered.text, std::optional<std::u32string>(U"审过的全文"));
  EXPECT_FALSE(guard.stalled());
  const auto start = std::chrono::steady_clock::now();
  const auto hung = guard.run_answer([] {
    while (!review::review_deadline::passed()) std::this_thread::sleep_for(10ms);
    review::review_answer a;
    a.failure = U"审校接口没有在限定时间内回答";
    return a;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(hung.text);
  EXPECT_TRUE(guard.stalled());
}

}  // namespace
}  // namespace scriv::service
