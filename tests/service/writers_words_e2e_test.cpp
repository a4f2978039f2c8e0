// Correct paraphrases through the real scrivd with the engine double, on both
// routes and in both modes: the closing chain, the engine-free light rewrite
// and the per-paragraph finishing give the writer's codes, names, words and
// marks back as they stand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/answer_cases.h"
#include "support/scrivd_fixture.h"
#include "text/json.h"

namespace scriv::service {
namespace {

using e2e_case = testing::answer_case;

const std::vector<e2e_case> CASES = {
    {"phone number",
     "招生办电话是010-62753333，欢迎来电咨询。",
     "欢迎来电咨询，招生办的电话是010-62753333。",
     {"010-62753333"},
     {"010到"}},
    {"Latin names and addresses",
     "他主要学的是C++，资料见www.cpta.com.cn网站。",
     "他主修的是C++，相关资料可以在www.cpta.com.cn网站上查到。",
     {"C++", "www.cpta.com.cn"},
     {"C+，", "www。"}},
    {"when-frame words",
     "当地村民单程要走2个小时才能到镇上。",
     "当地村民单程得走2个小时才能赶到镇上。",
     {"当地村民", "个小时"},
     {"小的时候"}},
    {"measure word before a longer word",
     "村里已经有36个个体户，日子越过越好。",
     "如今村里已经有36个个体户，日子越过越好了。",
     {"个个体户"},
     {}},
    {"enumeration",
     "需要三样材料：首先，户口本；其次，身份证；最后，照片。",
     "一共要准备三样材料：首先，户口本；其次，身份证；最后，照片。",
     {"户口本；", "身份证；", "最后，照片"},
     {"首先", "其次"}},  // stock markers of generated text, the source's too
    {"names through the light rewrite",
     "香港特别行政区政府负责统筹这块业务。",
     "香港特别行政区政府负责统筹这块业务。",
     {"香港特别行政区政府"},
     {"格外行政区", "这片"}},
};

void run_cases(bool whole) {
  testing::scrivd_with_engine_double service(
      {"answer=paragraph", whole, true, text::write_request_body(testing::answer_script({&CASES}))});
  ASSERT_TRUE(service.engine_ready()) << service.log();
  const char* mode = whole ? "whole-article" : "per-paragraph";
  for (const char* route : {"/api/rewrite", "/api/rewrite/stream"}) {
    for (const auto& c : CASES) {
      std::string error;
      const std::string result = service.rewrite_result(route, c.source, &error);
      ASSERT_TRUE(error.empty()) << mode << " " << route << " " << c.name << ": " << error << "\n"
                                 << service.log();
      testing::expect_result_of(c, result, std::string(mode) + " " + route);
    }
  }
}

TEST(WritersWordsEndToEnd, WholeArticleMode) { run_cases(true); }
TEST(WritersWordsEndToEnd, PerParagraphMode) { run_cases(false); }

}  // namespace
}  // namespace scriv::service
