// The directory lock and the run-time library loader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/directory_lock.h"
#include "platform/shared_library.h"
#include "support/test_support.h"

using namespace scriv::platform;
using scriv::testing::temp_dir;

TEST(DirectoryLock, HoldersTakeTurns) {
  temp_dir dir;
  std::atomic<bool> second_has_it{false};
  // Declared outside the block so that the join comes after the first lock is released; joining
  // inside would deadlock, as the second thread waits for that lock.
  std::thread second;
  {
    directory_lock first(dir.path());
    ASSERT_TRUE(first.held());
    second = std::thread([&] {
      directory_lock lock(dir.path());
      second_has_it = lock.held();
    });
    // Gives the second thread time to reach the lock, so that the false flag means waiting and not
    // a late start.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(second_has_it) << "the second holder waits";
  }
  second.join();
  EXPECT_TRUE(second_has_it);
  // No directory, no lock, and no wait.
  EXPECT_FALSE(directory_lock(dir.path() / "missing").held());
}

TEST(SharedLibrary, LoadsWhatThereIsAndSaysWhatIsNot) {
  const auto libc = shared_library::open("libc.so.6");
  ASSERT_TRUE(libc);
  EXPECT_NE(libc->symbol("strlen"), nullptr);
  EXPECT_EQ(libc->symbol("no_such_function_here"), nullptr);
  EXPECT_FALSE(shared_library::open("libno-such-runtime.so.0"));
}
