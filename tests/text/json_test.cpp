// The four JSON wire formats must match the reference writers byte for byte:
// the web page, the engine and stored files all read what these produce. The
// expected texts below were produced by the reference writers from the same
// input documents.
#include "text/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <chrono>

namespace scriv::text {
namespace {

struct wire_case {
  const char* name;
  const char* input;  // parsed first, so member order and number kinds come from the reader
  const char* route_reply;
  const char* event_payload;
  const char* request_body;
  const char* json_file;
};

const wire_case WIRE_CASES[] = {
    {"nesting", R"J({"z":{"b":[1,{"y":null,"a":true}],"a":false},"m":[],"e":{},"a":[[],[{}]]})J",
     R"J({"a":[[],[{}]],"e":{},"m":[],"z":{"a":false,"b":[1,{"a":true,"y":null}]}}
)J",
     R"J({"z": {"b": [1, {"y": null, "a": true}], "a": false}, "m": [], "e": {}, "a": [[], [{}]]})J",
     R"J({"z": {"b": [1, {"y": null, "a": true}], "a": false}, "m": [], "e": {}, "a": [[], [{}]]})J",
     R"J({
  "z": {
    "b": [
      1,
      {
        "y": null,
        "a": true
      }
    ],
    "a": false
  },
  "m": [],
  "e": {},
  "a": [
    [],
    [
      {}
    ]
  ]
})J"},
    {"chinese", R"J({"text":"降AI 改写，“引号”。","键":"值"})J",
     R"J({"text":"\u964dAI \u6539\u5199\uff0c\u201c\u5f15\u53f7\u201d\u3002","\u952e":"\u503c"}
)J",
     R"J({"text": "降AI 改写，“引号”。", "键": "值"})J",
     R"J({"text": "\u964dAI \u6539\u5199\uff0c\u201c\u5f15\u53f7\u201d\u3002", "\u952e": "\u503c"})J",
     R"J({
  "text": "降AI 改写，“引号”。",
  "键": "值"
})J"},
    {"beyond_bmp", R"J({"emoji":"😀𠀀\ud83d\ude00"})J",
     R"J({"emoji":"\ud83d\ude00\ud840\udc00\ud83d\ude00"}
)J",
     R"J({"emoji": "😀𠀀😀"})J",
     R"J({"emoji": "\ud83d\ude00\ud840\udc00\ud83d\ude00"})J",
     R"J({
  "emoji": "😀𠀀😀"
})J"},
    {"controls", R"J({"s":"a\"b\\c/\n\r\t\b\f\u0001\u001f\u007f\u0080\u2028"})J",
     R"J({"s":"a\"b\\c/\n\r\t\b\f\u0001\u001f\u007f\u0080\u2028"}
)J",
     "{\"s\": \"a\\\"b\\\\c/\\n\\r\\t\\b\\f\\u0001\\u001f\177\302\200\342\200\250\"}",
     R"J({"s": "a\"b\\c/\n\r\t\b\f\u0001\u001f\u007f\u0080\u2028"})J",
     "{\n  \"s\": \"a\\\"b\\\\c/\\n\\r\\t\\b\\f\\u0001\\u001f\177\302\200\342\200\250\"\n}"},
    {"floats", R"J([0.5,1.0,1e-05,1e+16,1e16,9999999999999998.0,0.0001,0.00011,123456789.125,-0.0,0.1,1.5e300,-2.5e-7,3.14159])J",
     R"J([0.5,1.0,1e-05,1e+16,1e+16,9999999999999998.0,0.0001,0.00011,123456789.125,-0.0,0.1,1.5e+300,-2.5e-07,3.14159]
)J",
     R"J([0.5, 1.0, 1e-05, 1e+16, 1e+16, 9999999999999998.0, 0.0001, 0.00011, 123456789.125, -0.0, 0.1, 1.5e+300, -2.5e-07, 3.14159])J",
     R"J([0.5, 1.0, 1e-05, 1e+16, 1e+16, 9999999999999998.0, 0.0001, 0.00011, 123456789.125, -0.0, 0.1, 1.5e+300, -2.5e-07, 3.14159])J",
     R"J([
  0.5,
  1.0,
  1e-05,
  1e+16,
  1e+16,
  9999999999999998.0,
  0.0001,
  0.00011,
  123456789.125,
  -0.0,
  0.1,
  1.5e+300,
  -2.5e-07,
  3.14159
])J"},
    {"integers", R"J([0,-1,42,-42,9223372036854775807,-9223372036854775808,18446744073709551615])J",
     R"J([0,-1,42,-42,9223372036854775807,-9223372036854775808,18446744073709551615]
)J",
     R"J([0, -1, 42, -42, 9223372036854775807, -9223372036854775808, 18446744073709551615])J",
     R"J([0, -1, 42, -42, 9223372036854775807, -9223372036854775808, 18446744073709551615])J",
     R"J([
  0,
  -1,
  42,
  -42,
  9223372036854775807,
  -9223372036854775808,
  18446744073709551615
])J"},
    {"literals", R"J({"t":true,"f":false,"n":null})J",
     R"J({"f":false,"n":null,"t":true}
)J",
     R"J({"t": true, "f": false, "n": null})J",
     R"J({"t": true, "f": false, "n": null})J",
     R"J({
  "t": true,
  "f": false,
  "n": null
})J"},
    {"key_order", R"J({"b":1,"a":2,"中":3,"B":4,"é":5,"😀":6,"\uffff":7,"":8,"aa":9})J",
     R"J({"":8,"B":4,"a":2,"aa":9,"b":1,"\u00e9":5,"\u4e2d":3,"\uffff":7,"\ud83d\ude00":6}
)J",
     "{\"b\": 1, \"a\": 2, \"中\": 3, \"B\": 4, \"é\": 5, \"😀\": 6, \"\357\277\277\": 7, \"\": 8, \"aa\": 9}",
     R"J({"b": 1, "a": 2, "\u4e2d": 3, "B": 4, "\u00e9": 5, "\ud83d\ude00": 6, "\uffff": 7, "": 8, "aa": 9})J",
     "{\n  \"b\": 1,\n  \"a\": 2,\n  \"中\": 3,\n  \"B\": 4,\n  \"é\": 5,\n  \"😀\": 6,\n  \"\357\277\277\": 7,\n  \"\": 8,\n  \"aa\": 9\n}"},
    {"top_string", R"J("降\n")J",
     R"J("\u964d\n"
)J",
     R"J("降\n")J",
     R"J("\u964d\n")J",
     R"J("降\n")J"},
    {"top_number", R"J(-7)J",
     R"J(-7
)J",
     R"J(-7)J",
     R"J(-7)J",
     R"J(-7)J"},
    {"empty_object", R"J({})J",
     R"J({}
)J",
     R"J({})J",
     R"J({})J",
     R"J({})J"},
    {"empty_array", R"J([])J",
     R"J([]
)J",
     R"J([])J",
     R"J([])J",
     R"J([])J"},
    {"event_payload", R"J({"index":0,"total":3,"done":true,"orig":"原文\"一\"","new":"新文\\n"})J",
     R"J({"done":true,"index":0,"new":"\u65b0\u6587\\n","orig":"\u539f\u6587\"\u4e00\"","total":3}
)J",
     R"J({"index": 0, "total": 3, "done": true, "orig": "原文\"一\"", "new": "新文\\n"})J",
     R"J({"index": 0, "total": 3, "done": true, "orig": "\u539f\u6587\"\u4e00\"", "new": "\u65b0\u6587\\n"})J",
     R"J({
  "index": 0,
  "total": 3,
  "done": true,
  "orig": "原文\"一\"",
  "new": "新文\\n"
})J"},
};

