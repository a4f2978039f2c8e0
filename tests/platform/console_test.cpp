// The one console line writer: whatever a line holds, it reaches the output
// as exactly one line, so outside text (a path, a request identifier, a
// peer's failure text) cannot forge a second log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.h"

namespace scriv::platform {
namespace {

TEST(ConsoleLine, ControlCharactersCannotForgeALine) {
  const struct {
    std::string line, written;
  } rows[] = {
      {"[review] 收到 claude_key: sk-abc len= 3", "[review] 收到 claude_key: sk-abc len= 3"},
      {"[stream] rid= a\n[review] 伪造", "[stream] rid= a\\n[review] 伪造"},
      {"[http] x\r[YanlanAPI] 就绪", "[http] x\\r[YanlanAPI] 就绪"},
      {"[guard] \x1b[2K\x1b[1G假行", "[guard] \\x1b[2K\\x1b[1G假行"},
      {"C1 \xc2\x85 下一行", "C1 \\u0085 下一行"},
      {"U+2028 \xe2\x80\xa8 U+2029 \xe2\x80\xa9", "U+2028 \\u2028 U+2029 \\u2029"},
      {std::string("nul \0 tab\t", 10), "nul \\x00 tab\\t"},
      {"broken \xff", "broken \xef\xbf\xbd"},
  };
  for (const auto& r : rows) {
    ::testing::internal::CaptureStdout();
    write_console_line(r.line);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, r.written + "\n") << r.line;
  }
}

}  // namespace
}  // namespace scriv::platform
