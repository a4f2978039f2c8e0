// Avoidance rules: cache freshness, the download and its cache, the local
// aggregation and the rules block.
#include <filesystem>

#include "review/store_file.h"
#include "review/yanlan_brain_local.h"
#include "review_fixture.h"
#include "text/numtext.h"
#include "text/utf8.h"

namespace scriv::review::testing {
namespace {

namespace fs = std::filesystem;
using scriv::testing::read_file;
using scriv::testing::write_file;
using text::json;

const std::u32string HEADER =
    U"【云端审核教训·请重点规避以下高频错误（来自所有用户的审核经验）】\n";

class rules : public ReviewEnv {
 protected:
  fs::path cache() const { return dir() / "yanlan_rules_cache.json"; }
  void write_cache(double age_s, const json& list) {
    write_file(cache(), text::write_event_payload(json{
                            {"ts", unix_now() - age_s}, {"rules", list}, {"from_cloud", true}}));
  }
  void write_store(const json& lessons) {
    _save_local(json{{"lessons", lessons}, {"synced_count", 0}});
  }
  std::string rules_reply(int n) {
    json list = json::array();
    for (int i = 1; i <= n; ++i)
      list.push_back({{"rule", "规则" + std::to_string(i)}, {"hits", i}});
    return text::write_request_body(json{{"rules", list}});
  }
};

json lesson(const char* type, const std::string& err, const std::string& fix, json count = 1) {
  json l = {{"error_sentence", err}, {"fixed_sentence", fix}, {"count", count}};
  if (type) l["type"] = type;
  return l;
}

TEST(RulesCache, freshness) {
  const double now = 1'000'000;
  struct row {
    const char* name;
    json cache;
    bool fresh;
  } rows[] = {
      {"59.9 s old", {{"ts", now - 59.9}, {"rules", {"r"}}}, true},
      {"60 s old", {{"ts", now - 60}, {"rules", {"r"}}}, false},
      {"in the future", {{"ts", now + 500}, {"rules", {"r"}}}, true},
      {"no rules", {{"ts", now}, {"rules", json::array()}}, false},
      {"rules missing", {{"ts", now}}, false},
      {"ts missing", {{"rules", {"r"}}}, false},
      {"ts not a number", {{"ts", "now"}, {"rules", {"r"}}}, false},
      {"not an object", json::array({1}), false},
  };
  for (const auto& r : rows) EXPECT_EQ(rules_cache_fresh(r.cache, now), r.fresh) << r.name;
}

TEST_F(rules, NothingAnywhereGivesAnEmptyBlockAndWritesNothing) {
  EXPECT_EQ(rules_prompt_snippet(), U"");
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_FALSE(fs::exists(dir() / "yanlan_errors.json"));
}

TEST_F(rules, ServerRulesFillTheCacheWholeAndTheBlockListsEight) {
  standin server({"/api/yanlan_rules raw " + text::write_request_body(json(rules_reply(12)))});
  set_env("YANLAN_SERVER_URL", server.url(""));
  std::u32string block = rules_prompt_snippet();
  std::u32string expected = HEADER;
  for (int i = 1; i <= 8; ++i)
    expected += U"- 规则" + text::from_utf8(std::to_string(i)) + (i < 8 ? U"\n" : U"\n\n");
  EXPECT_EQ(block, expected);

  json c = *text::parse_json(read_file(cache()));
  EXPECT_EQ(c["rules"].size(), 12u);
  EXPECT_EQ(c["from_cloud"], true);
  EXPECT_NEAR(c["ts"].get<double>(), unix_now(), 5);
  // One line, ", " and ": " separators, Chinese as it is.
  const std::string raw = read_file(cache());
  EXPECT_TRUE(raw.starts_with("{\"ts\": ")) << raw;
  EXPECT_NE(raw.find("\"rules\": [\"规则1\", \"规则2\""), std::string::npos) << raw;
  EXPECT_EQ(raw.find('\n'), std::string::npos);

  // Fresh now: the next review takes the cache without a download.
  rules_prompt_snippet();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(rules, FreshCacheIsUsedAndAStaleOneDownloadsAgain) {
  standin server({R"(/api/yanlan_rules raw "{\"rules\": [{\"rule\": \"新规则\"}]}")"});
  set_env("YANLAN_SERVER_URL", server.url(""));
  write_cache(50, {"旧规则"});
  EXPECT_EQ(_fresh_rules(), std::vector<std::u32string>{U"旧规则"});
  EXPECT_EQ(server.requests().size(), 0u);
  write_cache(61, {"旧规则"});
  EXPECT_EQ(_fresh_rules(), std::vector<std::u32string>{U"新规则"});
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(rules, UnusableItemsAreSkippedAndOnlyShortTextsAreKept) {
  const std::string long_rule(600 * 3, 'x');
  json list = json::array({json{{"rule", "甲"}}, json{{"other", 1}}, json{{"rule", ""}},
                           json{{"rule", 7}}, json{{"rule", json{{"x", 1}}}},
                           json{{"rule", long_rule}}, json{{"rule", "乙"}}});
  standin server({"/api/yanlan_rules raw " +
                  text::write_request_body(json(text::write_request_body({{"rules", list}})))});
  set_env("YANLAN_SERVER_URL", server.url(""));
  EXPECT_EQ(_fetch_cloud_rules_now(), (std::vector<std::u32string>{U"甲", U"乙"}));
  EXPECT_EQ((*text::parse_json(read_file(cache())))["rules"], json::array({"甲", "乙"}));
}

TEST_F(rules, FailedDownloadsLeaveTheCacheAndFallBackToIt) {
  for (const std::string action : {"status 500", "raw \"not json\"", R"(raw "{\"rules\": 5}")",
                                   R"(raw "[1]")", R"(raw "{\"rules\": [\"bare text\"]}")"}) {
    standin server({"/api/yanlan_rules " + action});
    set_env("YANLAN_SERVER_URL", server.url(""));
    write_cache(3600, {"旧规则"});
    const std::string before = read_file(cache());
    EXPECT_FALSE(_fetch_cloud_rules_now().has_value()) << action;
    EXPECT_EQ(read_file(cache()), before) << action;
    EXPECT_EQ(_fresh_rules(), std::vector<std::u32string>{U"旧规则"}) << action;
  }
}

TEST_F(rules, EmptyServerListRewritesTheCacheAndLocalRulesApply) {
  standin server({R"(/api/yanlan_rules raw "{\"rules\": []}")"});
  set_env("YANLAN_SERVER_URL", server.url(""));
  write_cache(3600, {"旧规则"});
  write_store(json::array({lesson("数字错误", "错句", "对句", 3)}));
  EXPECT_EQ(_fresh_rules(),
            std::vector<std::u32string>{
                U"【数字错误·高频】\"错句\" 常被写错，应为 \"对句\"。审核时注意规避这类错误。"});
  EXPECT_EQ((*text::parse_json(read_file(cache())))["rules"], json::array());
  _fresh_rules();
  EXPECT_EQ(server.requests().size(), 2u);  // an empty list is never fresh
}

TEST_F(rules, LocalAggregation) {
  const std::string long40 =
      "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  struct row {
    const char* name;
    json lessons;
    std::vector<std::u32string> expected;
  } rows[] = {
      {"sum of two stays below three",
       {lesson("数字错误", "a", "b"), lesson("数字错误", "c", "d")},
       {}},
      {"largest count is chosen",
       {lesson("数字错误", "a", "b", 1), lesson("数字错误", "c", "d", 2)},
       {U"【数字错误·高频】\"c\" 常被写错，应为 \"d\"。审核时注意规避这类错误。"}},
      {"equal counts take the first stored",
       {lesson("专名错误", "first", "1", 2), lesson("专名错误", "second", "2", 2)},
       {U"【专名错误·高频】\"first\" 常被写错，应为 \"1\"。审核时注意规避这类错误。"}},
      {"no type is 其他 and sentences are cut to 40",
       json::array({lesson(nullptr, long40 + "多余", "x", 3)}),
       {U"【其他·高频】\"" + text::from_utf8(long40) +
        U"\" 常被写错，应为 \"x\"。审核时注意规避这类错误。"}},
      {"bad entries are skipped, a non-number count counts 1",
       {json("text"), lesson("语义反转", "a", "b", "many"), lesson("语义反转", "c", "d", 2)},
       {U"【语义反转·高频】\"c\" 常被写错，应为 \"d\"。审核时注意规避这类错误。"}},
  };
  for (const auto& r : rows) {
    write_store(r.lessons);
    EXPECT_EQ(_local_rules(), r.expected) << r.name;
  }

  json many = json::array();
  for (int t = 1; t <= 10; ++t)
    many.push_back(lesson(("类型" + std::to_string(t)).c_str(), "e", "f", 3));
  write_store(many);
  auto out = _local_rules();
  ASSERT_EQ(out.size(), 8u);
  EXPECT_TRUE(out.front().starts_with(U"【类型1·"));
  EXPECT_TRUE(out.back().starts_with(U"【类型8·"));
}

TEST_F(rules, BlockForTwoRules) {
  write_cache(1, {"R1", "R2"});
  EXPECT_EQ(rules_prompt_snippet(), HEADER + U"- R1\n- R2\n\n");
}

}  // namespace
}  // namespace scriv::review::testing
