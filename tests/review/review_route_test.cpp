// The review route against the chat-completions stand-in: request reading,
// the paragraph-wise and whole-text paths, the logged key, and where the
// stored key may go.
#include "review/review_route.h"

#include <gmock/gmock.h>

#include "facts/facts.h"
#include "facts/steps.h"
#include "review/claude_config.h"
#include "review_fixture.h"
#include "text/matcher.h"
#include "text/utf8.h"

namespace scriv::review::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using text::json;

class ReviewRoute : public ReviewEnv {
 protected:
  // The reply body as JSON; the log lines land in `log`.
  json post(const std::string& body, const std::string& type = "application/json") {
    text::route_request req;
    req.method = "POST";
    req.path = "/api/review";
    req.body = body;
    req.content_type = type;
    ::testing::internal::CaptureStdout();
    text::route_reply reply = api_review(req);
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "application/json");
    return text::parse_json(reply.body).value_or(json());
  }
  json post(const json& body) { return post(text::write_request_body(body)); }
  std::string log;
};

TEST_F(ReviewRoute, MissingOrUnusableFieldsAreRefused) {
  const json missing = {{"error", "缺少内容"}, {"success", false}};  // replies sort their keys
  struct row {
    const char* name;
    std::string body, type;
  } rows[] = {
      {"no deai", R"({"content": "原文。"})", "application/json"},
      {"blank content", R"({"content": "  \n ", "deai": "改文。"})", "application/json"},
      {"deai false", R"({"content": "原文。", "deai": false})", "application/json"},
      {"not JSON", "content=原文", "application/json"},
      {"not an object", R"(["原文。", "改文。"])", "application/json"},
      {"not declared JSON", R"({"content": "原文。", "deai": "改文。"})", "text/plain"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(post(r.body, r.type), missing) << r.name;
    EXPECT_EQ(log, "") << r.name;
  }
  json reply = post(json{{"content", "原文。"}, {"deai", json::array({"改文"})}});
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["error"], "deai 不是文本 (array)");
  reply = post(json{{"content", "原文。"}, {"deai", "改文。"}, {"claude_key", 12345}});
  EXPECT_EQ(reply["error"], "claude_key 不是文本 (number)") << "the key's value is never shown";
}

