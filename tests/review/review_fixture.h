// Shared set-up for the review tests: a service directory and a per-user
// configuration directory of their own, and the chat-completions stand-in
// (tools/chat_standin) on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"
#include "text/json.h"

namespace scriv::review::testing {

class standin;

// Points the configuration, the store and the rules cache at a fresh
// directory, the key file at another, and clears the server settings.
class ReviewEnv : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path dir() const { return service_.path(); }
  std::filesystem::path config_home() const { return user_.path(); }

  // Stores a review key and its endpoints as the page and a hand edit would.
  static void store_review(const std::string& key, const std::string& url,
                           const text::json& fallbacks = text::json::array());
  // The key "sk-stored-key" stored for the chat route of `chat`.
  static void store_review(const standin& chat);

 private:
  scriv::testing::temp_dir service_;
  scriv::testing::temp_dir user_;
};

// One running stand-in with its script; ended when destroyed.
class standin {
 public:
  // `script` lines: "<path> <action> [argument]" (see tools/chat_standin).
  explicit standin(const std::vector<std::string>& script);
  ~standin();
  standin(const standin&) = delete;
  standin& operator=(const standin&) = delete;

  std::string url(const std::string& path) const;
  // Every request received so far, oldest first.
  std::vector<text::json> requests() const;
  std::vector<text::json> requests_to(const std::string& path) const;

 private:
  scriv::testing::temp_dir dir_;
  platform::child_process child_;
  int port_ = 0;
};

void set_env(const char* name, const std::string& value);

}  // namespace scriv::review::testing
