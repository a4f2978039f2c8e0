// The review configuration: the route's masking and saving, protection of the
// key at rest, and how a review resolves key, endpoint, model and fall-backs.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <functional>

#include "review/claude_config.h"
#include "review/claude_config_route.h"
#include "review/yanlan_brain_local.h"
#include "review_fixture.h"
#include "text/utf8.h"

namespace scriv::review::testing {
namespace {

namespace fs = std::filesystem;
using scriv::testing::read_file;
using scriv::testing::write_file;
using text::json;

class ConfigRoute : public ReviewEnv {
 protected:
  json get() {
    text::route_request r;
    r.method = "GET";
    r.path = "/api/claude/config";
    auto reply = api_claude_config(r);
    EXPECT_EQ(reply.status, 200);
    return *text::parse_json(reply.body);
  }
  text::route_reply post_raw(const std::string& body) {
    text::route_request r;
    r.method = "POST";
    r.path = "/api/claude/config";
    r.body = body;
    return api_claude_config(r);
  }
  json post(const json& body) {
    return *text::parse_json(post_raw(text::write_request_body(body)).body);
  }
  fs::path cfg_file() const { return dir() / "claude_config.json"; }
  json file() const { return *text::parse_json(read_file(cfg_file())); }
};

TEST_F(ConfigRoute, WithoutAFileGetReportsNothingStored) {
  json g = get();
  // No default endpoint either (the setting is empty): the page must not
  // promise one.
  EXPECT_EQ(g, (json{{"claude_key", ""},
                     {"claude_plat", ""},
                     {"claude_url", ""},
                     {"default_url", ""},
                     {"hasKey", false},
                     {"key_len", 0},
                     {"success", true}}));
}

TEST_F(ConfigRoute, PostWithoutBodyOrWithEmptyObjectWritesAnEmptyObject) {
  for (const std::string body : {"", "{}"}) {
    fs::remove(cfg_file());
    EXPECT_EQ(*text::parse_json(post_raw(body).body), (json{{"success", true}})) << body;
    EXPECT_EQ(read_file(cfg_file()), "{}") << body;
  }
}

TEST_F(ConfigRoute, PostWhoseBodyIsNoObjectChangesNothing) {
  // Such bodies used to answer success while saving nothing of what was sent.
  post({{"claude_url", "https://a/v1"}});
  const std::string before = read_file(cfg_file());
  for (const std::string body :
       {"not json", "[1, 2]", "\"text\"", "null", "{\"claude_url\": \"https://b/v1\"",
        "{\"claude_url\": \"\xff\xfe\"}"}) {
    const auto reply = post_raw(body);
    EXPECT_EQ(reply.status, 400) << body;
    const json r = *text::parse_json(reply.body);
    EXPECT_EQ(r["success"], false) << body;
    EXPECT_TRUE(r["error"].is_string());
    EXPECT_EQ(read_file(cfg_file()), before) << body;
  }
}

TEST_F(ConfigRoute, KeyIsStoredStrippedProtectedAndShownMasked) {
  post({{"claude_key", "  sk-1234567  "},
        {"claude_url", " https://relay.example/v1/chat/completions "}});
  json g = get();
  EXPECT_EQ(g["hasKey"], true);
  EXPECT_EQ(g["key_len"], 10);
  EXPECT_EQ(g["claude_key"], "sk-123...");
  EXPECT_EQ(g["claude_url"], "https://relay.example/v1/chat/completions");

  // At rest the key is not readable, and the per-user key file is private.
  const std::string raw = read_file(cfg_file());
  EXPECT_EQ(raw.find("sk-1234567"), std::string::npos);
  EXPECT_NE(file()["claude_key"].get<std::string>(), "sk-1234567");
  struct stat st {};
  ASSERT_EQ(::stat((config_home() / "scriv" / "review.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(_claude_cfg_load()["claude_key"], "sk-1234567");
}

TEST_F(ConfigRoute, MaskedKeySentBackKeepsTheKeyAndEmptyKeyClearsIt) {
  post({{"claude_key", "sk-1234567"}});
  const std::string stored = file()["claude_key"];
  post({{"claude_key", get()["claude_key"]}});
  EXPECT_EQ(file()["claude_key"], stored);  // not even re-encrypted
  EXPECT_EQ(_claude_cfg_load()["claude_key"], "sk-1234567");

  post({{"claude_key", ""}});
  EXPECT_EQ(get()["hasKey"], false);
  post({{"claude_key", "sk-abcdefgh"}});
  post({{"claude_key", nullptr}});
  EXPECT_EQ(get()["key_len"], 0);
}

TEST_F(ConfigRoute, NullUrlFallsBackToTheDefaultEndpoint) {
  set_env("YANLAN_CLAUDE_URL", "https://default.example/v1/chat/completions");
  post({{"claude_url", "https://mine.example/v1"}});
  post({{"claude_url", nullptr}});
  EXPECT_EQ(file()["claude_url"], "");
  EXPECT_EQ(get()["claude_url"], "");
  auto t = resolve_review_target(_claude_cfg_load(), U"", U"");
  EXPECT_EQ(t.url, U"https://default.example/v1/chat/completions");
}

TEST_F(ConfigRoute, MembersThePostDoesNotNameSurviveInOrder) {
  write_file(cfg_file(), R"({"claude_model": "m-1", "claude_fallback_urls": ["https://b/v1"],
    "claude_url": "https://a/v1", "claude_key": "hand-written-key", "extra": {"x": [1, 2]}})");
  post({{"claude_plat", json{{"name", "relay"}}}});
  json f = file();
  std::vector<std::string> keys;
  for (auto& [k, v] : f.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude_model", "claude_fallback_urls", "claude_url",
                                            "claude_key", "extra", "claude_plat"}));
  EXPECT_EQ(f["claude_url"], "https://a/v1");
  // A key written into the file by hand is used as it stands, and the next
  // save protects it (it used to stay in the clear).
  EXPECT_EQ(read_file(cfg_file()).find("hand-written-key"), std::string::npos);
  EXPECT_EQ(_claude_cfg_load()["claude_key"], "hand-written-key");
  EXPECT_EQ(f["extra"], (json{{"x", {1, 2}}}));
  EXPECT_EQ(get()["claude_plat"], (json{{"name", "relay"}}));
  EXPECT_EQ(get()["claude_key"], "hand-w...");
}

TEST_F(ConfigRoute, KeyThatCannotBeOpenedIsNoKeyAndIsKept) {
  post({{"claude_key", "sk-1234567"}});
  const std::string stored = file()["claude_key"];
  // Another user's key file, or none at all: the protected text used to be
  // taken as the key and sent as a bearer key.
  scriv::testing::temp_dir other;
  for (const bool key_file_gone : {false, true}) {
    SCOPED_TRACE(key_file_gone ? "key file gone" : "another user's key file");
    if (key_file_gone) {
      set_env("XDG_CONFIG_HOME", config_home().string());
      fs::remove(config_home() / "scriv" / "review.key");
    } else {
      set_env("XDG_CONFIG_HOME", other.path().string());
    }
    std::string problem;
    EXPECT_EQ(_claude_cfg_load(&problem)["claude_key"], "");
    EXPECT_FALSE(problem.empty());
    const json g = get();
    EXPECT_EQ(g["hasKey"], false);
    EXPECT_EQ(g["key_len"], 0);
    EXPECT_EQ(g["claude_key"], "");
    EXPECT_TRUE(g["key_error"].is_string());
    EXPECT_TRUE(resolve_review_target(_claude_cfg_load(), U"", U"").key.empty());
    // A save that does not name the key leaves it exactly as it was.
    post({{"claude_plat", "x"}});
    EXPECT_EQ(file()["claude_key"], stored);
  }
}

TEST_F(ConfigRoute, UnparsableOrWrongShapedFileIsSetAsideBeforeASave) {
  // A file of the wrong shape (an array, a text) used to be overwritten.
  for (const std::string held : {"{\"claude_key\": \"sk-12", "[\"claude_key\", \"sk-1\"]",
                                 "\"sk-12345\"", "42"}) {
    SCOPED_TRACE(held);
    for (auto& e : fs::directory_iterator(dir())) fs::remove(e.path());
    write_file(cfg_file(), held);
    post({{"claude_url", "https://a/v1"}});
    EXPECT_EQ(file(), (json{{"claude_url", "https://a/v1"}}));
    int aside = 0;
    for (auto& e : fs::directory_iterator(dir()))
      if (e.path().filename().string().starts_with("claude_config.json.broken-")) {
        ++aside;
        EXPECT_EQ(read_file(e.path()), held);
      }
    EXPECT_EQ(aside, 1);
  }
}

TEST_F(ConfigRoute, BadMemberTypesAndFailedSavesAreReported) {
  post({{"claude_key", "sk-1234567"}});
  const std::string before = read_file(cfg_file());
  auto reply = post_raw(R"({"claude_key": 12345, "claude_plat": "p"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(read_file(cfg_file()), before);

  // A configuration directory that cannot hold the key file: nothing is
  // stored (never the key in the clear) and the page is told.
  fs::remove(cfg_file());
  fs::remove_all(config_home() / "scriv");
  write_file(config_home() / "scriv", "a file, not a folder");
  json r = post({{"claude_key", "sk-new-key"}});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("配置保存失败: cannot create " + (config_home() / "scriv").string(), 0), 0u)
      << r["error"];
  EXPECT_FALSE(fs::exists(cfg_file()));

  // Below the home folder the message names the place as ~/…, never with
  // the account's name.
  const char* const home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  set_env("HOME", config_home().string());
  r = post({{"claude_key", "sk-new-key"}});
  if (home) set_env("HOME", saved_home);
  else ::unsetenv("HOME");
  EXPECT_EQ(r["error"].get<std::string>().rfind("配置保存失败: cannot create ~/scriv", 0), 0u) << r["error"];
  EXPECT_EQ(r["error"].get<std::string>().find(config_home().string()), std::string::npos) << r["error"];
}

TEST_F(ConfigRoute, AKeyWithControlCharactersIsNotStored) {
  post({{"claude_key", "sk-1234567"}});
  const std::string before = read_file(cfg_file());
  for (const std::string key : {"sk-a\r\nX-Injected: 1", "sk\tb", "sk\x7f"}) {
    const auto reply = post_raw(text::write_request_body(json{{"claude_key", key}}));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(*text::parse_json(reply.body),
              (json{{"error", std::string(KEY_CONTROL_CHAR_ERROR) + "，设置没有改变"}, {"success", false}}));
    EXPECT_EQ(read_file(cfg_file()), before);
  }
}

// The key file read like the other stores: a FIFO, a link or a device in
// its place is no key, and never holds the routes (a FIFO used to block
// them for good).
TEST_F(ConfigRoute, AKeyFileThatIsNoRegularFileNeverBlocks) {
  post({{"claude_key", "sk-1234567"}});
  const fs::path key_file = config_home() / "scriv" / "review.key";
  struct row {
    const char* name;
    std::function<void()> make;
  } rows[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(key_file.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", key_file); }},
      {"too long", [&] { write_file(key_file, std::string(33, 'k')); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(key_file);
    r.make();
    const json g = get();
    EXPECT_EQ(g["hasKey"], false);
    EXPECT_TRUE(g["key_error"].is_string());
    // A save must neither replace what is there nor block.
    const json reply = post({{"claude_key", "sk-7654321"}});
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(fs::symlink_status(key_file).type(),
              std::string(r.name) == "FIFO" ? fs::file_type::fifo
              : std::string(r.name) == "too long" ? fs::file_type::regular
                                                  : fs::file_type::symlink);
  }
}

TEST_F(ConfigRoute, StoredKeyStaysWithTheEndpointItWasSavedWith) {
  set_env("YANLAN_CLAUDE_URL", "https://default.example/v1");
  const json dropped = {{"hasKey", false},
                        {"key_dropped", true},
                        {"message", "接口地址已更改，原密钥只用于原来的地址，已清除；请为新地址重新填写密钥"},
                        {"success", true}};
  const json plain = {{"success", true}};
  struct row {
    const char* name;
    json body;
    bool keeps;
    json reply;
  } rows[] = {
      {"same endpoint", {{"claude_url", " https://a.example/v1 "}}, true, plain},
      {"platform only", {{"claude_plat", "openai"}}, true, plain},
      {"another endpoint", {{"claude_url", "https://b.example/v1"}}, false, dropped},
      {"another endpoint, masked key sent back",
       {{"claude_url", "https://b.example/v1"}, {"claude_key", "sk-a-k..."}}, false, dropped},
      {"the default endpoint", {{"claude_url", nullptr}}, false, dropped},
      // Cleared on purpose: nothing to report.
      {"another endpoint, key cleared", {{"claude_url", "https://b.example/v1"}, {"claude_key", ""}}, false, plain},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(cfg_file());
    ASSERT_EQ(post({{"claude_key", "sk-a-key-0001"}, {"claude_url", "https://a.example/v1"}}), (json{{"success", true}}));
    EXPECT_EQ(post(r.body), r.reply);
    if (r.keeps) {
      EXPECT_EQ(_claude_cfg_load()["claude_key"], "sk-a-key-0001");
    } else {
      EXPECT_EQ(get()["hasKey"], false);
      EXPECT_FALSE(file().contains("claude_key")) << file();
      // Nothing goes to the new endpoint, nor to the old one under the new name.
      EXPECT_TRUE(resolve_review_target(_claude_cfg_load(), U"", U"").key.empty());
    }
  }
  // A new endpoint with its own key is an ordinary save.
  EXPECT_EQ(post({{"claude_url", "https://c.example/v1"}, {"claude_key", "sk-c-key"}}), (json{{"success", true}}));
  EXPECT_EQ(_claude_cfg_load()["claude_key"], "sk-c-key");
  // No endpoint stored means the default one: naming it changes nothing.
  post({{"claude_url", ""}, {"claude_key", "sk-d-key"}});
  EXPECT_EQ(post({{"claude_url", "https://default.example/v1"}}), (json{{"success", true}}));
  EXPECT_EQ(_claude_cfg_load()["claude_key"], "sk-d-key");
}

TEST_F(ConfigRoute, AKeyThatDoesNotOpenLeavesWithItsEndpoint) {
  post({{"claude_key", "sk-1234567"}, {"claude_url", "https://a.example/v1"}});
  fs::rename(config_home() / "scriv" / "review.key", dir() / "review.key.away");
  post({{"claude_url", "https://b.example/v1"}});
  EXPECT_FALSE(file().contains("claude_key")) << file();
  // Its key file back: still nothing for the new endpoint.
  fs::rename(dir() / "review.key.away", config_home() / "scriv" / "review.key");
  EXPECT_TRUE(resolve_review_target(_claude_cfg_load(), U"", U"").key.empty());
}

// A file that is there but cannot be read is not a damaged file: it may hold
// the key, so it is neither set aside nor replaced, and the page is told.
TEST_F(ConfigRoute, AnUnreadableFileIsNeverSetAsideOrReplaced) {
  struct row {
    const char* name;
    std::function<void()> make;
    const char* reason;
  } rows[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(cfg_file().c_str(), 0600), 0); }, "not a regular file"},
      {"directory", [&] { fs::create_directory(cfg_file()); }, "not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", cfg_file()); }, "a symbolic link"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (auto& e : fs::directory_iterator(dir())) fs::remove_all(e.path());
    r.make();
    // Both methods answer at once (a FIFO used to hold them for ever).
    EXPECT_EQ(get()["hasKey"], false);
    const json reply = post({{"claude_url", "https://b.example/v1"}});
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"], "配置保存失败: cannot read " + cfg_file().string() + ": " + r.reason);
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(dir())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"claude_config.json"});
  }
}