TEST_F(ReviewRoute, ParagraphWiseReviewKeepsAParagraphWhoseReviewFailed) {
  standin chat({R"(/v1/chat/completions when "第二" status 500)",
                R"(/v1/chat/completions when "第一" text "改过的第一段，讲的是清晨的湖面。")",
                R"(/v1/chat/completions when "第三" text "改过的第三段，写傍晚归来的渔船。")"});
  store_review(chat);
  // Single line breaks in the request separate paragraphs too.
  json reply = post(json{{"content", "原文第一段写早上。\n原文第二段写中午。\n原文第三段写晚上。"},
                         {"deai", "第一段改写稿。\n第二段改写稿。\n第三段改写稿。"},
                         {"claude_key", "sk-request-key-0001"}});
  ASSERT_EQ(reply["success"], true) << reply;
  const std::string result = reply["result"];
  auto paras = [&] {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t next; (next = result.find("\n\n", at)) != std::string::npos; at = next + 2)
      out.push_back(result.substr(at, next - at));
    out.push_back(result.substr(at));
    return out;
  }();
  ASSERT_EQ(paras.size(), 3u) << result;
  EXPECT_THAT(paras[0], HasSubstr("清晨的湖面"));
  EXPECT_EQ(paras[1], "第二段改写稿。");
  EXPECT_THAT(paras[2], HasSubstr("归来的渔船"));
  EXPECT_THAT(log, HasSubstr("[review] 收到 claude_key: sk-req... len= 19\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("sk-request")));
  // One request per paragraph (the failing one is retried), each with the
  // request's own key.
  auto reqs = chat.requests();
  ASSERT_GE(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_EQ(r["headers"]["Authorization"], "Bearer sk-request-key-0001");
}

TEST_F(ReviewRoute, DifferentParagraphCountsReviewTheWholeTextOnce) {
  standin chat({R"(/v1/chat/completions text "整篇审过：早上湖面很静。\n\n晚上渔船回港。")"});
  store_review(chat);
  json reply = post(json{{"content", "早上的湖面十分平静。\n中午有风。\n晚上渔船陆续回来了。"},
                         {"deai", "早上湖面很安静。\n\n晚上渔船回港。"}});
  ASSERT_EQ(reply["success"], true) << reply;
  EXPECT_THAT(reply["result"].get<std::string>(), HasSubstr("整篇审过"));
  auto reqs = chat.requests();
  ASSERT_EQ(reqs.size(), 1u);
  json body = *text::parse_json(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(body["messages"][1]["content"],
            "【原文】\n早上的湖面十分平静。\n中午有风。\n晚上渔船陆续回来了。\n\n【降味后】\n"
            "早上湖面很安静。\n\n晚上渔船回港。");
  EXPECT_THAT(log, HasSubstr("[review] 收到 claude_key: (空) len= 0\n"));
  // The route learns nothing.
  EXPECT_FALSE(std::filesystem::exists(dir() / "yanlan_errors.json"));
}

TEST_F(ReviewRoute, TheKeyLineIsEscapedForTheLog) {
  struct row {
    std::string key, shown;
  } rows[] = {
      {"ab\u2028cdefg", "ab\\u2028cde..."},
      {"ab\u0085cdefg", ""},  // C1 NEL: refused like CR and LF
  };
  standin chat({"/v1/chat/completions ok"});
  ASSERT_TRUE(update_claude_cfg([&](json& c) { c["claude_url"] = chat.url("/v1/chat/completions"); }).ok());
  for (const auto& r : rows) {
    json reply = post(json{{"content", "原文一段。"}, {"deai", "改文一段。"}, {"claude_key", r.key}});
    if (r.shown.empty()) {
      EXPECT_EQ(reply, (json{{"error", KEY_CONTROL_CHAR_ERROR}, {"success", false}}));
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_EQ(reply["success"], true) << reply;
    const std::string line = log.substr(0, log.find('\n'));
    EXPECT_EQ(line, "[review] 收到 claude_key: " + r.shown + " len= " +
                        std::to_string(text::from_utf8(r.key).size()));
  }
}

// A key holding CR LF used to put headers and a smuggled request line into
// the outgoing review request; such a key is refused with a clear error and
// nothing reaches the endpoint, nor a log line.
TEST_F(ReviewRoute, AKeyWithControlCharactersIsRefusedAndNeverSent) {
  standin chat({"/v1/chat/completions ok"});
  for (const std::string& key : std::vector<std::string>{"sk-a\r\nX-Injected: 1", "sk-a\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
        "x\n[OK] 伪造的第二行", "\x1b[31mred-key", std::string("sk\0b", 4)}) {
    json reply = post(json{{"content", "原文一段。"},
                           {"deai", "改文一段。"},
                           {"claude_key", key},
                           {"claude_url", chat.url("/v1/chat/completions")}});
    EXPECT_EQ(reply, (json{{"error", KEY_CONTROL_CHAR_ERROR}, {"success", false}}));
    EXPECT_EQ(log, "");
  }
  EXPECT_TRUE(chat.requests().empty());
}

// A reviewer that returns the de-AI text as it is shows what the route's
// own steps do.
TEST_F(ReviewRoute, SingleLineBreaksStayOnTheWholeTextPath) {
  standin chat({"/v1/chat/completions ok"});
  store_review(chat);
  json reply = post(json{{"content", "甲段原文。\n乙段原文。\n丙段原文。"},
                         {"deai", "甲段改写后的内容。\n乙段改写后的内容。"}});
  ASSERT_EQ(reply["success"], true) << reply;
  EXPECT_EQ(reply["result"], "甲段改写后的内容。\n乙段改写后的内容。");
}

TEST_F(ReviewRoute, ParagraphCleanUpAndClosingRegenerationNeedTheSourceCount) {
  const std::string p1 = "今天的会议讨论了几件事情，大家都发表了自己的看法。";
  const std::string p2 = "会议决定下个月再开一次，继续讨论剩下的那些问题，请各位提前准备材料。";
  const std::string p3 = "最后大家一起合影留念，会议圆满结束了。";
  const std::string d1 = "说白了，今天开会聊了几件事，每个人都讲了想法。真的吗？。";
  const std::string d3 = "散会前众人合了张影，气氛不错。";
  // The reviewer corrects one word in the first two paragraphs and leaves
  // the third as it was.
  standin chat({R"(/v1/chat/completions when "聊了" replace "聊了" "谈了")",
                R"(/v1/chat/completions when "下个月" replace "下个月" "下月")", "/v1/chat/completions ok"});
  store_review(chat);
  json reply = post(json{{"content", p1 + "\n" + p2 + "\n" + p3}, {"deai", d1 + "\n" + p2 + "\n" + d3}});
  ASSERT_EQ(reply["success"], true) << reply;
  std::vector<std::string> got;
  {
    const std::string r = reply["result"];
    std::size_t at = 0;
    for (std::size_t next; (next = r.find("\n\n", at)) != std::string::npos; at = next + 2)
      got.push_back(r.substr(at, next - at));
    got.push_back(r.substr(at));
  }
  ASSERT_EQ(got.size(), 3u) << reply;
  // Step by step on each corrected paragraph: the opener the source lacks
  // goes, "？。" folds; the paragraph that copies its source is rewritten; the
  // one the reviewer left stays as it was.
  EXPECT_EQ(got[0], "今天开会谈了几件事，每个人都讲了想法。真的吗？");
  EXPECT_NE(got[1], p2);
  EXPECT_LT(text::similarity(text::from_utf8(p2), text::from_utf8(got[1])),
            text::similarity(text::from_utf8(p2), text::from_utf8(p2)));
  EXPECT_EQ(got[2], d3);

  // Another paragraph count: neither step runs.
  reply = post(json{{"content", p1 + "\n" + p2 + "\n" + p3}, {"deai", d1 + "\n" + p2}});
  ASSERT_EQ(reply["success"], true) << reply;
  EXPECT_EQ(reply["result"], "说白了，今天开会谈了几件事，每个人都讲了想法。真的吗？。\n\n" + p2);
}

// How often each path reads a source into a guard, however many steps judge
// its paragraphs: the whole source once (the whole review's answer, the
// numerals), and once each source paragraph that a corrected paragraph pairs
// with, a paragraph the article repeats included; an article of one
// paragraph is that paragraph. A review that reaches no reviewer reads none.
TEST_F(ReviewRoute, EachPathReadsEachSourceOnce) {
  const std::string lake = "清晨的湖面上起了一层薄雾，几只水鸟贴着水面飞过。";
  const std::string boats = "傍晚时分渔船陆续靠岸，码头上渐渐热闹起来。";
  const std::string lake_deai = "天刚亮，湖上蒙着薄薄的雾气，有水鸟掠过水面。";
  const std::string boats_deai = "太阳落山前后，打鱼的船一条接一条回来，岸边人声多了。";
  const std::string market = "集市上摆满了刚打上来的鲜鱼。";
  const std::string market_deai = "市集里到处是新鲜上岸的鱼。";
  const std::string fixes = R"(replace "湖上" "湖面上" "一条接一条" "一条条" "到处是" "摆满了")";
  struct row {
    const char* name;
    std::string script, content, deai;
    bool reviewed;
    std::uint64_t readings;
  } rows[] = {
      {"paragraph by paragraph, two of three corrected", fixes, lake + "\n" + market + "\n" + boats,
       lake_deai + "\n" + market + "\n" + boats_deai, true, 3},
      {"paragraph by paragraph, nothing corrected", "ok", lake + "\n" + boats, lake_deai + "\n" + boats_deai,
       true, 1},
      {"an article of one paragraph, corrected", fixes, lake, lake_deai, true, 1},
      {"a paragraph the source repeats, corrected twice", fixes, lake + "\n" + lake,
       lake_deai + "\n" + lake_deai, true, 2},
      {"no reviewer reached", "refusal", lake + "\n" + boats, lake_deai + "\n" + boats_deai, false, 0},
      {"the whole text, another paragraph count", fixes, lake + "\n" + market + "\n" + boats,
       lake_deai + "\n" + boats_deai, true, 1},
      {"the whole text, an answer that pairs with the source",
       "text " + json(lake_deai + "\n\n" + boats_deai).dump(), lake + "\n" + boats,
       lake_deai + "\n" + market_deai + "\n" + boats_deai, true, 3},
  };
  (void)facts::no_guard();  // read once per process: before the count
  for (const row& r : rows) {
    standin chat({"/v1/chat/completions " + r.script});
    store_review(chat);
    const std::uint64_t before = facts::guard_readings();
    const json reply = post(json{{"content", r.content}, {"deai", r.deai}});
    EXPECT_EQ(facts::guard_readings() - before, r.readings) << r.name;
    EXPECT_EQ(reply["success"], r.reviewed) << r.name << reply;
    if (r.reviewed) {
      EXPECT_EQ(reply["changed"], r.script != "ok") << r.name << reply;  // "ok" gives the text back
    }
  }
}

TEST_F(ReviewRoute, StoredKeyNeverGoesToAnEndpointTheRequestNames) {
  standin stored({"/v1/chat/completions text \"不该用到。\""});
  standin foreign({"/v1/chat/completions text \"外来的审校。\""});
  store_review(stored);
  json reply = post(json{{"content", "原文一段，讲的是湖。"},
                         {"deai", "改写一段，讲湖。"},
                         {"claude_url", foreign.url("/v1/chat/completions")}});
  EXPECT_EQ(reply["success"], false) << reply;
  EXPECT_TRUE(foreign.requests().empty()) << "no key of its own: the foreign endpoint gets nothing";
  EXPECT_TRUE(stored.requests().empty());
  // With a key of its own the request may name its endpoint.
  reply = post(json{{"content", "原文一段，讲的是湖。"},
                    {"deai", "改写一段，讲湖。"},
                    {"claude_key", "sk-own-key"},
                    {"claude_url", foreign.url("/v1/chat/completions")}});
  auto reqs = foreign.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["Authorization"], "Bearer sk-own-key");
}

// A review that reached no reviewer is no review: the reply says why and
// carries no text, so nothing changed locally (开始→着手, 40→四十, a filler
// opener) is passed off as reviewed.
TEST_F(ReviewRoute, NoReviewerReachedIsAFailureWithItsReason) {
  const std::string content = "今天开始施工。\n工期40天。";
  const std::string deai = "今天开始动工。\n工期是40天。";
  struct row {
    const char* name;
    std::vector<std::string> script;  // empty: no stand-in at all
    bool with_key;
    const char* reason;
  };
  const row rows[] = {
      {"no key anywhere", {}, false, "没有配置审校密钥"},
      {"endpoint refuses connections", {}, true, "审校接口出错"},
      {"endpoint answers 500", {"/v1/chat/completions status 500"}, true, "HTTP 500"},
      {"answer is a request for the article", {"/v1/chat/completions refusal"}, true, "说明文字"},
  };
  for (const auto& r : rows) {
    std::optional<standin> chat;
    if (!r.script.empty()) chat.emplace(r.script);
    json body = {{"content", content}, {"deai", deai}};
    if (r.with_key) {
      body["claude_key"] = "sk-own-key-123";
      // Port 9 on loopback: nothing listens there.
      body["claude_url"] = chat ? chat->url("/v1/chat/completions") : "http://127.0.0.1:9/v1/chat/completions";
    }
    json reply = post(body);
    EXPECT_EQ(reply["success"], false) << r.name << reply;
    EXPECT_FALSE(reply.contains("result")) << r.name;
    ASSERT_TRUE(reply["error"].is_string()) << r.name << reply;
    EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr(r.reason)) << r.name;
    EXPECT_THAT(reply["error"].get<std::string>(), Not(HasSubstr("sk-own"))) << r.name;
  }
  // One paragraph reviewed is a review: the other keeps its de-AI text.
  standin half({R"(/v1/chat/completions when "动工" ok)", "/v1/chat/completions status 500"});
  json reply = post(json{{"content", content},
                         {"deai", deai},
                         {"claude_key", "sk-own-key-123"},
                         {"claude_url", half.url("/v1/chat/completions")}});
  ASSERT_EQ(reply["success"], true) << reply;
  // The answer gave the paragraph back as sent: the text stays as it was
  // but for its numerals, which the whole text gets, reviewed or not.
  EXPECT_EQ(reply["result"], "今天开始动工。\n工期是四十天。");
  EXPECT_EQ(reply["changed"], true);
  EXPECT_EQ(reply["failed"], 1);
  // The reply says which paragraph the answer stands behind, and why the
  // other has none.
  EXPECT_EQ(reply["reviewed_paragraphs"], json::array({0})) << reply;
  EXPECT_THAT(reply["review_error"].get<std::string>(), HasSubstr("HTTP 500"));
  // A key saved without any address: the reason is the missing address,
  // never an empty one after a colon.
  reply = post(json{{"content", content}, {"deai", deai}, {"claude_key", "sk-own-key-123"}});
  EXPECT_EQ(reply["success"], false) << reply;
  EXPECT_EQ(reply["error"], "没有配置审校地址") << reply;
}

}  // namespace
}  // namespace scriv::review::testing
