// The review call against the chat-completions stand-in over loopback:
// request shape, endpoint order, retries, 429, answer filters and where the
// stored key may go. Also the thinking-line stripper.
#include "inference/yanlan_client.h"
#include "review/review_call.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <thread>
#include <chrono>
#include <atomic>

#include "review/claude_config.h"
#include "review/review_prompt.h"
#include "review_fixture.h"
#include "text/utf8.h"

namespace scriv::review::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using text::json;

// RequestHasTheExactShape compares the User-Agent header with this text as a whole, so a change to
// the header the client sends must be made here as well.
const std::string UA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36";

// Fixture for running single reviews against local servers. Each call to review() replaces `log`,
// so an assertion on it sees the lines of the latest review and none from earlier ones in the same
// test.
class ReviewCall : public ReviewEnv {
 protected:
  // Runs one review and returns its answer; the log lines land in `log`.
  std::optional<std::u32string> review(std::u32string_view orig, std::u32string_view deai,
                                       double timeout = 10,
                                       std::optional<std::u32string> key = std::nullopt,
                                       std::optional<std::u32string> url = std::nullopt) {
    ::testing::internal::CaptureStdout();
    // The call sits between the start and the end of the stdout capture. Googletest allows one
    // stdout capturer at a time, so an early return here would leave it open and make the next
    // CaptureStdout abort the test program.
    auto out = review_via_claude(orig, deai, timeout, key, url);
    log = ::testing::internal::GetCapturedStdout();
    return out;
  }
  // Server URLs are UTF-8 strings while the key and URL arguments of review() are UTF-32, hence
  // this conversion at the call sites.
  static std::u32string u(const std::string& s) { return text::from_utf8(s); }
  std::string log;
};