TEST_F(ConfigRoute, AFileWithoutReadAccessKeepsItsKey) {
  post({{"claude_key", "sk-1234567"}, {"claude_url", "https://a.example/v1"}});
  const std::string before = read_file(cfg_file());
  fs::permissions(cfg_file(), fs::perms::none);
  fs::permissions(dir(), fs::perms::all);
  // Root reads any file: the POST runs in a child with no privileges.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    const std::string body = post_raw(R"({"claude_url": "https://b.example/v1"})").body;
    (void)!::write(fds[1], body.data(), body.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string reply;
  char buf[4096];
  // The child's answer, until it closes its end; a child that hangs is
  // reported (and then killed by the wait below) rather than read for ever.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) {
      ADD_FAILURE() << "the child that posts as nobody sent no answer within 60 s";
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  ASSERT_TRUE(scriv::testing::wait_child(child, &st, "the child that posts as nobody"));
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  const json r = text::parse_json(reply).value_or(json());
  EXPECT_EQ(r["success"], false) << reply;
  EXPECT_EQ(r["error"], "配置保存失败: cannot read " + cfg_file().string() + ": Permission denied");
  fs::permissions(cfg_file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(cfg_file()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(ConfigRoute, AFileOverTheBoundIsSetAsideWithALogLine) {
  write_file(cfg_file(), "{\"claude_url\": \"" + std::string(4u << 20, 'x') + "\"}");
  EXPECT_EQ(get()["claude_url"], "");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(post({{"claude_url", "https://a.example/v1"}}), (json{{"success", true}}));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(file(), (json{{"claude_url", "https://a.example/v1"}}));
  std::string aside;
  for (auto& e : fs::directory_iterator(dir()))
    if (e.path().filename().string().starts_with("claude_config.json.broken-")) aside = e.path().string();
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(fs::file_size(aside), (4u << 20) + 18);
  EXPECT_EQ(log, "[review] " + cfg_file().string() + " 超过 4 MiB，已改名为 " + aside + " 保留\n");
}

TEST_F(ConfigRoute, StartUpRemovesTheLeftoversOfSavesThatWereCutOff) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), me = std::to_string(::getpid());
  for (const char* name : {"claude_config.json", "yanlan_errors.json", "yanlan_rules_cache.json"})
    write_file(dir() / ("." + std::string(name) + "." + dead + ".0.part"), std::string(3 << 20, 'x'));
  write_file(dir() / (".claude_config.json." + me + ".7.part"), "a save in progress");
  init_claude_config(dir().string());
  init_yanlan_brain_local(dir().string());
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".claude_config.json." + me + ".7.part"});
}

