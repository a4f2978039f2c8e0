// Faithful rewrites through per-paragraph /api/rewrite: the engine double
// answers each source paragraph with a correct paraphrase (other words,
// another order, other numeral forms), and the reply keeps every fact of it
// as the engine wrote it; rewrites that damaged a fact come back repaired.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/scrivd_fixture.h"
#include "text/json.h"

namespace scriv::service {
namespace {

struct row {
  const char* source;
  const char* engine;
  std::vector<const char*> must;      // what the reply holds
  std::vector<const char*> must_not;  // what it never holds
};

const std::vector<row>& rows() {
  static const std::vector<row> r = {
      // lone place characters in words, numeral runs with 两
      {"他今年5岁。", "他今年五岁，十分可爱。", {"十分可爱"}, {"5分"}},
      {"今年利润增长了5%。", "今年利润增长了百分之五。", {"5%"}, {"5分之"}},
      {"共有200多人参加。", "参加的有两百多人。", {"两百多人"}, {"两200"}},
      {"共有5人参加。", "共有五位老百姓参加。", {"老百姓"}, {"老5姓"}},
      // numbers reordered inside one source clause
      {"价格从100元涨到150元。", "价格涨到了150元，原来是100元。", {"涨到了150元", "原来是100元"}, {}},
      {"甲地有3所学校和5家医院。", "甲地有5家医院和3所学校。", {"5家医院", "3所学校"}, {}},
      {"乙地的价格从300元涨到450元。", "乙地的价格从300元涨到460元。", {"从300元涨到450元"}, {"460"}},
      // currency words
      {"公司投资了100万美金。", "公司投入了100万美元。", {"100万美元"}, {"美。"}},
      {"公司投资了500万港币。", "公司投入了500万港元。", {"500万港元"}, {"港。"}},
      {"他一共花了5万块钱。", "他总共花了5万元。", {"5万元"}, {}},
      // names
      {"我们的目标是发展经济。我们的任务是深化改革。", "目标在于发展经济，任务则是深化改革。",
       {"发展经济，", "任务则是"}, {"我们"}},
      {"北京大学成立于1898年。北京大学是中国最早的国立大学。", "北大成立于1898年，是中国最早的国立大学。",
       {"北大成立于1898年，是"}, {"年北京大学"}},
      {"两江总督上奏朝廷。两江总督很快得到回复。", "两江总管上奏朝廷。两江总管很快得到回复。",
       {"两江总督上奏", "两江总督很快"}, {"总管"}},
      // percent numerals with decimals
      {"今年增长了12.5%。", "今年增长了百分之十二点五。", {"12.5%"}, {"%点"}},
      {"利率下调了0.5%。", "利率下调了百分之零点五。", {"0.5%"}, {"%点"}},
      // ranges with 两
      {"这件事用了两三天。", "这件事用了两到三天。", {"两到三天"}, {"两两"}},
      {"门口来了一两个人。", "门口来了一到两个人。", {"一到两个人"}, {"两一两"}},
      // a longer noun after a historical unit
      {"家里有30亩田。", "他家有30亩农田。", {"30亩农田"}, {"田田"}},
      {"他买了5升米。", "他买回5升大米。", {"5升大米"}, {"米米"}},
      // years in 〇 digits
      {"2019年经济增长。", "二〇一九年经济增长。", {"二〇一九年"}, {"二〇2019"}},
      // a number the engine wrote as a vague word
      {"这款搭载RTX 4060的笔记本电脑很轻。", "这款搭载RTX 不少的笔记本电脑很轻。", {"RTX 4060的"}, {"不少"}},
  };
  return r;
}

std::string rewrite(testing::scrivd_with_engine_double& service, const std::string& content,
                    std::string* error) {
  text::json body = {{"content", content}, {"level", 3}, {"skip_review", true}};
  auto reply = service.post("/api/rewrite", body);
  if (!reply || reply->status != 200) {
    *error = reply ? "HTTP " + std::to_string(reply->status) + " " + reply->body : "no reply";
    return "";
  }
  auto parsed = text::parse_json(reply->body);
  if (!parsed || !(*parsed)["result"].is_string()) {
    *error = reply->body;
    return "";
  }
  return (*parsed)["result"].get<std::string>();
}

// A single short sentence passes unchanged, without the engine: every
// paragraph gets a second sentence, the same in source and rewrite.
constexpr const char* SECOND = "大家对此都很关心。";

TEST(FaithfulRewriteEndToEnd, PerParagraphRepliesKeepEveryFact) {
  text::json entries = text::json::array();
  for (const auto& r : rows())
    entries.push_back({{"when", std::string(r.source) + SECOND},
                       {"answers", {std::string(r.engine) + SECOND}}});
  testing::scrivd_with_engine_double service({"", false, true});
  const auto answers = service.dir() / "answers.json";
  testing::write_file(answers, text::write_request_body(entries));
  testing::write_file(service.dir() / "YanlanAPI_cpu" / "engine_double.scenario",
                      "answers=" + answers.string() + "\nanswer=paragraph\n");
  httplib::Client probe("127.0.0.1", 5005);
  for (int i = 0; i < 400; ++i) {
    if (auto s = probe.Get("/api/status");
        s && s->body.find("\"isModelLoaded\":true") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const auto& r : rows()) {
    std::string error;
    const std::string result = rewrite(service, std::string(r.source) + SECOND, &error);
    ASSERT_TRUE(error.empty()) << r.source << ": " << error << "\n" << service.log();
    for (const char* m : r.must)
      EXPECT_NE(result.find(m), std::string::npos)
          << r.source << " / " << r.engine << " -> " << result << " lacks " << m;
    for (const char* m : r.must_not)
      EXPECT_EQ(result.find(m), std::string::npos)
          << r.source << " / " << r.engine << " -> " << result << " holds " << m;
  }
  if (::testing::Test::HasFailure()) std::printf("%s\n", service.log().c_str());
}

}  // namespace
}  // namespace scriv::service