TEST(JsonWriters, ByteExactOnReferenceTable) {
  for (const wire_case& c : WIRE_CASES) {
    SCOPED_TRACE(c.name);
    const std::optional<json> value = parse_json(c.input);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(write_route_reply(*value), c.route_reply);
    EXPECT_EQ(write_event_payload(*value), c.event_payload);
    EXPECT_EQ(write_request_body(*value), c.request_body);
    EXPECT_EQ(write_json_file(*value), c.json_file);
  }
}

TEST(JsonWriters, ValuesBuiltInCode) {
  json v = json::object();
  v["ratio"] = 1.0;          // a double that happens to be integral keeps ".0"
  v["count"] = 3;            // an integer stays an integer
  v["small"] = 1e-5;
  v["nan"] = std::numeric_limits<double>::quiet_NaN();
  v["inf"] = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(write_event_payload(v),
            R"({"ratio": 1.0, "count": 3, "small": 1e-05, "nan": NaN, "inf": -Infinity})");

  // Broken bytes put into a value by code still give well-formed output.
  json broken = json::object();
  broken["t"] = std::string("a\xff" "b");
  EXPECT_EQ(write_route_reply(broken), "{\"t\":\"a\\ufffdb\"}\n");
  EXPECT_EQ(write_event_payload(broken), "{\"t\": \"a\xef\xbf\xbd" "b\"}");
}

TEST(JsonWriters, StringLiteralIsAsciiAndEscaped) {
  // The launcher puts these literals into page scripts: nothing in the text
  // may end the string or carry a raw line separator.
  EXPECT_EQ(json_string_literal("新版本 v2"), "\"\\u65b0\\u7248\\u672c v2\"");
  EXPECT_EQ(json_string_literal("a\"b\\c\n\xe2\x80\xa8'"), "\"a\\\"b\\\\c\\n\\u2028'\"");
  EXPECT_EQ(json_string_literal("x\xff"), "\"x\\ufffd\"");
  EXPECT_EQ(json_string_literal(""), "\"\"");
}

