// The gtest main of every test program. Built a second time with
// SCRIV_PRIVATE_NETWORK for end-to-end tests that use the fixed ports.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "support/test_support.h"

int main(int argc, char** argv) {
  // A peer that goes away must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
#ifdef SCRIV_PRIVATE_NETWORK
  if (!scriv::testing::enter_private_network()) {
    std::fprintf(stderr,
                 "warning: no private network namespace (not root?); tests share the "
                 "machine's loopback ports\n");
  }
#endif
  ::testing::InitGoogleTest(&argc, argv);
  const auto home = scriv::testing::enter_private_home();
  const int failed = RUN_ALL_TESTS();
  scriv::testing::leave_private_home(home);
  return failed;
}
