// Applying a review to one paragraph, against the chat-completions stand-in:
// what comes back in each case, and what is learnt from it.
#include "review/apply_review.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <future>

#include "inference/testing.h"
#include "inference/yanlan_client.h"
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
  // Takes the source first and the rewrite second, the reverse of apply_review, where the text to
  // review leads and the source follows as a fact_guard.
  std::u32string run(std::u32string_view orig, std::u32string_view text) {
    ::testing::internal::CaptureStdout();
    auto out = apply_review(text, facts::fact_guard(orig), U"", U"", true);
    (void)::testing::internal::GetCapturedStdout();
    return out;
  }
  json lessons() const { return _load_local()["lessons"]; }
  // Looks for the file itself, so even a store written without a single lesson would count as
  // something learnt.
  bool store_exists() const { return fs::exists(dir() / "yanlan_errors.json"); }
  // Runs before the ReviewEnv part is destroyed, so no background upload is still at work when the
  // base class cleans up.
  ~apply() override { wait_for_lesson_uploads(); }
};

// The rewrites differ from their sources in small ways (a doubled space, a missing full stop),
// which shows that it is the rewrite that comes back, untidied.
TEST_F(apply, HeadingAndSummaryComeBackUnchangedWithoutAReview) {
  standin chat({"/v1/chat/completions text \"改过的标题\""});
  store_review(chat);
  EXPECT_EQ(run(U"第一章 总论", U"第一章  总论"), U"第一章  总论");
  EXPECT_EQ(run(U"摘要：本文讨论绿化。", U"摘要：本文谈绿化"), U"摘要：本文谈绿化");
  EXPECT_TRUE(chat.requests().empty());
}

TEST_F(apply, NoUsableAnswerKeepsTheRewriteAndLearnsNothing) {
  const std::u32string orig = U"全县去年有十八万人参加了植树活动。";
  const std::u32string deai = U"去年全县共有十八万人参与植树。";
  // No key anywhere: no request at all.
  EXPECT_EQ(run(orig, deai), deai);
  // The answer is only spaces and a line break, which counts as no answer; the single request
  // checked below shows that it is not asked for again.
  standin chat({"/v1/chat/completions text \"  \\n \""});
  store_review(chat);
  EXPECT_EQ(run(orig, deai), deai);
  EXPECT_EQ(chat.requests().size(), 1u);
  EXPECT_FALSE(store_exists());
}

// The rewrite turned 十八万 (180,000) into 1.8万 (18,000). The lesson pairs the rewrite's sentence
// with the reviewer's, both without the closing 。, and keeps the source paragraph as its original.
TEST_F(apply, ReviewedTextIsUsedAndItsHardErrorLearnt) {
  const std::u32string orig = U"全县去年有十八万人参加了植树活动，大家干劲很足。";
  const std::u32string deai = U"去年全县共有1.8万人参与植树，干劲十足。";
  standin chat({"/v1/chat/completions text \"去年全县共有十八万人参与植树，干劲十足。\""});
  store_review(chat);
  const std::u32string out = run(orig, deai);
  EXPECT_NE(text::to_utf8(out).find("十八万人"), std::string::npos) << text::to_utf8(out);
  json l = lessons();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["type"], "数字错误");
  EXPECT_EQ(l[0]["error_sentence"], "去年全县共有1.8万人参与植树，干劲十足");
  EXPECT_EQ(l[0]["fixed_sentence"], "去年全县共有十八万人参与植树，干劲十足");
  EXPECT_EQ(l[0]["original"], text::to_utf8(orig));
}

TEST_F(apply, AReviewerThatCorrectsNothingChangesNothing) {
  // Even a rewrite that still copies its source comes back byte for byte
  // (the route's own copy repair deals with it), and nothing is learnt.
  const std::u32string orig = U"全县有十八万人，因此大家都非常高兴，纷纷走上街头庆祝。";
  // The second answer differs from the rewrite only by a line break after the comma, which must
  // not count as a correction.
  for (const char* answer : {"/v1/chat/completions ok",
                             "/v1/chat/completions text \"全县有十八万人，因此大家都非常高兴，\\n纷纷走上街头庆祝。\""}) {
    standin chat({answer});
    store_review(chat);
    // Calls the outcome form directly, because run returns text alone and could not tell an answer
    // that changed nothing from no answer at all.
    const review_outcome out = apply_review_outcome(orig, facts::fact_guard(orig), {}, {}, true);
    EXPECT_EQ(out.text, orig) << answer;
    EXPECT_TRUE(out.answered) << answer;
    EXPECT_FALSE(out.changed) << answer;
    EXPECT_FALSE(store_exists()) << answer;
  }
}

TEST_F(apply, AReviewThatPullsTheParagraphBackToItsSourceKeepsTheRewrite) {
  const std::u32string orig = U"清晨的湖面十分平静，几只白鹭在浅水里觅食，远处的山影倒映在水中。";
  const std::u32string deai = U"天刚亮，湖上一点风也没有。白鹭在浅滩找吃的，山的影子落进了水里。";
  // The reviewer answers with the source itself, word for word, so using its text would undo the
  // whole rewrite.
  standin chat({"/v1/chat/completions text \"" + text::to_utf8(orig) + "\""});
  store_review(chat);
  EXPECT_EQ(run(orig, deai), deai);
}

