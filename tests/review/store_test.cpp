// The error store (file format, lenient loading, setting aside, overlapping
// cycles) and the client id.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <filesystem>
#include <thread>

#include "review/yanlan_brain_local.h"
#include "review_fixture.h"

namespace scriv::review::testing {
namespace {

namespace fs = std::filesystem;
using scriv::testing::read_file;
using scriv::testing::write_file;
using text::json;

class ErrorStore : public ReviewEnv {
 protected:
  fs::path db() const { return dir() / "yanlan_errors.json"; }
};

json lesson(const std::string& type, const std::string& err, int count = 1) {
  return json{{"type", type},
              {"error_sentence", err},
              {"fixed_sentence", "改正后的句子"},
              {"original", "原文段落"},
              {"count", count},
              {"synced", false},
              {"ts", "2026-03-01 09:05:07"}};
}

TEST_F(ErrorStore, MissingOrDamagedStoreLoadsEmpty) {
  const json empty = {{"lessons", json::array()}, {"synced_count", 0}};
  EXPECT_EQ(_load_local(), empty);
  write_file(db(), R"({"lessons": [{"type": "数字错误", "error_sen)");
  EXPECT_EQ(_load_local(), empty);
  write_file(db(), "\xff\xfe{}");
  EXPECT_EQ(_load_local(), empty);
  // A value of another shape would make every capture fail: it reads as
  // empty too (and is set aside by the next save).
  write_file(db(), "[1, 2]");
  EXPECT_EQ(_load_local(), empty);
  write_file(db(), R"({"lessons": {"type": "数字错误"}})");
  EXPECT_EQ(_load_local(), empty);
}

TEST_F(ErrorStore, FirstSaveWritesTheExactFileFormat) {
  json store = _load_local();
  store["lessons"].push_back(lesson("数字错误", "收入\"1.8万两\"\\"));
  _save_local(store);
  EXPECT_EQ(read_file(db()),
            "{\n"
            "  \"lessons\": [\n"
            "    {\n"
            "      \"type\": \"数字错误\",\n"
            "      \"error_sentence\": \"收入\\\"1.8万两\\\"\\\\\",\n"
            "      \"fixed_sentence\": \"改正后的句子\",\n"
            "      \"original\": \"原文段落\",\n"
            "      \"count\": 1,\n"
            "      \"synced\": false,\n"
            "      \"ts\": \"2026-03-01 09:05:07\"\n"
            "    }\n"
            "  ],\n"
            "  \"synced_count\": 0\n"
            "}");
  _save_local(json{{"lessons", json::array()}, {"synced_count", 0}, {"extra", true}});
  EXPECT_EQ(read_file(db()), "{\n  \"lessons\": [],\n  \"synced_count\": 0,\n  \"extra\": true\n}");
}

TEST_F(ErrorStore, UnparsableStoreIsSetAsideNotOverwritten) {
  const std::string damaged = "{\"lessons\": [{\"type\": \"专名错误\"";
  write_file(db(), damaged);
  with_local_store([](json& s) {
    s["lessons"].push_back(lesson("语义反转", "句子"));
    return true;
  });
  EXPECT_EQ(_load_local()["lessons"].size(), 1u);
  int aside = 0;
  for (auto& e : fs::directory_iterator(dir()))
    if (e.path().filename().string().starts_with("yanlan_errors.json.broken-")) {
      ++aside;
      EXPECT_EQ(read_file(e.path()), damaged);
    }
  EXPECT_EQ(aside, 1);
}

// Runs `save` as an ordinary user where this test runs as root (root reads
// every file): in a child that gives up root before it saves. The store's
// directory must be the user's to write in, and its parents to pass.
void save_as_ordinary_user(const fs::path& dir, const std::function<void()>& save) {
  if (::geteuid() != 0) return save();
  fs::permissions(dir, fs::perms::all);
  for (fs::path p = dir.parent_path(); p != p.root_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    constexpr uid_t NOBODY = 65534;
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(2);
    save();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_TRUE(scriv::testing::wait_child(pid, &status, "the child that saves as nobody"));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ErrorStore, UnreadableStoreIsSetAsideNotOverwritten) {
  write_file(db(), "{\"lessons\": [], \"synced_count\": 0, \"mine\": 1}");
  fs::permissions(db(), fs::perms::none);
  save_as_ordinary_user(dir(), [] { _save_local(json{{"lessons", json::array()}, {"synced_count", 0}}); });
  int aside = 0;
  for (auto& e : fs::directory_iterator(dir()))
    aside += e.path().filename().string().starts_with("yanlan_errors.json.broken-");
  EXPECT_EQ(aside, 1);
}

TEST_F(ErrorStore, OverlappingCyclesKeepEveryChange) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i)
        with_local_store([&](json& s) {
          s["lessons"].push_back(lesson("数字错误", std::to_string(t * 100 + i)));
          return true;
        });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(_load_local()["lessons"].size(), 80u);
  for (auto& e : fs::directory_iterator(dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("yanlan_errors.json.")) << e.path();
}

// What a save leaves out to stay within a bound: received lessons (and
// entries that are no lessons) before waiting ones, oldest first, the rest
// in their order.
TEST(StoreBound, LeavesOutTheOldestReceivedLessonsFirst) {
  json db = {{"lessons", json::array()}, {"synced_count", 0}};
  for (int i = 0; i < 10; ++i) {
    json l = lesson("数字错误", "句子" + std::to_string(i));
    l["synced"] = i == 2 || i == 5 || i == 7;
    db["lessons"].push_back(l);
  }
  db["lessons"].push_back(7);  // not a lesson
  std::size_t dropped = 0, waiting = 0;
  const std::string whole = text::write_json_file(db);
  EXPECT_EQ(store_text_within(db, whole.size(), dropped, waiting), whole);
  EXPECT_EQ(dropped, 0u);

  // One waiting lesson's share of the file: its lines at depth two and ",\n"
  // (a received one is a byte shorter: "true").
  const std::size_t per = text::write_json_file(lesson("数字错误", "句子0")).size() + 4 * 9 + 2;
  auto kept = [&](std::size_t bound) {
    std::vector<std::string> out;
    auto t = store_text_within(db, bound, dropped, waiting);
    if (!t) return out;
    EXPECT_LE(t->size(), bound);
    const json parsed = *text::parse_json(*t);
    for (const auto& l : parsed["lessons"])
      out.push_back(l.is_object() ? l["error_sentence"].get<std::string>() : l.dump());
    return out;
  };
  EXPECT_EQ(kept(whole.size() - per + 1), (std::vector<std::string>{"句子0", "句子1", "句子3", "句子4", "句子5", "句子6",
                                                                 "句子7", "句子8", "句子9", "7"}));
  EXPECT_EQ(dropped, 1u);
  // Four and a half lessons over: the three received ones and the entry
  // that is none go, then the two oldest waiting ones.
  EXPECT_EQ(kept(whole.size() - 4 * per - per / 2),
            (std::vector<std::string>{"句子3", "句子4", "句子6", "句子8", "句子9"}));
  EXPECT_EQ(dropped, 6u);
  EXPECT_EQ(waiting, 2u);
  // Even without lessons the rest does not fit: nothing to write.
  EXPECT_FALSE(store_text_within(db, 20, dropped, waiting));
}

TEST(ClientId, NodeTextIsCutToTwelveCharactersBeforeHashing) {
  // md5("0x123456789a") and md5("0xabcdef"), first 12 hex digits.
  EXPECT_EQ(client_id_for_node(0x0123456789abULL), "2e583d34f4b3");
  EXPECT_EQ(client_id_for_node(0xabcdefULL), "775e671f163d");
  EXPECT_EQ(client_id_for_node(0x0123456789abULL), client_id_for_node(0x0123456789aaULL));
}

TEST(ClientId, MachineIdIsTwelveHexDigitsOrUnknown) {
  const std::string id = _machine_id();
  if (id != "unknown") {
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace scriv::review::testing
