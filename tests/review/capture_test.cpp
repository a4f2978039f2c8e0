// Hard-error capture (sentence widening, the classifier, lessons in the
// store) and the lesson upload against the stand-in's upload route.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "review/yanlan_brain_local.h"
#include "review_fixture.h"
#include "text/utf8.h"

namespace scriv::review::testing {
namespace {

namespace fs = std::filesystem;
using scriv::testing::read_file;
using scriv::testing::write_file;
using text::json;

std::string u8(std::u32string_view s) { return text::to_utf8(s); }

TEST(ExtractSentence, WidensASpanToItsSentence) {
  const std::u32string t = U"甲乙丙。丁戊己！\n  庚辛  ；";
  struct row {
    const char* name;
    std::size_t s, e;
    std::u32string want;
  } rows[] = {
      {"span inside a sentence", 1, 2, U"甲乙丙"},
      {"span over a boundary gives both sentences", 2, 5, U"甲乙丙。丁戊己"},
      {"insertion point inside", 5, 5, U"丁戊己"},
      {"point before a boundary", 3, 3, U"甲乙丙"},
      {"point after a boundary", 4, 4, U"丁戊己"},
      {"boundaries on both sides", 8, 8, U""},
      {"white space is stripped", 10, 11, U"庚辛"},
      {"positions past the end are clamped", 40, 50, U""},
  };
  for (const auto& r : rows) EXPECT_EQ(u8(_extract_sentence(t, r.s, r.e)), u8(r.want)) << r.name;
  EXPECT_EQ(_extract_sentence(U"  。", 0, 1), U"");
}

TEST(ClassifyHardError, table) {
  const std::u32string pad(61, U'文');
  struct row {
    const char* name;
    std::u32string old, now;
    std::u32string_view want;  // empty: no hard error
  } rows[] = {
      {"empty", U"", U"县里", U""},
      {"equal", U"全县有人", U"全县有人", U""},
      {"decimal lost", U"全县有十八万人", U"全县有1.8万人", ERR_NUMBER},
      {"digit changed", U"收入3万", U"收入4万", ERR_NUMBER},
      {"numeral dropped", U"他有三个儿子和三个女儿", U"他有三个儿子和女儿", ERR_NUMBER},
      {"numerals reordered", U"比分三比二", U"比分二比三", ERR_NUMBER},
      {"place character changed", U"收入3万", U"收入3亿", ERR_NUMBER},
      {"place run repeated no more", U"收入3万，支出3万", U"收入3万", ERR_NUMBER},
      // Digit numbers compare as sets: moved or repeated, they are the same.
      {"digits reordered", U"分别增长3%和5%", U"分别增长5%和3%", U""},
      {"digit repeated", U"3月和3月", U"3月", U""},
      {"range made a single number", U"来了三四万人", U"来了四万人", ERR_NUMBER},
      {"number and negation: number wins", U"他不在3楼", U"他在5楼", ERR_NUMBER},
      {"negation removed", U"他没有参加会议", U"他参加了会议", ERR_NEGATION},
      {"negation added", U"这件事可以做", U"这件事不可以做", ERR_NEGATION},
      {"only negation inside a word", U"这非常好", U"这很好", ERR_NEGATION},
      {"one of two negations kept", U"他不是没来过", U"他不是来过", U""},
      {"official title changed", U"闽浙总督到任", U"浙江巡抚到任", ERR_PROPER_NAME},
      {"place character removed", U"他去了县城", U"他进了城", ERR_PROPER_NAME},
      {"long sentence is no name", pad + U"县", pad + U"城", U""},
      {"plain rewording", U"天气很好", U"天气真好", U""},
      // A change of form only is no error.
      {"Chinese to digits", U"全县有十八万人", U"全县有18万人", U""},
      {"digits to Chinese", U"全县有18万人", U"全县有十八万人", U""},
      {"trailing zero", U"增长1.0倍", U"增长1倍", U""},
      {"full-width digit", U"第１名", U"第1名", U""},
      {"taels after a place", U"白银1.5万两", U"白银一万五千两", U""},
      {"full reading", U"共十八人", U"共一十八人", U""},
      {"a year in Chinese digits", U"成立于二〇二四年", U"成立于2024年", U""},
      {"a year in Chinese digits changed", U"成立于二〇二四年", U"成立于2023年", ERR_NUMBER},
      {"form change with rewording, no name", U"有十八万人很高兴", U"有18万人挺高兴", U""},
      // Digit groups are one number: dropping or adding the commas is a
      // change of form; the value still counts.
      {"digit-group commas dropped", U"共有1,000人", U"共有1000人", U""},
      {"digit-group commas added", U"收入1234567元", U"收入1,234,567元", U""},
      {"grouped number to 万", U"共有10,000人", U"共有1万人", U""},
      {"grouped number changed", U"共有1,000人", U"共有1,500人", ERR_NUMBER},
      {"grouped number lost a group", U"共有1,000,000人", U"共有1,000人", ERR_NUMBER},
      {"a list is no digit group", U"选了1,2,3号", U"选了123号", ERR_NUMBER},
      {"form change with a name change", U"闽浙总督有十八万两", U"浙江巡抚有18万两",
       ERR_PROPER_NAME},
  };
  for (const auto& r : rows) {
    auto got = classify_hard_error(r.old, r.now);
    EXPECT_EQ(got ? u8(*got) : std::string(), u8(r.want)) << r.name;
  }
}

class capture : public ReviewEnv {
 protected:
  fs::path db() const { return dir() / "yanlan_errors.json"; }
  json lessons() const { return _load_local()["lessons"]; }
  // Five waiting lessons, each a distinct number error.
  void five_lessons() {
    for (int i = 1; i <= 5; ++i)
      record_errors(U"原文", text::from_utf8("第" + std::to_string(i) + "号收入3万。"),
                    text::from_utf8("第" + std::to_string(i) + "号收入4万。"));
  }
  ~capture() override { wait_for_lesson_uploads(); }
};

TEST_F(capture, NoChangeOrNoHardErrorLeavesTheStoreAlone) {
  record_errors(U"原文", U"", U"他来了。");
  record_errors(U"原文", U"他来了。", U"他来了。");
  record_errors(U"原文", U"天气很好。大家高兴。", U"天气真好。大伙高兴。");
  EXPECT_FALSE(fs::exists(db()));
}

TEST_F(capture, RecordsTheLessonsOfTheExamples) {
  record_errors(U"全县人口众多。", U"全县有十八万人。大家都很高兴。",
                U"全县有1.8万人。大家都很高兴。");
  json l = lessons();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["type"], "数字错误");
  EXPECT_EQ(l[0]["error_sentence"], "全县有十八万人");
  EXPECT_EQ(l[0]["fixed_sentence"], "全县有1.8万人");
  EXPECT_EQ(l[0]["original"], "全县人口众多。");
  EXPECT_EQ(l[0]["count"], 1);
  EXPECT_EQ(l[0]["synced"], false);
  std::vector<std::string> keys;
  for (auto& [k, v] : l[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "error_sentence", "fixed_sentence", "original",
                                            "count", "synced", "ts"}));
  EXPECT_EQ(l[0]["ts"].get<std::string>().size(), 19u);