// The small model family writes long: the rewrite is compressed before it
// goes to the review, and the reviewed text once more at the end. Other
// models are left as they are.
TEST_F(apply, OnTheSmallModelFamilyOverlongTextIsCompressedBeforeAndAfter) {
  const std::u32string orig = U"全县今年新建了12所学校，招收学生3000人。";
  const std::u32string deai =
      U"今年全县一共新建了12所学校。这些学校总共招收了3000名学生。这件事情让很多家长感到非常高兴。"
      U"大家纷纷表示孩子上学更方便了。教育部门也表示会继续努力。";
  standin chat({"/v1/chat/completions text \"今年全县新建学校12所。共招收学生3000名。家长们都很高兴。"
                "孩子们上学方便多了。教育部门会继续努力。老师们也很开心。\""});
  store_review(chat);
  // An engine folder whose model measures 1.5 GiB (a sparse file).
  scriv::testing::temp_dir engine;
  const fs::path base = engine.path() / "p" / "s";
  fs::create_directories(base);
  scriv::testing::write_file(base / "YanlanAPI.exe", "x");
  // resize_file needs an existing file, so the lambda first creates an empty one and then hands
  // over its path.
  fs::resize_file([&] {
    scriv::testing::write_file(base / "Yanlan.lmke", "");
    return base / "Yanlan.lmke";
  }(), 3ull << 29);
  // The order matters: the small-model row needs the model file, and the second row deletes it.
  struct row {
    bool small;
    std::size_t compressions;
  } rows[] = {{true, 2}, {false, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.small ? "small model family" : "other model");
    if (!r.small) fs::remove(base / "Yanlan.lmke");
    // Resets the engine state for each row, so that the model check below reflects the folder as
    // it is now.
    inference::reset_engine_manager_state_for_testing(base.string());
    ASSERT_EQ(inference::_is_qwen_model(), r.small);
    const std::size_t before = chat.requests().size();
    ::testing::internal::CaptureStdout();
    const std::string out =
        text::to_utf8(apply_review(deai, facts::fact_guard(orig), U"", U"", true));
    const std::string log = ::testing::internal::GetCapturedStdout();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find("[超长压缩]", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, r.compressions) << log;
    ASSERT_EQ(chat.requests().size(), before + 1);
    const json body = *text::parse_json(chat.requests().back()["body"].get<std::string>());
    const std::string sent = body["messages"][1]["content"];
    // Searches only from the rewrite's marker onwards, so text earlier in the message cannot
    // satisfy the checks. A missing marker makes substr throw.
    const std::string reviewed_part = sent.substr(sent.find("【降味后】"));
    if (r.small) {
      // Step 2: the facts' sentences went to the review, not the padding.
      EXPECT_NE(reviewed_part.find("3000名学生"), std::string::npos) << sent;
      EXPECT_EQ(reviewed_part.find("家长感到"), std::string::npos) << sent;
      // Step 11: the long answer is cut down too, its facts first.
      EXPECT_NE(out.find("3000"), std::string::npos) << out;
      EXPECT_EQ(out.find("老师们也很开心"), std::string::npos) << out;
      // The source has 23 characters, so the limit is 46; the reviewer's answer has 59 and would
      // fail uncut.
      EXPECT_LT(text::from_utf8(out).size(), 2 * orig.size()) << out;
    } else {
      EXPECT_NE(reviewed_part.find("家长感到"), std::string::npos) << sent;
      EXPECT_NE(out.find("老师们也很开心"), std::string::npos) << out;
    }
  }
  // The engine state outlives this test, while the temporary folder it points to does not.
  inference::reset_engine_manager_state_for_testing(std::nullopt);
}

TEST_F(apply, TwoWorkersGetTheirOwnAnswersInAnyOrder) {
  // The first answer is held for half a second so that the second can overtake it; answers matched
  // by arrival order would then be swapped.
  standin chat({"/v1/chat/completions when \"苹果\" hang 0.5 text \"他买了3斤苹果，付了12元。\"",
                "/v1/chat/completions when \"香蕉\" text \"她买了5斤香蕉，付了20元。\""});
  store_review(chat);
  // The async policy forces real threads; a deferred call would run only inside get(), one after
  // the other.
  auto a = std::async(std::launch::async, [] {
    return apply_review(U"他买了3斤苹果，花费12元。",
                        facts::fact_guard(U"他买了三斤苹果，一共花了十二元钱。"), U"", U"", true);
  });
  auto b = std::async(std::launch::async, [] {
    return apply_review(U"她买了5斤香蕉，花费20元。",
                        facts::fact_guard(U"她买了五斤香蕉，一共花了二十元钱。"), U"", U"", true);
  });
  ::testing::internal::CaptureStdout();
  const std::string ra = text::to_utf8(a.get()), rb = text::to_utf8(b.get());
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_NE(ra.find("苹果"), std::string::npos) << ra;
  // Neither the source nor the rewrite contains 付了, so finding it proves that the reviewer's text
  // was used, whereas the fruit's name alone would also match a rewrite that was kept.
  EXPECT_NE(ra.find("付了"), std::string::npos) << ra;
  EXPECT_NE(rb.find("香蕉"), std::string::npos) << rb;
  EXPECT_NE(rb.find("付了"), std::string::npos) << rb;
  EXPECT_EQ(chat.requests().size(), 2u);
}

}  // namespace
}  // namespace scriv::review::testing