// The stores hold the writer's sentences and the protected key: they are
// the user's alone, as the key file is, also when an older save left them
// readable by others.
TEST_F(ConfigRoute, StoredFilesAreTheUsersAlone) {
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  post({{"claude_url", "https://a.example/v1"}});
  EXPECT_EQ(mode_of(cfg_file()), 0600u);
  fs::permissions(cfg_file(), fs::perms(0644));
  post({{"claude_plat", "x"}});
  EXPECT_EQ(mode_of(cfg_file()), 0600u);

  const fs::path db = dir() / "yanlan_errors.json";
  write_file(db, R"({"lessons": [], "synced_count": 0})");
  fs::permissions(db, fs::perms(0644));
  json store = _load_local();
  store["lessons"].push_back(json{{"type", "数字错误"}, {"error_sentence", "作者的句子"}});
  ASSERT_TRUE(_save_local(store).ok());
  EXPECT_EQ(mode_of(db), 0600u);
}

TEST_F(ConfigRoute, OtherMethodsAreRefused) {
  text::route_request r;
  r.method = "DELETE";
  EXPECT_EQ(api_claude_config(r).status, 405);
}

struct resolution_case {
  const char* name;
  json cfg;
  std::u32string caller_key, caller_url;
  std::u32string key, url;
  std::vector<std::u32string> endpoints;
};