  // Two changes in one sentence: the second raises the count.
  record_errors(U"", U"他没有参加会议。", U"他参加了会议。");
  record_errors(U"", U"闽浙总督到任。", U"浙江巡抚到任。");
  l = lessons();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1]["type"], "语义反转");
  EXPECT_EQ(l[1]["count"], 2);
  EXPECT_EQ(l[1]["original"], "");
  EXPECT_EQ(l[2]["type"], "专名错误");
  EXPECT_EQ(l[2]["count"], 2);
  // A form change only is not learnt.
  record_errors(U"", U"全县有十八万人。", U"全县有18万人。");
  EXPECT_EQ(lessons().size(), 3u);
}

TEST_F(capture, KnownErrorRaisesItsCountAndKeepsTheRest) {
  const std::u32string long_err = std::u32string(130, U'长') + U"3万";
  record_errors(U"源", long_err + U"。", std::u32string(130, U'长') + U"4万。");
  json l = lessons();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(text::from_utf8(l[0]["error_sentence"].get<std::string>()).size(), 120u);
  // Marked as received: a later count must not send it again.
  with_local_store([](json& db) {
    db["lessons"][0]["synced"] = true;
    db["lessons"][0]["mine"] = "kept";
    return true;
  });
  // Same first 80 characters, another number: counted, not added.
  record_errors(U"源", std::u32string(100, U'长') + U"5万。", std::u32string(100, U'长') + U"6万。");
  l = lessons();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["count"], 2);
  EXPECT_EQ(l[0]["synced"], true);
  EXPECT_EQ(l[0]["mine"], "kept");
}

