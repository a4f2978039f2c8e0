// Applying a review to one paragraph, against the chat-completions stand-in:
// what comes back in each case, and what is learnt from it.
#include "review/apply_review.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <future>

#include "review/claude_config.h"
#include "review/yanlan_brain_local.h"
#include "review_fixture.h"
#include "text/utf8.h"

namespace scriv::review::testing {
namespace {

namespace fs = std::filesystem;
using text::json;

class apply : public ReviewEnv {
 protected:
  void use(const standin& chat) {
    ASSERT_TRUE(update_claude_cfg([&](json& c) {
      c["claude_key"] = "sk-stored-key";
      c["claude_url"] = chat.url("/v1/chat/completions");
    }).ok());
  }
  std::u32string run(std::u32string_view orig, std::u32string_view text) {
    ::testing::internal::CaptureStdout();
    auto out = apply_review(orig, text, U"", U"", true);
    (void)::testing::internal::GetCapturedStdout();
    return out;
  }
  json lessons() const { return _load_local()["lessons"]; }
  bool store_exists() const { return fs::exists(dir() / "yanlan_errors.json"); }
  ~apply() override { wait_for_lesson_uploads(); }
};

TEST_F(apply, HeadingAndSummaryComeBackUnchangedWithoutAReview) {
  standin chat({"/v1/chat/completions text \"改过的标题\""});
  use(chat);
  EXPECT_EQ(run(U"第一章 总论", U"第一章  总论"), U"第一章  总论");
  EXPECT_EQ(run(U"摘要：本文讨论绿化。", U"摘要：本文谈绿化"), U"摘要：本文谈绿化");
  EXPECT_TRUE(chat.requests().empty());
}

TEST_F(apply, NoUsableAnswerKeepsTheRewriteAndLearnsNothing) {
  const std::u32string orig = U"全县去年有十八万人参加了植树活动。";
  const std::u32string deai = U"去年全县共有十八万人参与植树。";
  // No key anywhere: no request at all.
  EXPECT_EQ(run(orig, deai), deai);
  standin chat({"/v1/chat/completions text \"  \\n \""});
  use(chat);
  EXPECT_EQ(run(orig, deai), deai);
  EXPECT_EQ(chat.requests().size(), 1u);
  EXPECT_FALSE(store_exists());
}

TEST_F(apply, ReviewedTextIsUsedAndItsHardErrorLearnt) {
  const std::u32string orig = U"全县去年有十八万人参加了植树活动，大家干劲很足。";
  const std::u32string deai = U"去年全县共有1.8万人参与植树，干劲十足。";
  standin chat({"/v1/chat/completions text \"去年全县共有十八万人参与植树，干劲十足。\""});
  use(chat);
  const std::u32string out = run(orig, deai);
  EXPECT_NE(text::to_utf8(out).find("十八万人"), std::string::npos) << text::to_utf8(out);
  json l = lessons();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["type"], "数字错误");
  EXPECT_EQ(l[0]["error_sentence"], "去年全县共有1.8万人参与植树，干劲十足");
  EXPECT_EQ(l[0]["fixed_sentence"], "去年全县共有十八万人参与植树，干劲十足");
  EXPECT_EQ(l[0]["original"], text::to_utf8(orig));
}

TEST_F(apply, TheSystemsOwnEditsAreNotLearntAsCorrections) {
  // The rewrite still copies its source and the reviewer changes nothing: the
  // repair and the closeness step rewrite it, but those edits are ours.
  const std::u32string orig = U"全县有十八万人，因此大家都非常高兴，纷纷走上街头庆祝。";
  standin chat({"/v1/chat/completions ok"});
  use(chat);
  const std::u32string out = run(orig, orig);
  EXPECT_NE(out, orig) << "the copy was expected to be rewritten";
  EXPECT_FALSE(store_exists()) << text::to_utf8(out);
}

TEST_F(apply, AReviewThatPullsTheParagraphBackToItsSourceKeepsTheRewrite) {
  const std::u32string orig = U"清晨的湖面十分平静，几只白鹭在浅水里觅食，远处的山影倒映在水中。";
  const std::u32string deai = U"天刚亮，湖上一点风也没有。白鹭在浅滩找吃的，山的影子落进了水里。";
  standin chat({"/v1/chat/completions text \"" + text::to_utf8(orig) + "\""});
  use(chat);
  EXPECT_EQ(run(orig, deai), deai);
}

TEST_F(apply, TwoWorkersGetTheirOwnAnswersInAnyOrder) {
  standin chat({"/v1/chat/completions when \"苹果\" hang 0.5 text \"他买了3斤苹果，付了12元。\"",
                "/v1/chat/completions when \"香蕉\" text \"她买了5斤香蕉，付了20元。\""});
  use(chat);
  auto a = std::async(std::launch::async, [] {
    return apply_review(U"他买了三斤苹果，一共花了十二元钱。", U"他买了3斤苹果，花费12元。", U"", U"", true);
  });
  auto b = std::async(std::launch::async, [] {
    return apply_review(U"她买了五斤香蕉，一共花了二十元钱。", U"她买了5斤香蕉，花费20元。", U"", U"", true);
  });
  ::testing::internal::CaptureStdout();
  const std::string ra = text::to_utf8(a.get()), rb = text::to_utf8(b.get());
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_NE(ra.find("苹果"), std::string::npos) << ra;
  EXPECT_NE(ra.find("付了"), std::string::npos) << ra;
  EXPECT_NE(rb.find("香蕉"), std::string::npos) << rb;
  EXPECT_NE(rb.find("付了"), std::string::npos) << rb;
  EXPECT_EQ(chat.requests().size(), 2u);
}

}  // namespace
}  // namespace scriv::review::testing