TEST(JsonReader, RejectsWhatIsNotJson) {
  const char* const bad[] = {
      "",
      "   ",
      "{",
      "{\"a\":1,}",
      "[1 2]",
      "{\"a\":1} x",
      "'single'",
      "NaN",
      "{\"a\":\"\xff\"}",             // invalid UTF-8
      "{\"a\":\"\xc0\xaf\"}",         // overlong encoding
      "{\"a\":\"\xed\xa0\x80\"}",     // encoded surrogate
      "\"\\ud800\"",                  // lone high surrogate escape
      "\"\\udc00\"",                  // lone low surrogate escape
      "\"\\ud800x\"",
      "\"a\nb\"",                     // raw control character in a string
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_json(text).has_value());
  }
}

TEST(JsonReader, RefusesRunawayNesting) {
  const std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(parse_json(ok).has_value());
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(parse_json(deep).has_value());
  // Brackets inside strings do not count.
  const std::string quoted = "[\"" + std::string(5000, '[') + "\\\"\"]";
  EXPECT_TRUE(parse_json(quoted).has_value());
}

TEST(JsonReader, KeepsMemberOrderAndNumberKinds) {
  const auto v = parse_json(" {\"z\": 1, \"a\": 2.0, \"m\": \"\\ud83d\\ude00\", \"z\": 3}\n");
  ASSERT_TRUE(v.has_value());
  // A repeated key keeps its first place and its last value.
  EXPECT_EQ(write_event_payload(*v), "{\"z\": 3, \"a\": 2.0, \"m\": \"\xf0\x9f\x98\x80\"}");
  EXPECT_TRUE((*v)["z"].is_number_integer());
  EXPECT_TRUE((*v)["a"].is_number_float());
}

// The reader builds what nlohmann's own ordered parser builds, member order
// and repeated keys included, on objects small and large (the large ones
// are indexed).
TEST(JsonReader, BuildsWhatTheLibraryBuilds) {
  std::string wide = "{";
  for (int i = 0; i < 300; ++i) wide += "\"k" + std::to_string(i % 150) + "\": [" + std::to_string(i) + ", {\"i\": " + std::to_string(i) + "}],";
  wide += "\"k7\": {\"nested\": {\"k7\": null}}}";
  const std::string docs[] = {
      "null", "true", "-12", "18446744073709551615", "1.5e300", "\"t\"", "[]", "{}",
      "[1, [2, [3, {}]], {\"a\": [], \"b\": {\"c\": \"d\"}}]",
      "{\"a\": 1, \"b\": {\"a\": 2, \"a\": [3]}, \"a\": {\"x\": 1}}",
      "[{\"dup\": 1, \"dup\": 2}, {\"dup\": 3}]",
      wide,
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc.substr(0, 60));
    const auto got = parse_json(doc);
    ASSERT_TRUE(got.has_value());
    const json want = json::parse(doc);
    EXPECT_EQ(write_event_payload(*got), write_event_payload(want));
  }
}

// A body of many keys cost quadratic time: 100,000 keys took 30 s, a 4 MiB
// body minutes. Both now parse in a moment (bounded generously here).
TEST(JsonReader, ManyKeysParseInLinearTime) {
  for (const std::size_t keys : {100000u, 350000u}) {
    std::string body = "{";
    for (std::size_t i = 0; i < keys; ++i) body += "\"" + std::to_string(i) + "\":0,";
    body += "\"content\":\"正文\"}";
    ASSERT_LE(body.size(), std::size_t{4} << 20);
    const auto start = std::chrono::steady_clock::now();
    const auto v = parse_json(body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << keys;
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->size(), keys + 1);
    EXPECT_EQ((*v)["content"], "正文");
    EXPECT_EQ(v->begin().key(), "0");
  }
}

TEST(JsonTruthiness, FollowsRequestValueRule) {
  struct truth_case {
    const char* text;
    bool truthy;
  };
  const truth_case cases[] = {
      {"null", false},   {"false", false}, {"0", false},     {"0.0", false},
      {"-0.0", false},   {"\"\"", false},  {"[]", false},    {"{}", false},
      {"true", true},    {"1", true},      {"-1", true},     {"0.5", true},
      {"\"false\"", true}, {"\"0\"", true}, {"\" \"", true}, {"[0]", true},
      {"{\"a\":null}", true}, {"18446744073709551615", true},
  };
  for (const truth_case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse_json(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(is_truthy(*v), c.truthy);
  }
}

TEST(JsonGetText, StringMembersOnly) {
  const auto v = parse_json(R"({"content":"降AI😀","n":5,"nil":null})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(get_text(*v, "content"), U"降AI😀");
  EXPECT_EQ(get_text(*v, "n", U"x"), U"x");
  EXPECT_EQ(get_text(*v, "nil", U"x"), U"x");
  EXPECT_EQ(get_text(*v, "absent", U"fb"), U"fb");
  EXPECT_EQ(get_text(json::array({"content"}), "content", U"fb"), U"fb");
}

}  // namespace
}  // namespace scriv::text
