#include "review_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "review/claude_config.h"
#include "review/yanlan_brain_local.h"

namespace scriv::review::testing {

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void ReviewEnv::SetUp() {
  set_env("XDG_CONFIG_HOME", config_home().string());
  ::unsetenv("YANLAN_SERVER_URL");
  ::unsetenv("YANLAN_CLAUDE_URL");
  init_claude_config(dir().string());
  init_yanlan_brain_local(dir().string());
}

void ReviewEnv::store_review(const std::string& key, const std::string& url, const text::json& fallbacks) {
  ASSERT_TRUE(update_claude_cfg([&](text::json& c) {
    c["claude_key"] = key;
    c["claude_url"] = url;
    c["claude_fallback_urls"] = fallbacks;
  }).ok());
}

void ReviewEnv::store_review(const standin& chat) { store_review("sk-stored-key", chat.url("/v1/chat/completions")); }

void ReviewEnv::TearDown() {
  ::unsetenv("YANLAN_SERVER_URL");
  ::unsetenv("YANLAN_CLAUDE_URL");
}

standin::standin(const std::vector<std::string>& script) {
  std::string text;
  for (const auto& l : script) text += l + "\n";
  scriv::testing::write_file(dir_.path() / "script", text);
  scriv::testing::write_file(dir_.path() / "record", "");
  const std::string port_file = (dir_.path() / "port").string();
  platform::status failure;
  auto child = platform::start_process(
      {(scriv::testing::bin_dir() / "chat_standin").string(), "--port-file", port_file, "--record",
       (dir_.path() / "record").string(), "--script", (dir_.path() / "script").string()},
      dir_.path().string(), (dir_.path() / "log").string(), &failure);
  if (!child) throw std::runtime_error("cannot start chat_standin: " + failure.message());
  child_ = *child;
  for (int i = 0; i < 500 && port_ == 0; ++i) {
    std::ifstream in(port_file);
    if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port_ == 0) throw std::runtime_error("chat_standin did not start listening");
}

standin::~standin() { platform::terminate_process(child_, 2); }

std::string standin::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<text::json> standin::requests() const {
  std::vector<text::json> out;
  std::istringstream in(scriv::testing::read_file(dir_.path() / "record"));
  for (std::string line; std::getline(in, line);)
    if (auto v = text::parse_json(line)) out.push_back(*v);
  return out;
}

std::vector<text::json> standin::requests_to(const std::string& path) const {
  std::vector<text::json> out;
  for (auto& r : requests())
    if (r["path"] == path) out.push_back(r);
  return out;
}

}  // namespace scriv::review::testing
