// Two modules' line writers on two threads at once: every line of the output
// comes out whole, none merged with another.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

#include "inference/console.h"
#include "service/console_line.h"

TEST(ConsoleLines, TwoModulesOnTwoThreadsNeverMergeLines) {
  constexpr int LINES = 20000;
  const std::string stream_text = "[stream] 收到前端取消请求 rid= 0123abcd " + std::string(60, 's');
  const std::string engine_text = "[YanlanAPI] 启动 YanlanAPI.exe (模型 Yanlan.enc)..." + std::string(60, 'e');
  ::testing::internal::CaptureStdout();
  std::thread a([&] {
    for (int i = 0; i < LINES; ++i) scriv::service::print_line(stream_text);
  });
  std::thread b([&] {
    for (int i = 0; i < LINES; ++i) scriv::inference::detail::print_line(engine_text);
  });
  a.join();
  b.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::istringstream in(out);
  int streams = 0, engines = 0, others = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == stream_text) {
      ++streams;
    } else if (line == engine_text) {
      ++engines;
    } else if (++others <= 3) {
      ADD_FAILURE() << "merged line: " << line;
    }
  }
  EXPECT_EQ(streams, LINES);
  EXPECT_EQ(engines, LINES);
  EXPECT_EQ(others, 0);
}

TEST(ConsoleLines, EveryModuleWriterEscapesControlCharacters) {
  // A module whose writer bypassed the escaping would let a path or a peer's
  // failure text start a forged line.
  const std::string forged = "[http] x\n[review] 伪造\x1b[0m";
  const std::string written = "[http] x\\n[review] 伪造\\x1b[0m\n";
  ::testing::internal::CaptureStdout();
  scriv::service::print_line(forged);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), written);
  ::testing::internal::CaptureStdout();
  scriv::inference::detail::print_line(forged);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), written);
}
