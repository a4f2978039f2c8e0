// "/api/rewrite" in whole-article mode, in process, with a scripted engine:
// which failures become an error reply and which reach the HTTP layer.
#include "service/rewrite_route.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "article/fake_engine.h"
#include "text/json.h"
#include "text/utf8.h"

namespace scriv::service {
namespace {

using testing::engine_call;
using testing::fake_engine;

// Calls the rewrite handler directly with hand-built JSON requests and looks at how each failure
// leaves it. Failures the handler deals with come back as status 200 with success false and an
// error text, while bodies of the wrong shape escape as exceptions. A scripted engine, alive for
// the length of a test, echoes the user text or throws.
text::route_request post(const std::string& body) {
  text::route_request r;
  r.method = "POST";
  r.path = "/api/rewrite";
  r.body = body;
  r.content_type = "application/json";
  r.headers["content-type"] = "application/json";
  return r;
}

text::json answer_of(const text::route_reply& reply) {
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  auto parsed = text::parse_json(reply.body);
  EXPECT_TRUE(parsed) << reply.body;
  // An unparsable body is already recorded as a failure; the empty object lets the caller's checks
  // go on instead of reading an empty optional.
  return parsed.value_or(text::json::object());
}

TEST(RewriteRoute, HandledFailuresAnswerWithAnErrorText) {
  fake_engine engine([](const engine_call& call) { return call.user(); });
  struct failure_case {
    const char* body;
    const char* error_start;
  };
  // An empty error_start matches any text, so the level row requires only that some error string
  // is present.
  const failure_case cases[] = {
      {R"({"content": "  \n "})", "内容为空"},
      {R"({})", "内容为空"},
      {R"({"content": "一段话。", "level": "高"})", ""},
      {R"({"content": "一段话。", "claude_key": 5})", "claude_key"},
  };
  for (const auto& c : cases) {
    text::json answer = answer_of(api_rewrite(post(c.body)));
    EXPECT_EQ(answer["success"], false) << c.body;
    // Must stop the test here, since reading a non-string as a string on the next line would
    // throw.
    ASSERT_TRUE(answer["error"].is_string()) << c.body;
    EXPECT_EQ(answer["error"].get<std::string>().rfind(c.error_start, 0), 0u) << answer.dump();
  }
}

TEST(RewriteRoute, BadBodiesReachTheHttpLayer) {
  EXPECT_THROW(api_rewrite(post(R"([1, 2])")), std::exception);
  EXPECT_THROW(api_rewrite(post(R"({"content": 12})")), std::exception);
}

TEST(RewriteRoute, SkippedReviewNeverReadsTheKey) {
  fake_engine engine([](const engine_call& call) { return call.user(); });
  // The same numeric key is an error when the review runs; here skip_review, given as 1 rather
  // than true, keeps it from mattering.
  text::json answer =
      answer_of(api_rewrite(post(R"({"content": "一段话。", "skip_review": 1, "claude_key": 5})")));
  EXPECT_EQ(answer["success"], true) << answer.dump();
  EXPECT_TRUE(answer["result"].is_string());
  EXPECT_FALSE(answer.contains("segments"));
}

TEST(RewriteRoute, EngineStartFailureBecomesAnErrorReply) {
  // The return type is spelled out because a lambda that only throws would otherwise be deduced as
  // returning void.
  fake_engine engine(
      [](const engine_call&) -> std::u32string { throw std::runtime_error("引擎未找到"); });
  text::json answer =
      answer_of(api_rewrite(post(R"({"content": "一段话。", "skip_review": true})")));
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["error"], "引擎未找到");
}

}  // namespace
}  // namespace scriv::service
