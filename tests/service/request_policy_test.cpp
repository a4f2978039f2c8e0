// The request policy from request heads alone, without a socket: the guard
// against foreign pages, the automatic answers, the body limits and the
// answers that wait for the body.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/request_policy.h"

namespace scriv::service {
namespace {

// Checks decisions made on a request before its body is read, plus two helpers: the counter that
// bounds a request head and the ready-made refusal reply. Small builders make a plain same-host
// head and then overwrite single fields, so each table row shows just what differs from an
// acceptable request. One table drives a single policy object through all its rows and compares
// the whole decision. The last two tests need no policy and call their helpers directly.
constexpr const char* OWN_HOST = "127.0.0.1:5005";
const std::string GET_ALLOW = "GET, HEAD, OPTIONS";
const std::string POST_ALLOW = "OPTIONS, POST";

// Registers just GET and POST, yet the expected Allow values also hold HEAD and OPTIONS: a GET
// path answers HEAD too, and both paths answer OPTIONS.
request_policy the_policy() {
  request_policy p("127.0.0.1", 5005);
  p.add_route("/api/status", {"GET"});
  p.add_route("/api/rewrite", {"POST"});
  return p;
}

// The length is text, as it arrives on the wire, so rows can pass "12a" or "". Leaving it out
// means no Content-Length at all, which the policy treats differently from an empty one.
request_head head(std::string method, std::string path,
                  std::optional<std::string> length = std::nullopt) {
  request_head h;
  h.method = std::move(method);
  h.path = std::move(path);
  h.host = OWN_HOST;
  h.content_length = std::move(length);
  return h;
}

// Overwrites host, origin and transfer encoding together, so an omitted encoding resets that field
// to absent. The method, path, length and content encoding of the given head survive, which lets
// this wrap, or be wrapped by, the content-coding helper.
request_head with(request_head h, std::string host, std::optional<std::string> origin,
                  std::optional<std::string> encoding = std::nullopt) {
  h.host = std::move(host);
  h.origin = std::move(origin);
  h.transfer_encoding = std::move(encoding);
  return h;
}

request_head coded(request_head h, std::string coding) {
  h.content_encoding = std::move(coding);
  return h;
}

// The smallest refused length; the row "POST at the limit" uses one byte less and must still be
// routed, so the two pin the boundary.
const std::string TOO_LONG = std::to_string(MAX_BODY_BYTES + 1);
const std::string COMPRESSED = "请求体不得压缩（Content-Encoding 须为 identity）";
const std::string BODY_TOO_LARGE = "请求体过大（上限 4 MiB）";

// An expected decision. Status 0 goes with the actions that hand the request to a route; error
// stays empty unless the body is refused unread, even for a 403 or 404.
struct policy_case {
  const char* name;
  request_head head;
  head_action action;
  int status;
  std::string allow;
  std::string error;
  std::size_t body_read;  // 0: none is read
};

TEST(RequestPolicy, DecidesFromTheHeadAlone) {
  using a = head_action;
  const std::string own = "http://127.0.0.1:5005";
  // Several rows break two rules at once and so fix the order of precedence. A foreign origin
  // gives 403 even with a gzip or oversized body; an oversized or compressed body gives 413 or 415
  // even on an unknown path; but a GET with a body on an unknown path gives 404, not 400.
  const policy_case cases[] = {
      {"own page", with(head("GET", "/api/status"), OWN_HOST, own), a::route, 0, "", "", 0},
      {"localhost, any case", with(head("GET", "/api/status"), "LocalHost:5005", "HTTP://localhost:5005"),
       a::route, 0, "", "", 0},
      {"HEAD of a GET path", head("HEAD", "/api/status"), a::route, 0, "", "", 0},
      {"foreign origin", with(head("GET", "/api/status"), OWN_HOST, "http://evil.example"),
       a::answer, 403, "", "", 0},
      {"foreign origin on another port", with(head("GET", "/api/status"), OWN_HOST, "http://127.0.0.1:5006"),
       a::answer, 403, "", "", 0},
      {"foreign host (DNS rebinding)", with(head("GET", "/api/status"), "evil.example:5005", std::nullopt),
       a::answer, 403, "", "", 0},
      {"no host", with(head("GET", "/api/status"), "", std::nullopt), a::answer, 403, "", "", 0},
      {"unknown path", head("GET", "/nothing"), a::answer, 404, "", "", 0},
      {"OPTIONS", head("OPTIONS", "/api/rewrite"), a::answer, 200, POST_ALLOW, "", 0},
      {"wrong method", head("GET", "/api/rewrite"), a::answer, 405, POST_ALLOW, "", 0},
      {"PUT without body", head("PUT", "/api/rewrite"), a::answer, 405, POST_ALLOW, "", 0},
      // Bodies the route reads.
      {"POST with body", head("POST", "/api/rewrite", "10"), a::route, 0, "", "", 10},
      {"POST at the limit", head("POST", "/api/rewrite", std::to_string(MAX_BODY_BYTES)), a::route, 0,
       "", "", MAX_BODY_BYTES},
      {"POST of an empty body", head("POST", "/api/rewrite", "0"), a::route, 0, "", "", 0},
      {"POST without length", head("POST", "/api/rewrite"), a::serve_empty_post, 0, "", "", 0},
      {"POST, another encoding, no length",
       with(head("POST", "/api/rewrite"), OWN_HOST, std::nullopt, "gzip"), a::route, 0, "", "", 0},
      // Answers that wait until the body is read, so none of it stays behind.
      {"POST to an unknown path", head("POST", "/nothing", "5"), a::answer_after_body, 404, "", "", 5},
      {"POST to a GET path", head("POST", "/api/status", "5"), a::answer_after_body, 405, GET_ALLOW, "", 5},
      {"PUT with body", head("PUT", "/api/rewrite", "3"), a::answer_after_body, 405, POST_ALLOW, "", 3},
      {"foreign POST with body", with(head("POST", "/api/rewrite", "7"), OWN_HOST, "http://evil.example"),
       a::answer_after_body, 403, "", "", 7},
      // Bodies refused unread: the connection ends after the answer.
      {"body over the limit", head("POST", "/api/rewrite", TOO_LONG), a::refuse_unread, 413, "",
       BODY_TOO_LARGE, 0},
      {"huge length", head("POST", "/api/rewrite", "99999999999999999999"), a::refuse_unread, 400, "",
       "Content-Length 无效", 0},
      {"length with letters", head("POST", "/api/rewrite", "12a"), a::refuse_unread, 400, "",
       "Content-Length 无效", 0},
      {"empty length", head("POST", "/api/rewrite", ""), a::refuse_unread, 400, "", "Content-Length 无效", 0},
      {"chunked", with(head("POST", "/api/rewrite"), OWN_HOST, std::nullopt, "Chunked"), a::refuse_unread,
       411, "", "请求体须带 Content-Length", 0},
      {"over the limit to an unknown path", head("POST", "/nothing", TOO_LONG), a::refuse_unread, 413, "",
       BODY_TOO_LARGE, 0},
      {"GET with body", head("GET", "/api/status", "5"), a::refuse_unread, 400, "", "GET 请求不带请求体", 0},
      {"OPTIONS with body", head("OPTIONS", "/api/rewrite", "5"), a::refuse_unread, 400, "",
       "OPTIONS 请求不带请求体", 0},
      {"GET with body to an unknown path", head("GET", "/nothing", "5"), a::refuse_unread, 404, "",
       "404 Not Found", 0},
      // A compressed body would be inflated by the library without bound.
      {"gzip body", coded(head("POST", "/api/rewrite", "6176"), "gzip"), a::refuse_unread, 415, "",
       COMPRESSED, 0},
      {"br body, any case, among others", coded(head("POST", "/api/rewrite", "44"), "identity, BR"),
       a::refuse_unread, 415, "", COMPRESSED, 0},
      {"deflate body to an unknown path", coded(head("POST", "/nothing", "9"), "deflate"),
       a::refuse_unread, 415, "", COMPRESSED, 0},
      {"a coding nobody knows", coded(head("POST", "/api/rewrite", "9"), "x-zip"), a::refuse_unread,
       415, "", COMPRESSED, 0},
      {"identity is no compression", coded(head("POST", "/api/rewrite", "10"), " Identity "), a::route,
       0, "", "", 10},
      {"foreign page, gzip body",
       coded(with(head("POST", "/api/rewrite", "6176"), OWN_HOST, "http://evil.example"), "gzip"),
       a::refuse_unread, 403, "", "403 Forbidden", 0},
      {"foreign page, body over the limit",
       with(head("POST", "/api/rewrite", TOO_LONG), OWN_HOST, "http://evil.example"), a::refuse_unread, 403,
       "", "403 Forbidden", 0},
  };
  const request_policy policy = the_policy();
  for (const auto& c : cases) {
    // Names the row in each failure message; the checks below do not abort, so one bad row leaves
    // the others tested.
    SCOPED_TRACE(c.name);
    const head_decision d = policy.decide(c.head);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.allow, c.allow);
    EXPECT_EQ(d.error, c.error);
    // A declared length of "0" expects false here, just like no body: nothing has to be read.
    EXPECT_EQ(d.reads_body, c.body_read > 0);
    // The length is compared only when a body is to be read; for other decisions its value is left
    // open.
    if (c.body_read > 0) {
      EXPECT_EQ(d.body_length, c.body_read);
    }
  }
}

// The limit is inclusive: MAX_HEAD_BYTES - 1 and then 1 more byte fill it exactly, and the next
// single byte is refused. Ending the head lifts the limit, and beginning another clears the count.
TEST(RequestPolicy, HeadMeterCountsOnlyTheHead) {
  head_meter m;
  EXPECT_TRUE(m.take(MAX_HEAD_BYTES * 2));  // outside a head (a body)
  m.begin();
  EXPECT_TRUE(m.take(MAX_HEAD_BYTES - 1));
  EXPECT_TRUE(m.take(1));
  EXPECT_FALSE(m.take(1));
  m.end();
  EXPECT_TRUE(m.take(MAX_BODY_BYTES));
  m.begin();  // the next request of a kept-alive connection starts afresh
  EXPECT_TRUE(m.take(MAX_HEAD_BYTES));
}

TEST(RequestPolicy, RefusalBytesAreACompleteClosingReply) {
  // The last argument decides whether the JSON body is appended; the head must be the same either
  // way.
  const std::string head_only = refusal_bytes(413, "x", false);
  const std::string whole = refusal_bytes(413, "x", true);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(head_only.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u);
  // The leading CR LF makes each match begin at a line start. The last entry also includes the
  // blank line, so Connection: close has to be the final header.
  for (const char* line : {"\r\nAccess-Control-Allow-Origin: *\r\n",
                           "\r\nAccess-Control-Allow-Methods: GET,POST,OPTIONS\r\n",
                           "\r\nAccess-Control-Allow-Headers: Content-Type\r\n",
                           "\r\nContent-Type: application/json\r\n", "\r\nConnection: close\r\n\r\n"})
    EXPECT_NE(head_only.find(line), std::string::npos) << line;
  const std::string body = "{\"error\":\"x\",\"success\":false}\n";
  EXPECT_EQ(whole, head_only + body);
  // The head without a body still announces the body's size, here 30 bytes: 29 of JSON and the
  // newline.
  EXPECT_NE(head_only.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(head_refusal_bytes().rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u);
  // A status without a known reason phrase falls back to its number as text.
  EXPECT_EQ(status_text(418), "418");
}

}  // namespace
}  // namespace scriv::service
