// The engine double's per-paragraph abilities, spoken to directly: the
// paragraph alone (no rule lines), scripted answers per paragraph and per
// attempt, a per-paragraph delay that holds up no other request.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/test_support.h"
#include "text/json.h"

namespace scriv::testing {
namespace {

using namespace std::chrono_literals;

// Runs the engine double as a child process in a temporary directory holding its model file and
// scenario. The constructor returns once "/health" answers 200, and the destructor ends the child.
// The port is fixed at 5002, so two instances must not live at the same time.
class engine_double {
 public:
  explicit engine_double(const std::string& scenario) {
    write_file(dir_.path() / "m.gguf", "GGUF");
    write_file(dir_.path() / "engine_double.scenario", scenario);
    platform::status failure;
    child_ = platform::start_process({(bin_dir() / "YanlanAPI.exe").string(), "-m", "m.gguf",
                                      "--host", "127.0.0.1", "--port", "5002"},
                                     dir_.path().string(), (dir_.path() / "out.log").string(),
                                     &failure);
    if (!child_) {
      ADD_FAILURE() << failure.message();
      return;
    }
    httplib::Client probe("127.0.0.1", 5002);
    // Up to 200 probes with 20 ms between them: at least 4 s of waiting before the start counts as
    // failed.
    for (int i = 0; i < 200; ++i) {
      if (auto r = probe.Get("/health"); r && r->status == 200) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the double did not start";
  }
  ~engine_double() {
    if (child_) platform::terminate_process(*child_, 2);
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Each call makes its own client, so two threads can ask at once. A failed request comes back as
  // a marker text, which then shows up in the caller's comparison.
  std::string complete(const std::string& user) {
    httplib::Client client("127.0.0.1", 5002);
    client.set_read_timeout(20, 0);
    const std::string prompt = "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\n" + user +
                               "<|im_end|>\n<|im_start|>assistant\n";
    auto r = client.Post("/completion", text::write_request_body(text::json{{"prompt", prompt}}),
                         "application/json");
    if (!r) return "<no answer>";
    auto body = text::parse_json(r->body);
    return body ? (*body)["content"].get<std::string>() : "<bad json>";
  }

 private:
  temp_dir dir_;
  std::optional<platform::child_process> child_;
};

const std::string RULES =
    "每句完整、句号/感叹号/问号结尾，段落完整输出。\n"
    "⟦数字锁定⟧本段包含这些数字：3。改写后这些数字必须全部原样出现，禁止改成一半/大部分/接近等模糊说法。⟦/数字锁定⟧\n";

TEST(EngineDouble, AnswersTheParagraphAloneOrReordered) {
  {
    // The inner block ends this double before the next one binds the same port.
    engine_double d("answer=paragraph");
    EXPECT_EQ(d.complete(RULES + "他因此走了3里路。"), "他所以走了3里路。");
  }
  engine_double d("answer=reorder");
  // The second sentence comes first with its two clauses swapped; the first keeps its clause
  // order.
  EXPECT_EQ(d.complete(RULES + "他走了3里路，累了。天黑了，风很大。"), "风很大，天黑了。他走了3里路，累了。");
}

TEST(EngineDouble, ScriptedAnswersPerParagraphAndAttemptWithTheirOwnDelay) {
  temp_dir scripts;
  const auto answers = scripts.path() / "answers.json";
  // The list is used up one entry per request whose paragraph holds 慢段.
  write_file(answers, R"([{"when": "慢段", "answers": ["第一次", "", null], "delay_ms": 800}])");
  engine_double d("answer=paragraph\nanswers=" + answers.string());
  // With a deferred launch the request would not run until get(), and wait_for would report
  // deferred instead of timeout.
  auto slow = std::async(std::launch::async, [&d] { return d.complete("慢段原文。"); });
  // Lets the slow request arrive first, well inside its 800 ms delay.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(d.complete("快段原文。"), "快段原文。");
  // Answered while the slow paragraph is still waiting: not held up by it.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  // Waiting here keeps the attempts in order: the next request is surely the second.
  EXPECT_EQ(slow.get(), "第一次");
  EXPECT_EQ(d.complete("慢段原文。"), "");
  EXPECT_EQ(d.complete("慢段原文。"), "慢段原文。");  // null: the rule
  EXPECT_EQ(d.complete("慢段原文。"), "慢段原文。");  // the last one again
}

}  // namespace
}  // namespace scriv::testing