TEST_F(ReviewCall, RequestHasTheExactShape) {
  // The single rule served here must turn up as the bullet "- 规则甲" at the head of the system
  // message checked below.
  standin rules({R"(/api/yanlan_rules raw "{\"rules\": [{\"rule\": \"规则甲\"}]}")"});
  standin chat({"/v1/chat/completions ok"});
  set_env("YANLAN_SERVER_URL", rules.url(""));
  store_review("sk-stored-key", chat.url("/v1/chat/completions"));
  // Runs after store_review and changes one member, so the stored key and endpoint stay in place
  // beside the model name.
  ASSERT_TRUE(update_claude_cfg([](json& c) { c["claude_model"] = "model-x"; }).ok());

  // Both texts carry a full-width point in 1．8. The request must show 1.8 in the original but
  // leave the rewrite as it is, so the two inputs tell apart which side is normalised. The "ok"
  // answer hands the rewrite back, full-width point included.
  auto out = review(U"收入1．8万两。", U"他挣了1．8万两。");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, U"他挣了1．8万两。");

  auto reqs = chat.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json& h = reqs[0]["headers"];
  EXPECT_EQ(h["Authorization"], "Bearer sk-stored-key");
  EXPECT_EQ(h["Content-Type"], "application/json");
  EXPECT_EQ(h["User-Agent"], UA);
  const std::string raw = reqs[0]["body"];
  // Chinese text has to travel as JSON escapes. The loop variable is unsigned because a plain char
  // may be signed, and a byte of 0x80 or more would then be negative and pass the comparison.
  for (unsigned char c : raw) ASSERT_LT(c, 0x80u) << "body must be pure ASCII";
  // The start and end are compared as raw text because parsing would hide the order of the members
  // and the blanks after colons and commas, which this test fixes too.
  EXPECT_TRUE(raw.starts_with(
      "{\"model\": \"model-x\", \"messages\": [{\"role\": \"system\", \"content\": "))
      << raw.substr(0, 120);
  EXPECT_TRUE(raw.ends_with("}], \"max_tokens\": 6000, \"temperature\": 0}"))
      << raw.substr(raw.size() - 80);
  json body = *text::parse_json(raw);
  // The system message is the block of fetched rules, a blank line, and then the base prompt
  // unchanged.
  EXPECT_EQ(body["messages"][0]["content"],
            "【云端审核教训·请重点规避以下高频错误（来自所有用户的审核经验）】\n- 规则甲\n\n" +
                text::to_utf8(REVIEW_BASE_PROMPT()));
  EXPECT_EQ(body["messages"][1],
            (json{{"role", "user"},
                  {"content", "【原文】\n收入1.8万两。\n\n【降味后】\n他挣了1．8万两。"}}));
  // The log shows the first six characters of the key, so sk-stored-key appears as sk-sto..., and
  // the later check makes sure that the whole key is nowhere in the output.
  EXPECT_THAT(log, HasSubstr("[review] 使用的密钥: sk-sto... | url: 127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr(" | model: model-x | 线路数: 1\n"));
  EXPECT_THAT(log, Not(HasSubstr("sk-stored-key")));
}

TEST_F(ReviewCall, WithoutAnyKeyNothingIsSent) {
  standin rules({R"(/api/yanlan_rules raw "{\"rules\": []}")"});
  standin chat({"/v1 ok"});
  set_env("YANLAN_SERVER_URL", rules.url(""));
  // With a working default endpoint set, the missing key is what stops the review. The rules
  // server must stay unasked too, which shows that the key is checked before any rules are
  // fetched.
  set_env("YANLAN_CLAUDE_URL", chat.url("/v1"));
  EXPECT_FALSE(review(U"原文", U"降味"));
  EXPECT_EQ(log, "[review] 未配置 Claude 密钥，跳过智能校对\n");
  EXPECT_TRUE(chat.requests().empty());
  EXPECT_TRUE(rules.requests().empty());
}

TEST_F(ReviewCall, StoredKeyThatCannotBeOpenedIsNeverSent) {
  standin chat({"/v1 ok"});
  store_review("sk-stored-key", chat.url("/v1"));
  // The key file is gone: the protected text itself used to go out as
  // "Authorization: Bearer U0NLMV...".
  std::filesystem::remove(config_home() / "scriv" / "review.key");
  EXPECT_FALSE(review(U"原文", U"降味"));
  EXPECT_THAT(log, HasSubstr("[review] 已保存的密钥无法解开"));
  EXPECT_THAT(log, HasSubstr("[review] 未配置 Claude 密钥，跳过智能校对\n"));
  EXPECT_TRUE(chat.requests().empty());
  // Said once, not on every review.
  EXPECT_FALSE(review(U"原文", U"降味"));
  EXPECT_EQ(log, "[review] 未配置 Claude 密钥，跳过智能校对\n");
}

// Whether the caller gave it or it was written into the file by hand, a key
// with a control character never reaches the Authorization header.
TEST_F(ReviewCall, AKeyWithControlCharactersIsNeverSent) {
  standin chat({"/v1 ok"});
  // CR LF ends a header line in HTTP, so this key, put into Authorization as it stands, would add
  // a second header named X-Injected.
  const std::string bad = "sk-a\r\nX-Injected: 1";
  EXPECT_FALSE(review(U"原文", U"降味", 10, u(bad), u(chat.url("/v1"))));
  EXPECT_EQ(log, "[review] " + std::string(KEY_CONTROL_CHAR_ERROR) + "，跳过智能校对\n");
  ASSERT_TRUE(update_claude_cfg([&](json& c) { c["claude_url"] = chat.url("/v1"); }).ok());
  // Writing the file directly puts the key there in the clear, as a user's editor would, so the
  // check made by the review itself is what has to stop it.
  scriv::testing::write_file(dir() / "claude_config.json",
             text::write_json_file(json{{"claude_key", bad}, {"claude_url", chat.url("/v1")}}));
  EXPECT_FALSE(review(U"原文", U"降味"));
  EXPECT_EQ(log, "[review] " + std::string(KEY_CONTROL_CHAR_ERROR) + "，跳过智能校对\n");
  EXPECT_TRUE(chat.requests().empty());
}

TEST_F(ReviewCall, StoredKeyNeverGoesToAnEndpointTheCallerNames) {
  standin stored({"/a ok", "/fb ok"});
  standin foreign({"/b ok"});
  store_review("sk-stored-key", stored.url("/a"), json::array({stored.url("/fb")}));

  // Own URL, no own key: no review, and no key anywhere.
  EXPECT_FALSE(review(U"原文", U"降味", 10, std::nullopt, u(foreign.url("/b"))));
  // The missing key ends the call before any endpoint is tried, so the stored endpoints are not
  // asked in place of the caller's.
  EXPECT_EQ(log, "[review] 未配置 Claude 密钥，跳过智能校对\n");
  EXPECT_TRUE(foreign.requests().empty());
  EXPECT_TRUE(stored.requests().empty());

  // Own URL with own key: that key goes there.
  EXPECT_TRUE(review(U"原文", U"降味", 10, U" sk-own-key ", u(foreign.url("/b"))));
  // The key was passed with blanks around it, and the header must carry it trimmed.
  ASSERT_EQ(foreign.requests().size(), 1u);
  EXPECT_EQ(foreign.requests()[0]["headers"]["Authorization"], "Bearer sk-own-key");

  // A stored fall-back endpoint named by the caller may use the stored key.
  EXPECT_TRUE(review(U"原文", U"降味", 10, std::nullopt, u(stored.url("/fb"))));
  ASSERT_EQ(stored.requests_to("/fb").size(), 1u);
  EXPECT_EQ(stored.requests_to("/fb")[0]["headers"]["Authorization"], "Bearer sk-stored-key");
}

TEST_F(ReviewCall, ThrottledEntryPassesToTheNextOne) {
  // The second entry answers with a fixed text that differs from the rewrite, so the result proves
  // which endpoint it came from. It still shares most of its characters with the rewrite and is
  // not dropped as unrelated.
  standin chat({"/one status 429", "/two text \"修正后的文章。\""});
  store_review("sk-stored-key", chat.url("/one"), json::array({chat.url("/two")}));
  auto out = review(U"原文", U"改写后的文章。");
  EXPECT_EQ(out, std::optional<std::u32string>(U"修正后的文章。"));
  EXPECT_THAT(log, HasSubstr("[review] 线路1 429限流，跳过该段审核（保留降味稿）\n"
                             "[review] 线路1 重试耗尽，切换下一条\n"));
  // A 429 uses up the entry after one request, unlike a 5xx status, which is tried three times.
  EXPECT_EQ(chat.requests_to("/one").size(), 1u);
  EXPECT_EQ(chat.requests_to("/two").size(), 1u);
}

TEST_F(ReviewCall, SingleThrottledEntryGivesNothingAfterOneRequest) {
  standin chat({"/one status 429"});
  store_review("sk-stored-key", chat.url("/one"));
  EXPECT_FALSE(review(U"原文", U"降味"));
  EXPECT_EQ(chat.requests().size(), 1u);
  EXPECT_THAT(log, HasSubstr("线路1 重试耗尽，切换下一条"));
}

TEST_F(ReviewCall, ThreeServerErrorsLogOnceThenExhaust) {
  standin chat({"/one status 500"});
  store_review("sk-stored-key", chat.url("/one"));
  EXPECT_FALSE(review(U"原文", U"降味"));
  EXPECT_EQ(chat.requests().size(), 3u);
  EXPECT_THAT(
      log,
      HasSubstr("[review] 线路1 审核失败(重试): HTTP 500\n[review] 线路1 重试耗尽，切换下一条\n"));
  // The first and the last occurrence being the same means the line is there once. The check above
  // is needed as well, since two failed searches would also compare equal.
  EXPECT_EQ(log.find("审核失败(重试)"), log.rfind("审核失败(重试)"));
}

TEST_F(ReviewCall, FailedFirstAttemptThenAnswer) {
  // Two entries for the same path are answered in turn: the first request gets 502, the second
  // gets the answer.
  standin chat({"/one status 502", "/one ok"});
  store_review("sk-stored-key", chat.url("/one"));
  EXPECT_EQ(review(U"原文", U"降味稿正文"), std::optional<std::u32string>(U"降味稿正文"));
  EXPECT_EQ(chat.requests().size(), 2u);
  EXPECT_THAT(log, HasSubstr("[review] 线路1 审核失败(重试): HTTP 502\n"));
  EXPECT_THAT(log, Not(HasSubstr("重试耗尽")));
}

TEST_F(ReviewCall, TimeOutsCountPerAttemptAndMoveOn) {
  standin chat({"/slow hang 3", "/fast ok"});
  store_review("sk-stored-key", chat.url("/slow"), json::array({chat.url("/fast")}));
  // The 0.5 second limit holds for each attempt and not for the call: three attempts on the slow
  // endpoint run out one by one, and the fast one still gets its turn.
  EXPECT_EQ(review(U"原文", U"降味", 0.5), std::optional<std::u32string>(U"降味"));
  EXPECT_EQ(chat.requests_to("/slow").size(), 3u);
  EXPECT_THAT(log, HasSubstr("[review] 线路1 审核失败(重试): "));
  EXPECT_THAT(log, HasSubstr("[review] 线路1 重试耗尽，切换下一条"));
}

// A review belongs to its request: past the thread's review deadline, or
// once the request has stopped, no attempt starts (the fall-back endpoint
// included) and the running one is broken off.
TEST_F(ReviewCall, ADeadlineOrAStoppedRequestEndsTheCallAndItsRetries) {
  standin chat({"/slow hang 5", "/fast ok"});
  store_review("sk-stored-key", chat.url("/slow"), json::array({chat.url("/fast")}));
  {
    const auto start = std::chrono::steady_clock::now();
    // The deadline of 800 ms is far below the 10 second timeout that review() passes by default,
    // so an end within 3 seconds can come neither from that timeout nor from the retries. The
    // enclosing block ends the deadline before the second half of the test begins.
    const review_deadline deadline(start + std::chrono::milliseconds(800));
    EXPECT_EQ(review(U"原文", U"降味"), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  EXPECT_EQ(chat.requests_to("/slow").size(), 1u);
  EXPECT_TRUE(chat.requests_to("/fast").empty());
  // Atomic because the helper thread sets it while the review on this thread reads it through the
  // scope's callback.
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stopped = true;
  });
  {
    const inference::request_scope scope([&] { return stopped.load(); });
    EXPECT_EQ(review(U"原文", U"降味"), std::nullopt);
    EXPECT_EQ(review(U"原文二", U"降味二"), std::nullopt) << "a stopped request sends nothing";
  }
  // The thread must be joined before it is destroyed, or the program terminates. The checks above
  // are therefore EXPECT and not ASSERT, which would return from the test before this line.
  stop.join();
  // One request came from the deadline part and one from the first stopped review. The review of
  // the second text began after the stop and adds none.
  EXPECT_EQ(chat.requests_to("/slow").size(), 2u);
  EXPECT_TRUE(chat.requests_to("/fast").empty());
}

TEST_F(ReviewCall, WrongReplyShapeAndBadUrlNameTheEntry) {
  standin chat({R"(/one raw "{\"id\": 1}")", "/two ok"});
  // The three entries fail in different ways or succeed: a reply without an answer in it, a scheme
  // that is not HTTP, and a working endpoint. The first two URLs carry a token and a password,
  // which the failure lines must leave out.
  store_review("sk-stored-key", chat.url("/one?token=secret"),
        json::array({"ftp://user:pw@host/x", chat.url("/two")}));
  EXPECT_EQ(review(U"原文", U"降味"), std::optional<std::u32string>(U"降味"));
  // The blank right after the path shows that the query string was cut off. The numbers 1/3 are
  // the entry's place and the count of entries.
  EXPECT_THAT(log, HasSubstr("[review] 线路1/3 审核失败: " + chat.url("/one") + " "));
  EXPECT_THAT(log, HasSubstr("[review] 线路2/3 审核失败: "));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
  EXPECT_THAT(log, Not(HasSubstr("pw@")));
}

// A URL the HTTP client refuses outright (a blank in the host, a port out of
// range) cannot succeed on a retry: one failure line for the entry, no
// retry lines, and the next entry is asked.
TEST_F(ReviewCall, RejectedUrlTakesThreeAttemptsAndLogsRetries) {
  standin chat({"/two ok"});
  store_review("sk-stored-key", "http://exa mple.com:99999/v1", json::array({chat.url("/two")}));
  EXPECT_EQ(review(U"原文", U"降味"), std::optional<std::u32string>(U"降味"));
  EXPECT_THAT(log, HasSubstr("[review] 线路1/2 审核失败: http://exa mple.com:99999/v1 "));
  EXPECT_EQ(log.find("线路1/2 审核失败"), log.rfind("线路1/2 审核失败"));
  // Both the line for a failed attempt and the line for an exhausted entry contain these two
  // characters, so one check rules out both.
  EXPECT_THAT(log, Not(HasSubstr("重试")));
  EXPECT_EQ(chat.requests_to("/two").size(), 1u);
}

TEST_F(ReviewCall, AnswerFilters) {
  struct row {
    std::string action;
    // No value means that the answer is dropped and the caller keeps its rewrite. An empty string
    // is a different result: the answer was accepted, but stripping left nothing of it, as in the
    // last row.
    std::optional<std::string> expected;
    // Read just for rows without an expected text. Such a row needs a line here, because HasSubstr
    // cannot be built from a null pointer.
    const char* line;
  } rows[] = {
      {"refusal", std::nullopt, "[review] 审核返回异常/规则说明内容，忽略，保留降AI稿"},
      {R"(text "他说得对，请提供证据才算数。")", std::nullopt, "审核返回异常"},
      {R"(text "NO CONTENT here.")", std::nullopt, "审核返回异常"},
      {R"(text "正文。\n修正后（第二段）改动如下")", std::nullopt,
       "[review] 审核结果仍含英文泄漏/元信息，弃用，保留降AI稿"},
      {"leak", "降味", nullptr},
      {R"(text "  Let me recheck the numbers.  ")", "", nullptr},
  };
  for (const auto& r : rows) {
    standin chat({"/one " + r.action, "/two ok"});
    store_review("sk-stored-key", chat.url("/one"), json::array({chat.url("/two")}));
    auto out = review(U"原文", U"降味");
    if (r.expected) {
      ASSERT_TRUE(out) << r.action;
      EXPECT_EQ(text::to_utf8(*out), *r.expected) << r.action;
    } else {
      EXPECT_FALSE(out) << r.action;
      EXPECT_THAT(log, HasSubstr(r.line)) << r.action;
    }
    EXPECT_TRUE(chat.requests_to("/two").empty()) << r.action;  // a dropped answer ends the call
  }
}

TEST_F(ReviewCall, AnAnswerAboutSomethingElseNeverReplacesTheRewrite) {
  // The second answer below is this text with one character left out (带领 becomes 带), so it passes
  // as an edit of it, while the first has a different subject and is dropped.
  const std::u32string deai = U"管理处新招了15名讲解员，负责带领市民了解园里的花草树木和历史故事。";
  struct row {
    std::string action;
    std::optional<std::string> expected;
  } rows[] = {
      {R"(text "今天天气很好，我们一起去公园散步吧。")", std::nullopt},
      {R"(text "管理处新招了15名讲解员，负责带市民了解园里的花草树木和历史故事。")",
       "管理处新招了15名讲解员，负责带市民了解园里的花草树木和历史故事。"},
  };
  for (const auto& r : rows) {
    standin chat({"/one " + r.action});
    store_review("sk-stored-key", chat.url("/one"));
    auto out = review(U"管理处新招聘了15名讲解员，带领市民了解园中的花草树木与历史故事。", deai);
    if (r.expected) {
      ASSERT_TRUE(out) << r.action;
      EXPECT_EQ(text::to_utf8(*out), *r.expected);
    } else {
      EXPECT_FALSE(out) << r.action;
      EXPECT_THAT(log, HasSubstr("[review] 审校答复不是所审文本的改写，保留原结果"));
    }
  }
}

// A removed line leaves a blank line behind, and longer runs of line breaks shrink to two. Some
// rows come in pairs to mark the limit of a pattern: 修正后 with a bracketed note goes while 修正后的文字
// stays, and a line on 原文 goes when it is numbered but stays when it is not.
TEST(ThinkingLeak, stripper) {
  struct row {
    std::u32string in, out;
  } rows[] = {
      {U"", U""},
      {U"第一段。\nWait, I need to check this.\n第二段。", U"第一段。\n\n第二段。"},
      {U"甲。\n修正后（按原文核对）：\n乙。", U"甲。\n\n乙。"},
      {U"甲。\n修正后的文字保留。", U"甲。\n修正后的文字保留。"},
      {U"甲。\nYou’ve provided two texts.\n乙。", U"甲。\n\n乙。"},
      {U"甲。\n这句有语病要改。\n乙。", U"甲。\n\n乙。"},
      {U"甲。\n2、原文是这样写的。\n乙。", U"甲。\n\n乙。"},
      {U"甲。\n原文是这样写的。", U"甲。\n原文是这样写的。"},
      {U"甲。\n\n\n\n乙。", U"甲。\n\n乙。"},
      {U"  let me recheck  ", U""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(text::to_utf8(_strip_review_thinking_leak(r.in)), text::to_utf8(r.out))
        << text::to_utf8(r.in);
}

TEST(BasePrompt, AgesFollowTheCurrentYear) {
  // The ages in the prompt are worked out from the year passed in: 2030 gives 73 and 2026 gives
  // 69, both counted from 1957. The search for a brace makes sure that no unfilled placeholder is
  // left.
  const std::u32string p = REVIEW_BASE_PROMPT(2030);
  EXPECT_NE(p.find(U"2030年减去"), std::u32string::npos);
  EXPECT_NE(p.find(U"今年是73岁"), std::u32string::npos);
  EXPECT_EQ(p.find(U"{"), std::u32string::npos);
  EXPECT_NE(REVIEW_BASE_PROMPT(2026).find(U"今年是69岁"), std::u32string::npos);
}

// A line with review words that the article sent for review holds is the
// article's: it stays, while the reviewer's own note goes.
TEST(ThinkingLeak, TheArticlesOwnLinesStay) {
  const std::u32string article =
      U"今年春运客流创了新高。\n统计局称，去年公布的客流数据还需要修正。\n铁路部门加开了列车。";
  // The second line matches the article word for word and stays. The third also says 需要修正 but is
  // not in the article, so it goes and leaves a blank line. The first differs from the article yet
  // stays, since being absent from the article is not enough to remove a line.
  const std::u32string answer =
      U"今年春运客流再创新高。\n统计局称，去年公布的客流数据还需要修正。\n第二句有语病，需要修正。\n铁路部门加开了列车。";
  EXPECT_EQ(text::to_utf8(_strip_review_thinking_leak(answer, article)),
            "今年春运客流再创新高。\n统计局称，去年公布的客流数据还需要修正。\n\n铁路部门加开了列车。");
}

}  // namespace
}  // namespace scriv::review::testing