TEST_F(capture, StoreOfAnotherShapeIsSetAsideAndCaptureGoesOn) {
  for (const std::string& bad : {std::string("[1, 2]"), std::string(R"({"lessons": 3})")}) {
    for (auto& e : fs::directory_iterator(dir())) fs::remove(e.path());
    write_file(db(), bad);
    record_errors(U"", U"收入3万。", U"收入4万。");
    ASSERT_EQ(lessons().size(), 1u) << bad;
    int aside = 0;
    for (auto& e : fs::directory_iterator(dir()))
      if (e.path().filename().string().starts_with("yanlan_errors.json.broken-")) {
        ++aside;
        EXPECT_EQ(read_file(e.path()), bad);
      }
    EXPECT_EQ(aside, 1) << bad;
  }
  // Entries that are not objects are skipped and kept.
  write_file(db(), R"({"lessons": [7, {"error_sentence": "收入5万"}], "synced_count": 0})");
  record_errors(U"", U"收入5万。", U"收入6万。");
  json l = lessons();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], 7);
  EXPECT_EQ(l[1]["count"], 2);
}

// A lesson store that cannot be saved: the file stays as it was, the lessons
// wait in memory for the next save, and the failure is logged.
TEST_F(capture, AFailedSaveIsLoggedAndItsLessonsWaitForTheNextSave) {
  record_errors(U"", U"收入3万。", U"收入4万。");
  const std::string before = read_file(db());
  // The disk is full: no write may make a file larger than the store is now.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit full = old;
  full.rlim_cur = before.size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  ::testing::internal::CaptureStdout();
  record_errors(U"原文甲", U"支出5万。", U"支出6万。");
  record_errors(U"原文乙", U"他没有来。", U"他来了。");
  record_errors(U"", U"收入3万。", U"收入4万。");  // a known one: its count waits too
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(read_file(db()), before);
  EXPECT_EQ(log.rfind("[review] 保存纠错记录失败: ", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one line, not one per paragraph: " << log;
  // No temporary file is left behind either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);

  // The next save that works writes them all, in the order they were seen.
  ::testing::internal::CaptureStdout();
  record_errors(U"", U"有7人。", U"有8人。");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const json l = lessons();
  ASSERT_EQ(l.size(), 4u) << l;
  EXPECT_EQ(l[0]["count"], 2);
  EXPECT_EQ(l[1]["error_sentence"], "支出5万");
  EXPECT_EQ(l[1]["original"], "原文甲");
  EXPECT_EQ(l[2]["type"], "语义反转");
  EXPECT_EQ(l[3]["error_sentence"], "有7人");
}

// Something other than a regular file in the store's place: capture neither
// waits for it nor reads it; it is kept under another name, like a damaged
// store, and learning goes on in a new one.
TEST_F(capture, AStoreThatIsNoRegularFileIsSetAsideUnread) {
  struct row {
    const char* name;
    std::function<void()> make;
    fs::file_type type;
    const char* reason;
  } rows[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(db().c_str(), 0600), 0); }, fs::file_type::fifo, "not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", db()); }, fs::file_type::symlink,
       "a symbolic link"},
      {"directory", [&] { fs::create_directory(db()); }, fs::file_type::directory, "not a regular file"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (auto& e : fs::directory_iterator(dir())) fs::remove_all(e.path());
    r.make();
    EXPECT_EQ(lessons(), json::array());
    ::testing::internal::CaptureStdout();
    record_errors(U"", U"收入3万。", U"收入4万。");
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(fs::symlink_status(db()).type(), fs::file_type::regular);
    EXPECT_EQ(lessons().size(), 1u);
    fs::path aside;
    for (auto& e : fs::directory_iterator(dir()))
      if (e.path().filename().string().starts_with("yanlan_errors.json.broken-")) aside = e.path();
    EXPECT_EQ(fs::symlink_status(aside).type(), r.type);
    EXPECT_EQ(log, "[review] 无法读取 " + db().string() + ": " + r.reason + "，已改名为 " + aside.string() + " 保留\n");
  }
  // The rules cache in the same state is no cache, and no wait either.
  ASSERT_EQ(::mkfifo((dir() / "yanlan_rules_cache.json").c_str(), 0600), 0);
  EXPECT_EQ(rules_prompt_snippet(), U"");
}