class ConfigResolution : public ReviewEnv,
                          public ::testing::WithParamInterface<resolution_case> {};

TEST_P(ConfigResolution, resolves) {
  const auto& c = GetParam();
  auto t = resolve_review_target(c.cfg, c.caller_key, c.caller_url);
  EXPECT_EQ(text::to_utf8(t.key), text::to_utf8(c.key));
  EXPECT_EQ(text::to_utf8(t.url), text::to_utf8(c.url));
  ASSERT_EQ(t.endpoints.size(), c.endpoints.size());
  for (std::size_t i = 0; i < t.endpoints.size(); ++i)
    EXPECT_EQ(text::to_utf8(t.endpoints[i]), text::to_utf8(c.endpoints[i])) << i;
}

const json STORED = {{"claude_key", " file-key "},
                     {"claude_url", "U"},
                     {"claude_fallback_urls", {"U", "", "V", "V"}}};

INSTANTIATE_TEST_SUITE_P(cases, ConfigResolution,
    ::testing::Values(
        resolution_case{"fallbacks_skip_primary_and_empty",
                        STORED,
                        U"",
                        U"",
                        U"file-key",
                        U"U",
                        {U"U", U"V", U"V"}},
        resolution_case{"blank_caller_key_falls_back",
                        STORED,
                        U"   ",
                        U"",
                        U"file-key",
                        U"U",
                        {U"U", U"V", U"V"}},
        resolution_case{"caller_key_wins", STORED, U" own ", U"", U"own", U"U", {U"U", U"V", U"V"}},
        resolution_case{"foreign_url_without_key_gets_no_key",
                        STORED,
                        U"",
                        U"W",
                        U"",
                        U"W",
                        {U"W", U"U", U"V", U"V"}},
        resolution_case{"foreign_url_with_own_key",
                        STORED,
                        U"own",
                        U" W ",
                        U"own",
                        U"W",
                        {U"W", U"U", U"V", U"V"}},
        resolution_case{
            "stored_url_named_by_caller", STORED, U"", U"U", U"file-key", U"U", {U"U", U"V", U"V"}},
        resolution_case{
            "fallback_url_named_by_caller", STORED, U"", U"V", U"file-key", U"V", {U"V", U"U"}},
        resolution_case{"no_file_no_key", json::object(), U"", U"", U"", U"", {U""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReviewEnv, ModelComesFromTheFileOrTheDefault) {
  EXPECT_EQ(resolve_review_target(json{{"claude_model", " m-2 "}}, U"", U"").model, U"m-2");
  EXPECT_EQ(resolve_review_target(json::object(), U"", U"").model, U"claude-opus-4-5-20251101");
  EXPECT_EQ(masked_key(U"abc"), U"abc...");
}

}  // namespace
}  // namespace scriv::review::testing
