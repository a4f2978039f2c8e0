// The text members of a request body: what reads as text, as empty, and the
// one refusal, which names the kind of value and never the value.
#include "platform/json_field.h"

#include <gtest/gtest.h>

#include <string>

using namespace scriv;

TEST(ReadTextField, ReadsTextAndFalseValuesAndRefusesOtherKinds) {
  const text::json body = text::json::parse(R"({
    "text": " \u3000改写\n", "empty": "", "null": null, "zero": 0, "no": false, "list": [],
    "number": 123, "yes": true, "array": ["secret"], "object": {"k": "secret"}})");
  struct row {
    const char* key;
    std::u32string text;
    std::string error;  // empty: read
  } rows[] = {
      {"text", U"改写", ""},
      {"absent", U"", ""},
      {"empty", U"", ""},
      {"null", U"", ""},
      {"zero", U"", ""},
      {"no", U"", ""},
      {"list", U"", ""},
      {"number", U"", "number 不是文本 (number)"},
      {"yes", U"", "yes 不是文本 (boolean)"},
      {"array", U"", "array 不是文本 (array)"},
      {"object", U"", "object 不是文本 (object)"},
  };
  for (const row& r : rows) {
    std::u32string out = U"stale";
    const platform::status s = platform::read_text_field(body, r.key, out);
    EXPECT_EQ(s.message(), r.error) << r.key;
    EXPECT_EQ(s.ok(), r.error.empty()) << r.key;
    EXPECT_EQ(out, r.text) << r.key;
  }
  // A body that is not an object holds no members.
  std::u32string out = U"stale";
  EXPECT_TRUE(platform::read_text_field(text::json::array({"text"}), "text", out).ok());
  EXPECT_EQ(out, U"");
}