TEST_F(capture, AStoreOverTheBoundIsSetAsideWithALogLine) {
  // Larger than any store our saves write: made by hand or by something else.
  write_file(db(), "{\"lessons\": [], \"pad\": \"" + std::string(LESSON_STORE_MAX_BYTES, 'x') + "\"}");
  EXPECT_EQ(lessons(), json::array());
  ::testing::internal::CaptureStdout();
  record_errors(U"", U"收入3万。", U"收入4万。");
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lessons().size(), 1u);
  EXPECT_NE(log.find("[review] " + db().string() + " 超过 16 MiB，已改名为 " + db().string() + ".broken-"),
            std::string::npos)
      << log;
}

// A valid store of `target` bytes: lessons of the three types (each type's
// counts summing to 3 or more, so each gives a local rule), the first
// `synced` of them already received, and a top-level pad member that makes
// up the exact size.
std::string store_of_size(std::size_t target, std::size_t synced, std::size_t* count = nullptr) {
  const char* types[] = {"数字错误", "语义反转", "专名错误"};
  auto make = [&](std::size_t i) {
    char id[16];
    std::snprintf(id, sizeof id, "%07zu", i);
    return json{{"type", types[i % 3]},
                {"error_sentence", std::string("第") + id + "条：这一句的数字在审校时被改正过，需要记住它的正确写法"},
                {"fixed_sentence", std::string("第") + id + "条：这一句的数字已经改正，这是审校给出的正确写法"},
                {"original", "原文的段落开头，记录下来以便以后参考和对照。"},
                {"count", 1},
                {"synced", i < synced},
                {"ts", "2026-03-01 09:05:07"}};
  };
  json db = {{"lessons", json::array()}, {"synced_count", 0}, {"pad", ""}};
  const std::size_t per = text::write_json_file(make(synced)).size() + 4 * 9 + 2;  // a waiting one: "false"
  const std::size_t n = (target - 200) / per;
  for (std::size_t i = 0; i < n; ++i) db["lessons"].push_back(make(i));
  std::string text = text::write_json_file(db);
  EXPECT_LE(text.size(), target);
  db["pad"] = std::string(target - text.size(), 'p');
  text = text::write_json_file(db);
  EXPECT_EQ(text.size(), target);
  if (count) *count = n;
  return text;
}

