// Rewrite options (body rules, text fields, `_map_level`) and the event
// stream's wire format, tested as functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/event_stream.h"
#include "service/rewrite_options.h"
#include "service/service.h"
#include "service/service_state.h"
#include "text/utf8.h"
#include "service/testing.h"

namespace scriv::service {
namespace {

using text::json;

// Every helper request names the stream route, even those handed to api_cancel or read_json_body.
// Those functions are called directly, so the path plays no part in reaching them.
text::route_request post(std::string body, std::string content_type = "application/json") {
  text::route_request r;
  r.method = "POST";
  r.path = "/api/rewrite/stream";
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

json parsed(const std::string& text) { return json::parse(text); }

// Empty or false values give the default 3, and that is decided before any rounding: 0 gives 3,
// while 0.5 is cut to 0 and then raised to 1. Other numbers lose their fraction and are held
// within 1 to 5, so 4.9 gives 4 and -7 gives 1.
TEST(MapLevel, ConvertsAndClamps) {
  struct row {
    const char* value;  // JSON text
    int level;
  };
  // Text is trimmed, ideographic spaces included, and read as an integer in any script's digits. A
  // single underscore may separate digits, so "1_0" is 10 and ends at 5. The huge values fit no
  // int and must end at the upper bound, not wrap round.
  const std::vector<row> rows = {
      {"null", 3},
      {"0", 3},
      {"\"\"", 3},
      {"false", 3},
      {"[]", 3},
      {"{}", 3},
      {"0.0", 3},
      {"true", 1},
      {"0.5", 1},
      {"4.9", 4},
      {"-2.5", 1},
      {"\"4\"", 4},
      {"\"４\"", 4},
      {"\" 4 \"", 4},
      {"\"\\u30004\\t\"", 4},
      {"\"+7\"", 5},
      {"\"-1\"", 1},
      {"9", 5},
      {"2", 2},
      {"\"1_0\"", 5},
      {"-7", 1},
      {"1e300", 5},
      {"18446744073709551615", 5},
      {"\"99999999999999999999999\"", 5},
      {"\"٣\"", 3},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(_map_level(parsed(r.value)).value(), r.level) << r.value;
  }
}

TEST(MapLevel, RejectsWhatIsNoInteger) {
  // Text must spell an integer, so "3.0" fails although the number 4.9 is accepted. Text of spaces
  // only fails too, unlike the empty text, which takes the default. A sign must touch its digits,
  // and an underscore needs a digit on both sides.
  for (const char* value : {"\"3.0\"", "\"高\"", "[1]", "{\"a\":1}", "\"abc\"", "\"1__0\"",
                            "\"_1\"", "\"1_\"", "\"+\"", "\"- 1\"", "\"   \""}) {
    EXPECT_FALSE(_map_level(parsed(value)).ok()) << value;
  }
  // JSON text cannot spell infinity or NaN, so these two values are built directly instead of
  // parsed.
  EXPECT_FALSE(_map_level(json(std::numeric_limits<double>::infinity())).ok());
  EXPECT_FALSE(_map_level(json(std::numeric_limits<double>::quiet_NaN())).ok());
}

TEST(MapLevel, ALongValueIsShownCutAtACharacterBoundary) {
  // The value is shown as JSON cut to at most 80 bytes; a cut inside a
  // character would leave invalid UTF-8 (U+FFFD) in the reply.
  std::string chinese;
  for (int i = 0; i < 30; ++i) chinese += "高";
  // The character takes 3 bytes, so the prefixes try each alignment. After the opening quote, 79
  // bytes remain of 80: 26 characters and 1 byte over. With "a" the 78 left fit exactly; with "ab"
  // the 77 left hold 25 characters and 2 bytes over.
  for (const std::string& value : {chinese, "a" + chinese, "ab" + chinese}) {
    const auto read = _map_level(json(value));
    ASSERT_FALSE(read.ok()) << value;
    const std::string& message = read.failure().message();
    EXPECT_TRUE(message.ends_with("...")) << message;
    EXPECT_TRUE(scriv::text::is_valid_utf8(message)) << message;
    EXPECT_TRUE(message.find("高高高") != std::string::npos) << message;
  }
}

TEST(ReadJsonBody, WhatCountsAsAnObject) {
  // Bodies that count as the empty object.
  for (const auto& r : {post(""), post("{\"rid\": \"x\"}", "text/plain"), post("not json"),
                        post("null"), post("false"), post("0"), post("\"\""), post("[]"),
                        post("{\"a\": 1}", "application/jsonx"), post("{\"a\": NaN}")}) {
    // A wrong content type, broken JSON and an empty or false value all read as an empty object,
    // so the caller goes on with its defaults. "application/jsonx" shows that the media type is
    // not matched by its prefix alone.
    EXPECT_EQ(read_json_body(r).value(), json::object()) << r.body << " / " << r.content_type;
  }
  // JSON content types, parameters and case ignored.
  for (const char* type : {"application/json", "Application/JSON; charset=utf-8",
                           "application/merge-patch+json", " application/json "}) {
    EXPECT_EQ(read_json_body(post("{\"a\": 1}", type)).value(), parsed("{\"a\": 1}")) << type;
  }
  // Lone surrogate escapes (a cut emoji from the page) become U+FFFD instead
  // of voiding the body; a proper pair and an escaped backslash stay as
  // they are.
  struct surrogate_row {
    const char* body;
    std::u32string content;
  };
  for (const auto& r : std::vector<surrogate_row>{
           {R"({"content": "甲\ud83d乙"})", U"甲\uFFFD乙"},
           {R"({"content": "\udc00\ud83d"})", U"\uFFFD\uFFFD"},
           {R"({"content": "\ud83d\ude00!\ud83d"})", U"\U0001F600!\uFFFD"},
           {R"({"content": "\\ud83d"})", U"\\ud83d"},
       }) {
    EXPECT_EQ(read_stream_options(post(r.body)).value().content, r.content) << r.body;
  }
  // True values that are not objects make the route fail.
  for (const char* body : {"[5]", "7", "\"text\"", "true"}) {
    EXPECT_FALSE(read_json_body(post(body)).ok()) << body;
  }
}

TEST(ReadStreamOptions, DefaultsTruthinessAndTextFields) {
  const rewrite_options d = read_stream_options(post("")).value();
  EXPECT_EQ(d.content, U"");
  EXPECT_TRUE(d.strict);
  // A missing level is 2, whereas a level sent as null goes through the mapping and becomes 3, as
  // checked further down.
  EXPECT_EQ(d.level, 2);
  EXPECT_EQ(d.rid, U"");
  EXPECT_FALSE(d.skip_review);

  const rewrite_options o =
      read_stream_options(
          post(
              R"({"content": "  甲\n乙 ", "strict": "false", "level": null, "rid": 0, "skip_review": 1,
          "claude_key": " k ", "claude_url": 5})"))
          .value();
  // Only the ends are trimmed; the line break inside stays, since it separates paragraphs.
  EXPECT_EQ(o.content, U"甲\n乙");
  EXPECT_TRUE(o.strict);  // the text "false" is true
  EXPECT_EQ(o.level, 3);
  EXPECT_EQ(o.rid, U"");
  EXPECT_TRUE(o.skip_review);
  EXPECT_EQ(claude_key(o).value(), U"k");
  EXPECT_FALSE(claude_url(o).ok());  // read only when a review needs it

  // The default of true holds only when the key is absent. A null that is sent counts as false.
  EXPECT_FALSE(read_stream_options(post(R"({"strict": null})")).value().strict);
  for (const char* body :
       {R"({"content": 5})", R"({"content": ["a"]})", R"({"rid": true})", R"({"level": "abc"})"}) {
    // A text field takes a false value such as 0 as empty text, but a true value of another type
    // is an error and is not converted.
    EXPECT_FALSE(read_stream_options(post(body)).ok()) << body;
  }
}

// Whole strings are compared, so key order, the spaces after colons and commas, and unescaped
// Chinese are all part of the format.
TEST(EventStream, FramingKeyOrderAndEscapes) {
  EXPECT_EQ(format_event(done_payload(2, 5, U"原文", U"新文")),
            "data: {\"index\": 2, \"total\": 5, \"done\": true, \"orig\": \"原文\", \"new\": "
            "\"新文\"}\n\n");
  // The line break in the text must leave as an escape: a raw one would end the data line and
  // split the JSON.
  EXPECT_EQ(format_event(stream_payload(0, 1, U"他说\"好\"\\\n下一行")),
            "data: {\"index\": 0, \"total\": 1, \"stream\": true, \"text\": "
            "\"他说\\\"好\\\"\\\\\\n下一行\"}\n\n");
  EXPECT_EQ(format_event(update_payload(1, 3, U"改")),
            "data: {\"index\": 1, \"total\": 3, \"update\": true, \"new\": \"改\"}\n\n");
  // A text that stands on a reviewer's answer says so, last.
  EXPECT_EQ(format_event(update_payload(1, 3, U"改", true)),
            "data: {\"index\": 1, \"total\": 3, \"update\": true, \"new\": \"改\", \"reviewed\": true}\n\n");
  EXPECT_EQ(format_event(done_payload(0, 1, U"原", U"审", true)),
            "data: {\"index\": 0, \"total\": 1, \"done\": true, \"orig\": \"原\", \"new\": \"审\", "
            "\"reviewed\": true}\n\n");
  EXPECT_EQ(format_event(final_payload(U"全文\n第二段")),
            "data: {\"final\": true, \"result\": \"全文\\n第二段\"}\n\n");
  // The end marker is not JSON, so a reader has to recognise it before parsing the data.
  EXPECT_EQ(END_MARKER, "data: [DONE]\n\n");
}

event_generator three_events(bool* cleaned_up, bool fail_after_first) {
  struct guard {
    bool* flag;
    // The guard lives in the coroutine's frame, so the flag is set when the body finishes, when it
    // throws, or when a suspended generator is destroyed. The flag must outlive the generator.
    ~guard() { *flag = true; }
  } g{cleaned_up};
  co_yield std::string("a");
  // This runs on the second pull, after "a" has already been delivered.
  if (fail_after_first) throw std::runtime_error("boom");
  co_yield std::string("b");
  co_yield END_MARKER;
}

TEST(EventGenerator, LazyOrderedAndCleansUpWhenAbandoned) {
  bool cleaned = false;
  {
    event_generator gen = three_events(&cleaned, false);
    EXPECT_FALSE(cleaned);  // nothing runs before the first pull
    EXPECT_EQ(gen.next(), "a");
    EXPECT_FALSE(cleaned);
  }
  EXPECT_TRUE(cleaned);  // abandoned at a co_yield: locals destroyed

  cleaned = false;
  event_generator full = three_events(&cleaned, false);
  std::vector<std::string> events;
  while (auto e = full.next()) events.push_back(*e);
  EXPECT_EQ(events, (std::vector<std::string>{"a", "b", std::string(END_MARKER)}));
  EXPECT_TRUE(cleaned);
  // A finished generator can be pulled again and still reports the end; the same holds below after
  // an exception has come out of next().
  EXPECT_EQ(full.next(), std::nullopt);

  cleaned = false;
  event_generator failing = three_events(&cleaned, true);
  EXPECT_EQ(failing.next(), "a");
  EXPECT_THROW(failing.next(), std::runtime_error);
  EXPECT_TRUE(cleaned);
  EXPECT_EQ(failing.next(), std::nullopt);
}

// ---- the cancel set ---------------------------------------------------

text::json cancel_reply(const std::string& body) {
  return parsed(api_cancel(post(body)).body);
}

TEST(CancelSet, BoundsWhatItKeeps) {
  struct row {
    const char* fault;
    std::u32string rid;
    bool kept;
  };
  // The limit counts characters, not bytes: the second row takes three bytes per character in
  // UTF-8 and is still kept at exactly MAX_RID_LENGTH.
  const std::vector<row> rows = {
      {"page identifier", U"0123456789abcdef0123456789abcdef", true},
      {"longest kept", std::u32string(MAX_RID_LENGTH, U'甲'), true},
      {"rid of any length filled memory", std::u32string(MAX_RID_LENGTH + 1, U'a'), false},
      {"megabyte rid", std::u32string(1 << 20, U'b'), false},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.fault);
    text::json body = {{"rid", text::to_utf8(c.rid)}};
    const text::json r = cancel_reply(body.dump());
    EXPECT_EQ(r["success"], c.kept);
    if (!c.kept) {
      EXPECT_EQ(r["error"], "rid 过长");
      // A stream under an identifier no cancel can reach is refused the
      // same way, before any work (it used to run uncancellable).
      event_generator stream = api_rewrite_stream(post(json{{"content", "一段正文。"}, {"rid", text::to_utf8(c.rid)}}.dump()));
      std::vector<std::string> events;
      while (auto e = stream.next()) events.push_back(*e);
      // A refused stream still closes in the normal way, with one error event and then the end
      // marker.
      EXPECT_EQ(events, (std::vector<std::string>{"data: {\"error\": \"rid 过长\"}\n\n",
                                                  std::string(END_MARKER)}));
    }
    EXPECT_EQ(cancel_contains(c.rid), c.kept);
    // The cancel set is shared by the whole process, so each test removes its entries, or they
    // would still be there for the next one.
    cancel_discard(c.rid);
  }
}

TEST(CancelSet, EntriesExpire) {
  // A cancel for a stream that never starts stayed for ever.
  cancel_add(U"never-started");
  advance_cancel_clock_for_testing(CANCEL_KEEP_SECONDS / 2);
  cancel_add(U"recent");
  EXPECT_TRUE(cancel_contains(U"never-started"));
  // The first entry has now aged two halves and one second more, past its limit, while the second
  // has aged only about half. Adding the second did not renew the first.
  advance_cancel_clock_for_testing(CANCEL_KEEP_SECONDS / 2 + 1);
  EXPECT_FALSE(cancel_contains(U"never-started"));
  EXPECT_TRUE(cancel_contains(U"recent"));
  cancel_add(U"sweeps-the-old");
  advance_cancel_clock_for_testing(CANCEL_KEEP_SECONDS + 1);
  EXPECT_FALSE(cancel_contains(U"recent"));
  cancel_discard(U"sweeps-the-old");
}

TEST(CancelSet, HoldsAtMostItsLimitOldestFirst) {
  // The bound is inclusive, so one entry more than the limit is added and exactly one, r0, has to
  // go.
  for (std::size_t i = 0; i <= MAX_CANCEL_ENTRIES; ++i) {
    cancel_add(text::from_utf8("r" + std::to_string(i)));
    // The small step gives each entry its own time, so which one is oldest is never a tie.
    advance_cancel_clock_for_testing(1e-4);
  }
  EXPECT_FALSE(cancel_contains(U"r0"));
  EXPECT_TRUE(cancel_contains(U"r1"));
  EXPECT_TRUE(cancel_contains(text::from_utf8("r" + std::to_string(MAX_CANCEL_ENTRIES))));
  for (std::size_t i = 0; i <= MAX_CANCEL_ENTRIES; ++i)
    cancel_discard(text::from_utf8("r" + std::to_string(i)));
}

}  // namespace
}  // namespace scriv::service