// A store just under the old 4 MiB read bound, grown past it by our own
// saves: every lesson stays, nothing is set aside, the local rules stay.
TEST_F(capture, OwnSavesGrowTheStorePastFourMiBAndItReadsBackWhole) {
  std::size_t n = 0;
  write_file(db(), store_of_size((4u << 20) - 600, 0, &n));
  ASSERT_EQ(_local_rules().size(), 3u);
  ::testing::internal::CaptureStdout();
  // Two saves: the first grows the store past 4 MiB, the second must read it.
  record_errors(U"原文", U"第1号仓库存粮3万斤。第2号仓库存粮3万斤。第3号仓库存粮3万斤。第4号仓库存粮3万斤。",
                U"第1号仓库存粮4万斤。第2号仓库存粮4万斤。第3号仓库存粮4万斤。第4号仓库存粮4万斤。");
  ASSERT_GT(fs::file_size(db()), 4u << 20);
  record_errors(U"原文", U"第5号仓库存粮3万斤。第6号仓库存粮3万斤。第7号仓库存粮3万斤。",
                U"第5号仓库存粮4万斤。第6号仓库存粮4万斤。第7号仓库存粮4万斤。");
  wait_for_lesson_uploads();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_GT(fs::file_size(db()), 4u << 20);
  const json l = lessons();
  ASSERT_EQ(l.size(), n + 7);
  EXPECT_EQ(l[n + 6]["error_sentence"], "第7号仓库存粮3万斤");
  EXPECT_EQ(_local_rules().size(), 3u);
  for (auto& e : fs::directory_iterator(dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("yanlan_errors.json.")) << e.path();
}

// At the store's own bound a save keeps the newest lessons: the oldest ones
// the server already has go first, every waiting one stays, one line says
// how many went, and the file still reads back whole.
TEST_F(capture, ASaveAtTheBoundDropsTheOldestReceivedLessonsFirst) {
  std::size_t n = 0;
  const std::size_t synced = 3000;
  write_file(db(), store_of_size(LESSON_STORE_MAX_BYTES - 300, synced, &n));
  const json before = lessons();
  ASSERT_EQ(before.size(), n);
  ::testing::internal::CaptureStdout();
  record_errors(U"原文", U"第1号仓库存粮3万斤。第2号仓库存粮3万斤。第3号仓库存粮3万斤。",
                U"第1号仓库存粮4万斤。第2号仓库存粮4万斤。第3号仓库存粮4万斤。");
  wait_for_lesson_uploads();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_LE(fs::file_size(db()), LESSON_STORE_MAX_BYTES);
  const json l = lessons();
  ASSERT_GT(l.size(), n - 10);
  const std::size_t dropped = n + 3 - l.size();
  ASSERT_GT(dropped, 0u);
  EXPECT_EQ(l[0], before[dropped]);  // the oldest ones went, in order
  std::size_t waiting = 0;
  for (const auto& x : l) waiting += !x.value("synced", false);
  EXPECT_EQ(waiting, n - synced + 3);
  EXPECT_EQ(l[l.size() - 1]["error_sentence"], "第3号仓库存粮3万斤");
  EXPECT_NE(log.find("[review] 纠错记录将超过 16 MiB，已删去最早的 "), std::string::npos) << log;
  EXPECT_NE(log.find("（其中未上传 0 条）"), std::string::npos) << log;
  for (auto& e : fs::directory_iterator(dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("yanlan_errors.json.")) << e.path();
}

class upload : public capture {
 protected:
  json sent_lessons(const standin& s, std::size_t i = 0) {
    auto reqs = s.requests_to("/api/yanlan_sync");
    if (reqs.size() <= i) return json();
    return (*text::parse_json(reqs[i]["body"].get<std::string>()))["lessons"];
  }
  std::size_t waiting() {
    std::size_t n = 0;
    for (auto& l : lessons()) n += !l.value("synced", false);
    return n;
  }
};

TEST_F(upload, FifthLessonUploadsOnceInTheBackground) {
  standin maker({"/api/yanlan_sync hang 2 accept", "/api/yanlan_rules rules [\"规则甲\"]"});
  set_env("YANLAN_SERVER_URL", maker.url(""));
  for (int i = 1; i <= 4; ++i) record_errors(U"原文", text::from_utf8("第" + std::to_string(i) + "号收入3万。"),
                                             text::from_utf8("第" + std::to_string(i) + "号收入4万。"));
  wait_for_lesson_uploads();
  EXPECT_TRUE(maker.requests().empty());
  record_errors(U"原文", U"第5号收入3万。", U"第5号收入4万。");
  // Capture did not wait for the upload, which is still on its way...
  EXPECT_EQ(waiting(), 5u);
  // ...and a lesson captured while the request is out is not lost when the
  // sent ones are marked.
  for (int i = 0; i < 300 && maker.requests_to("/api/yanlan_sync").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  record_errors(U"原文", U"第6号收入3万。", U"第6号收入4万。");
  wait_for_lesson_uploads();

  auto reqs = maker.requests_to("/api/yanlan_sync");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
  const std::string raw = reqs[0]["body"];
  for (unsigned char c : raw) ASSERT_LT(c, 0x80u) << "body must be pure ASCII";
  EXPECT_NE(raw.find("\\u6570\\u5b57\\u9519\\u8bef"), std::string::npos) << raw;  // 数字错误
  EXPECT_TRUE(raw.starts_with("{\"client_id\": \"")) << raw;
  json body = *text::parse_json(raw);
  ASSERT_EQ(body["lessons"].size(), 5u);
  EXPECT_EQ(body["lessons"][0], (json{{"type", "数字错误"},
                                      {"error_sentence", "第1号收入3万"},
                                      {"fixed_sentence", "第1号收入4万"},
                                      {"original", "原文"},
                                      {"count", 1}}));
  json l = lessons();
  ASSERT_EQ(l.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(l[i]["synced"], true) << i;
  EXPECT_EQ(l[5]["synced"], false);
  // The accepted upload refreshes the rules in the background.
  for (int i = 0; i < 300 && maker.requests_to("/api/yanlan_rules").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(maker.requests_to("/api/yanlan_rules").size(), 1u);
}

TEST_F(upload, RefusedUploadKeepsEverythingAndTheNextCaptureRetries) {
  struct row {
    const char* name;
    std::string line;
  } rows[] = {
      {"status in another case", R"(/api/yanlan_sync raw "{\"status\": \"OK\"}")"},
      {"no status", R"(/api/yanlan_sync raw "{\"saved\": 5}")"},
      {"an array", R"(/api/yanlan_sync raw "[\"ok\"]")"},
      {"error status", "/api/yanlan_sync status 500"},
  };
  for (const auto& r : rows) {
    fs::remove(db());
    standin maker({r.line});
    set_env("YANLAN_SERVER_URL", maker.url(""));
    five_lessons();
    wait_for_lesson_uploads();
    EXPECT_EQ(sync_to_cloud(), 0) << r.name;
    EXPECT_EQ(waiting(), 5u) << r.name;
    record_errors(U"", U"第9号收入3万。", U"第9号收入4万。");
    wait_for_lesson_uploads();
    EXPECT_EQ(maker.requests_to("/api/yanlan_sync").size(), 3u) << r.name;
    EXPECT_EQ(sent_lessons(maker, 2).size(), 6u) << r.name;
    EXPECT_TRUE(maker.requests_to("/api/yanlan_rules").empty()) << r.name;
  }
}

TEST_F(upload, RecordWithoutTypeStaysWaitingAndBlocksNothing) {
  standin maker({"/api/yanlan_sync accept"});
  set_env("YANLAN_SERVER_URL", maker.url(""));
  json store = {{"lessons", json::array({json{{"error_sentence", "无类型"}, {"synced", false}}})},
                {"synced_count", 0}};
  for (int i = 1; i <= 3; ++i)
    store["lessons"].push_back({{"type", "数字错误"},
                                {"error_sentence", "旧句" + std::to_string(i)},
                                {"synced", false}});
  _save_local(store);
  record_errors(U"", U"收入3万。", U"收入4万。");  // the fifth waiting record
  wait_for_lesson_uploads();
  json sent = sent_lessons(maker);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], (json{{"type", "数字错误"},
                           {"error_sentence", "旧句1"},
                           {"fixed_sentence", ""},
                           {"original", ""},
                           {"count", 1}}));
  json l = lessons();
  EXPECT_EQ(l[0]["synced"], false);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(l[i]["synced"], true) << i;
  // Only the typeless record waits: nothing is sent.
  EXPECT_EQ(sync_to_cloud(), 0);
  EXPECT_EQ(maker.requests_to("/api/yanlan_sync").size(), 1u);
}

TEST_F(upload, WithoutAServerAddressNothingTravels) {
  five_lessons();
  wait_for_lesson_uploads();
  EXPECT_EQ(sync_to_cloud(), 0);
  EXPECT_EQ(waiting(), 5u);
}

}  // namespace
}  // namespace scriv::review::testing
