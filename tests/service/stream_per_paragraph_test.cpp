// The per-paragraph stream over scripted steps: event order and shapes, the
// sliding window and the worker count, first-sentence streaming with the
// echo filter, failed units, review jobs and their release as update
// events, the bounded end-of-stream waits, the end flush, the low-end path
// with its closing review, cancellation and a client that goes away.
#include "service/stream_per_paragraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "inference/yanlan_client.h"
#include "paragraph/paragraph.h"
#include "service/service_state.h"
#include "text/chars.h"
#include "text/json.h"
#include "text/utf8.h"

#include "support/test_support.h"

namespace scriv::service {
namespace {

using namespace std::chrono_literals;
using text::from_utf8;
using text::to_utf8;

using testing::eventually;
using testing::gate;
using testing::settled_thread_count;
using testing::thread_count;

// A scripted engine and set of services, shared with the jobs it serves.
struct script {
  std::mutex m;
  // Pieces per source paragraph; default: the paragraph with 改 prefixed, in
  // two pieces.
  std::map<std::u32string, std::vector<std::u32string>> pieces;
  std::map<std::u32string, std::shared_ptr<gate>> gates;  // generation waits here first
  std::set<std::u32string> failing;                      // generate_stream throws
  std::set<std::u32string> silent;  // the engine gives nothing, also to the retry loop
  std::set<std::u32string> cut;     // the engine breaks the stream off after its pieces
  bool engine_answers = true;
  std::shared_ptr<gate> retry_gate;  // the retry loop waits here first
  // Per generation call: whether the request's scope said "stopped".
  std::vector<bool> stopped_at_call;
  std::vector<std::u32string> started;                   // generation calls, in order
  std::atomic<int> running{0}, most_running{0};
  std::atomic<int> gpu_probes{0}, reviews{0}, retries{0};
  bool gpu = false;
  bool low_end = false;
  bool qwen = false;
  // Review answers by cleaned text: missing means "审:" + text.
  std::map<std::u32string, std::u32string> review_answers;
  std::set<std::u32string> review_throws;
  // Reviews that got no answer from the reviewer: the text comes back as sent.
  std::set<std::u32string> review_silent;
  std::map<std::u32string, std::shared_ptr<gate>> review_gates;
  std::optional<std::u32string> closing_answer;
  std::shared_ptr<gate> closing_gate;  // the closing review waits here first
  std::vector<std::u32string> closing_seen;  // orig_full, deai_full, key, url
  std::map<std::u32string, double> similarity_of;  // by the second text

  void started_call(const std::u32string& para) {
    std::lock_guard<std::mutex> lock(m);
    started.push_back(para);
  }
  std::vector<std::u32string> started_calls() {
    std::lock_guard<std::mutex> lock(m);
    return started;
  }
};

std::u32string unprompt(std::u32string_view prompt) { return std::u32string(prompt.substr(2)); }

// Whether the worker thread's last scripted stream was broken off.
thread_local bool stream_was_cut = false;

std::shared_ptr<per_paragraph_stream_steps> steps_for(const std::shared_ptr<script>& sc) {
  auto s = std::make_shared<per_paragraph_stream_steps>();
  s->split_paragraphs = [](std::u32string_view c) { return paragraph::split_paragraphs(c); };
  s->extract_global_terms = [](const text_list&) { return text_list{U"术语"}; };
  s->split_dense = [](std::u32string_view p) {
    return std::vector<sub_result>{{std::u32string(p), U""}};
  };
  s->gpu_usable = [sc] {
    ++sc->gpu_probes;
    return sc->gpu;
  };
  s->is_low_end = [sc] { return sc->low_end; };
  s->passthrough = [](std::u32string_view t) { return !t.empty() && t[0] == U'#'; };
  s->fit_pieces = nullptr;  // every unit in one piece
  s->build_prompt = [](std::u32string_view t, bool, int) { return U"P:" + std::u32string(t); };
  s->max_new_for = [](std::int64_t, int) { return 100; };
  s->temperature = [](int) { return 0.01; };
  s->generate_stream = [sc](std::u32string_view prompt, int, const inference::stream_callback& cb,
                            double) {
    const std::u32string para = unprompt(prompt);
    sc->started_call(para);
    {
      std::lock_guard<std::mutex> lock(sc->m);
      sc->stopped_at_call.push_back(inference::request_stopped());
      if (sc->silent.count(para)) return std::u32string();
    }
    int now = ++sc->running;
    for (int m = sc->most_running; now > m && !sc->most_running.compare_exchange_weak(m, now);) {
    }
    std::shared_ptr<gate> g;
    std::vector<std::u32string> pieces;
    bool fail = false;
    {
      std::lock_guard<std::mutex> lock(sc->m);
      if (auto it = sc->gates.find(para); it != sc->gates.end()) g = it->second;
      if (auto it = sc->pieces.find(para); it != sc->pieces.end()) {
        pieces = it->second;
      } else {
        const std::u32string out = U"改" + para;
        pieces = {out.substr(0, 3), out.substr(3)};
      }
      fail = sc->failing.count(para) > 0;
    }
    std::u32string all;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i == 1 && g) g->pass();  // the first piece goes out, then the call hangs
      all += pieces[i];
      cb(pieces[i]);
    }
    if (g && pieces.size() < 2) g->pass();
    --sc->running;
    {
      std::lock_guard<std::mutex> lock(sc->m);
      stream_was_cut = sc->cut.count(para) > 0;
    }
    if (fail) throw std::runtime_error("引擎炸了");
    return all;
  };
  s->stream_cut_off = [] { return stream_was_cut; };
  s->strip_prompt_echo = [](std::u32string_view t, std::u32string_view) { return std::u32string(t); };
  s->strip_echoed_rules = [](std::u32string_view t, const facts::fact_guard&) { return std::u32string(t); };
  s->clean_english = [](std::u32string_view t, const facts::fact_guard&, const text_list& gt) {
    EXPECT_EQ(gt, text_list{U"术语"});
    if (t.find(U"空") != std::u32string_view::npos) return std::u32string();
    return text::strip(t);
  };
  s->is_bad = [](std::u32string_view c, std::u32string_view, const text_list&, bool) {
    return c.find(U"坏") != std::u32string_view::npos;
  };
  s->need_retry = [](std::u32string_view, std::u32string_view, const text_list&) { return false; };
  s->check_number_mutation = [](std::u32string_view, std::u32string_view) { return false; };
  s->generate_with_retry = [sc](std::u32string_view, int, const facts::fact_guard& guard,
                                const text_list&, bool, int) {
    const std::u32string& orig = guard.source();
    ++sc->retries;
    if (sc->retry_gate) sc->retry_gate->pass();
    std::lock_guard<std::mutex> lock(sc->m);
    sc->stopped_at_call.push_back(inference::request_stopped());
    if (sc->silent.count(std::u32string(orig)) || sc->cut.count(std::u32string(orig)))
      return std::u32string();
    return U"重写" + std::u32string(orig);
  };
  s->post_correct_text = [](std::u32string_view c, const facts::fact_guard&) { return std::u32string(c); };
  s->finalize_segment = [](std::u32string_view c, const facts::fact_guard&) { return std::u32string(c); };
  s->is_echo_sentence = [](std::u32string_view t) { return t.find(U"规则") != std::u32string_view::npos; };
  s->is_echo_sentence_strong = [](std::u32string_view t) {
    return t.find(U"要求") != std::u32string_view::npos;
  };
  s->join_subs = [](const std::vector<sub_result>& parts) {
    std::u32string out;
    for (const auto& p : parts) out += text::strip(p.text) + p.separator;
    return out;
  };
  s->cn_percent_to_arabic = [](std::u32string_view t, const facts::fact_guard&) { return std::u32string(t); };
  s->clean_punct_overlap = [](std::u32string_view t) { return std::u32string(t); };
  s->is_qwen_model = [sc] { return sc->qwen; };
  s->compress_overlong_segment = [](std::u32string_view t, const facts::fact_guard&) {
    return U"缩" + std::u32string(t);
  };
  s->mix_cn_numbers = [](std::u32string_view t, const facts::fact_guard&) { return std::u32string(t); };
  s->strip_echo_blocks = [](std::u32string_view t, const facts::fact_guard&) { return std::u32string(t); };
  s->reduce_ai_post_process = [](std::u32string_view t, const facts::fact_guard&) {
    return std::u32string(t) + U"·";
  };
  s->apply_review = [sc](const facts::fact_guard&, std::u32string_view t) {
    ++sc->reviews;
    const std::u32string key(t);
    std::shared_ptr<gate> g;
    std::optional<std::u32string> answer;
    bool fail = false;
    {
      std::lock_guard<std::mutex> lock(sc->m);
      if (auto it = sc->review_gates.find(key); it != sc->review_gates.end()) g = it->second;
      if (auto it = sc->review_answers.find(key); it != sc->review_answers.end()) answer = it->second;
      fail = sc->review_throws.count(key) > 0;
    }
    if (g) g->pass();
    if (fail) throw std::runtime_error("review failed");
    bool silent;
    {
      std::lock_guard<std::mutex> lock(sc->m);
      silent = sc->review_silent.count(key) > 0;
    }
    if (silent) return review::review_outcome{key, false};
    const std::u32string text = answer ? *answer : U"审:" + key;
    return review::review_outcome{text, !text.empty(), U"", !text.empty() && text != key};
  };
  s->review_via_claude = [sc](std::u32string_view o, std::u32string_view d, std::u32string_view k,
                              std::u32string_view u) {
    if (sc->closing_gate) sc->closing_gate->pass();
    std::lock_guard<std::mutex> lock(sc->m);
    sc->closing_seen = {std::u32string(o), std::u32string(d), std::u32string(k), std::u32string(u)};
    return review::review_answer{sc->closing_answer, sc->closing_answer ? U"" : U"审校没有返回结果"};
  };
  s->clean_english_punctuation = [](std::u32string_view t) { return std::u32string(t); };
  s->similarity = [sc](std::u32string_view, std::u32string_view b) {
    std::lock_guard<std::mutex> lock(sc->m);
    auto it = sc->similarity_of.find(std::u32string(b));
    return it == sc->similarity_of.end() ? 0.5 : it->second;
  };
  s->engine_state = [] { return std::string("推理引擎未能启动"); };
  s->engine_answers = [sc] { return sc->engine_answers; };
  s->generation_wait = 5s;
  s->review_deadline = 5s;
  s->idle_pause = 20ms;
  return s;
}

struct event {
  std::string raw;
  text::json json;  // null for the end marker
  bool end = false;
  std::string kind() const {
    if (end) return "end";
    for (const char* k : {"stream", "done", "update", "final", "start"})
      if (json.contains(k)) return k;
    return "?";
  }
  int index() const { return json.value("index", -1); }
  std::string text() const {
    if (json.contains("text")) return json["text"].get<std::string>();
    if (json.contains("new")) return json["new"].get<std::string>();
    if (json.contains("result")) return json["result"].get<std::string>();
    return "";
  }
};

event parse(const std::string& raw) {
  event e;
  e.raw = raw;
  EXPECT_EQ(raw.rfind("data: ", 0), 0u) << raw;
  EXPECT_EQ(raw.substr(raw.size() - 2), "\n\n");
  if (raw == "data: [DONE]\n\n") {
    e.end = true;
    return e;
  }
  auto j = text::parse_json(raw.substr(6, raw.size() - 8));
  EXPECT_TRUE(j) << raw;
  if (j) e.json = *j;
  return e;
}

// The events after the start event (which the start test looks at).
std::vector<event> drain(event_generator& gen) {
  std::vector<event> out;
  while (auto ev = gen.next())
    if (event e = parse(*ev); e.kind() != "start") out.push_back(std::move(e));
  return out;
}

rewrite_options options_for(const std::string& content, bool skip_review = true,
                            const std::string& rid = "") {
  rewrite_options o;
  o.content = from_utf8(content);
  o.skip_review = skip_review;
  o.rid = from_utf8(rid);
  o.level = 3;
  o.strict = true;
  return o;
}

std::vector<event> of_kind(const std::vector<event>& evs, const std::string& kind) {
  std::vector<event> out;
  for (const auto& e : evs)
    if (e.kind() == kind) out.push_back(e);
  return out;
}

std::string joined_stream(const std::vector<event>& evs, int index) {
  std::string out;
  for (const auto& e : evs)
    if (e.kind() == "stream" && e.index() == index) out += e.text();
  return out;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("YANLAN_SERIAL"); }
  void TearDown() override { ::unsetenv("YANLAN_SERIAL"); }
  std::shared_ptr<script> sc = std::make_shared<script>();
};

const std::string FIVE =
    "#标题\n甲段落第一句。甲段落第二句。\n乙段落写了很多内容。\n丙段落也有内容。\n丁段落收尾了。";

TEST_F(StreamTest, FiveParagraphsStreamThenDoneThenTheEndMarker) {
  sc->gpu = true;
  auto gen = per_paragraph_stream(options_for(FIVE), steps_for(sc));
  auto evs = drain(gen);
  ASSERT_FALSE(evs.empty());
  EXPECT_TRUE(evs.back().end);
  auto dones = of_kind(evs, "done");
  ASSERT_EQ(dones.size(), 5u);
  std::set<int> seen;
  const auto paras = paragraph::split_paragraphs(from_utf8(FIVE));
  for (const auto& d : dones) {
    seen.insert(d.index());
    EXPECT_EQ(d.json["total"], 5);
    EXPECT_EQ(d.json["orig"], to_utf8(paras[d.index()]));
    const std::string expected = d.index() == 0 ? "#标题" : "改" + to_utf8(paras[d.index()]);
    EXPECT_EQ(d.text(), expected);
  }
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3, 4}));
  // Keys in wire order, Chinese as UTF-8.
  const auto third = std::find_if(dones.begin(), dones.end(), [](const event& e) { return e.index() == 2; });
  EXPECT_EQ(third->raw, "data: {\"index\": 2, \"total\": 5, \"done\": true, \"orig\": \"乙段落写了很多内容。\", "
                        "\"new\": \"改乙段落写了很多内容。\"}\n\n");
  // Every paragraph's stream events come before its done event, and the
  // streamed text is its whole generated text (nothing after a cut is lost).
  for (int i = 1; i < 5; ++i) {
    std::size_t done_at = 0, last_stream = 0;
    for (std::size_t k = 0; k < evs.size(); ++k) {
      if (evs[k].kind() == "done" && evs[k].index() == i) done_at = k;
      if (evs[k].kind() == "stream" && evs[k].index() == i) last_stream = k;
    }
    EXPECT_LT(last_stream, done_at);
    EXPECT_EQ(joined_stream(evs, i), "改" + to_utf8(paras[i]));
  }
  EXPECT_TRUE(joined_stream(evs, 0).empty()) << "a heading is passed through, not generated";
  EXPECT_EQ(sc->started_calls().size(), 4u);
  EXPECT_EQ(of_kind(evs, "update").size(), 0u);  // review skipped, not low-end
  EXPECT_EQ(of_kind(evs, "final").size(), 0u);
  EXPECT_EQ(sc->reviews, 0);
}

TEST_F(StreamTest, WorkerCountFromSerialSettingAndGpu) {
  struct row {
    std::optional<std::string> serial;
    bool gpu;
    int workers;
    int probes;
  };
  const std::vector<row> rows = {
      {std::nullopt, true, 4, 1}, {std::nullopt, false, 1, 1}, {"1", true, 1, 0},
      {" 1", true, 4, 1},         {"true", true, 4, 1},         {"0", true, 4, 1},
  };
  std::string article;
  for (int i = 0; i < 8; ++i) article += "第" + std::to_string(i) + "段的内容写在这里。\n";
  for (const auto& r : rows) {
    sc = std::make_shared<script>();
    sc->gpu = r.gpu;
    if (r.serial) ::setenv("YANLAN_SERIAL", r.serial->c_str(), 1);
    else ::unsetenv("YANLAN_SERIAL");
    // Hold every call until all that may run at once have started.
    auto g = std::make_shared<gate>();
    for (const auto& p : paragraph::split_paragraphs(from_utf8(article))) sc->gates[p] = g;
    std::thread opener([&] {
      eventually([&] { return sc->running.load() >= r.workers; });
      std::this_thread::sleep_for(50ms);
      g->open();
    });
    auto gen = per_paragraph_stream(options_for(article), steps_for(sc));
    auto evs = drain(gen);
    opener.join();
    EXPECT_EQ(sc->most_running, r.workers) << (r.serial ? *r.serial : "unset");
    EXPECT_EQ(sc->gpu_probes, r.probes) << (r.serial ? *r.serial : "unset");
    EXPECT_EQ(of_kind(evs, "done").size(), 8u);
  }
}

TEST_F(StreamTest, SlidingWindowSubmitsBehindTheUnitThatFinished) {
  sc->gpu = true;
  std::vector<std::u32string> paras;
  std::string article;
  for (int i = 0; i < 10; ++i) {
    const std::string p = "段落" + std::to_string(i) + "的正文内容。";
    article += p + "\n";
    paras.push_back(from_utf8(p));
    sc->gates[paras.back()] = std::make_shared<gate>();
  }
  std::vector<event> evs;
  std::thread puller([&] {
    auto gen = per_paragraph_stream(options_for(article), steps_for(sc));
    evs = drain(gen);
  });
  ASSERT_TRUE(eventually([&] { return sc->started_calls().size() == 4; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sc->started_calls().size(), 4u) << "only the first window runs";
  sc->gates[paras[2]]->open();
  ASSERT_TRUE(eventually([&] { return sc->started_calls().size() == 5; }));
  EXPECT_EQ(sc->started_calls()[4], paras[6]) << "unit 2 + 4 follows unit 2";
  for (auto& [p, g] : sc->gates) g->open();
  puller.join();
  EXPECT_EQ(sc->started_calls().size(), 10u);
  EXPECT_EQ(of_kind(evs, "done").size(), 10u);
  EXPECT_EQ(of_kind(evs, "done").front().index(), 2);
}

TEST_F(StreamTest, FirstSentenceStreaming) {
  struct row {
    const char* name;
    std::vector<std::u32string> pieces;
    std::vector<std::string> events;  // stream texts in order
  };
  const std::vector<row> rows = {
      {"cut at the sentence end, the rest follows at once",
       {U"前文，", U"第一句。后", U"半句！"},
       {"前文，第一句。", "后", "半句！"}},
      {"echo sentence dropped, later text starts afresh",
       {U"这是规则的复述内容。", U"真正的第一句。", U"然后"},
       {"真正的第一句。", "然后"}},
      {"strong echo dropped too", {U"按照要求改写如下。正文", U"开始了。"}, {"正文开始了。"}},
      {"no sentence end: no stream event", {U"没有句末", U"的段落，"}, {}},
      {"semicolon and ellipsis do not cut", {U"前半；", U"中间…", U"结尾？"}, {"前半；中间…结尾？"}},
      {"first text stripped, later pieces as they come",
       {U"　 开头。 ", U" 下一段 "},
       {"开头。", " ", " 下一段 "}},
      {"empty piece ignored", {U"", U"完整一句。"}, {"完整一句。"}},
  };
  for (const auto& r : rows) {
    sc = std::make_shared<script>();
    const std::u32string para = U"源段落的内容够长。";
    sc->pieces[para] = r.pieces;
    auto gen = per_paragraph_stream(options_for(to_utf8(para)), steps_for(sc));
    auto evs = drain(gen);
    std::vector<std::string> got;
    for (const auto& e : of_kind(evs, "stream")) got.push_back(e.text());
    EXPECT_EQ(got, r.events) << r.name;
    ASSERT_EQ(of_kind(evs, "done").size(), 1u) << r.name;
  }
}

TEST_F(StreamTest, FailedUnitContributesItsSourceNotTheFailureText) {
  const std::u32string bad = U"这一段的引擎会失败。";
  sc->failing.insert(bad);
  auto gen = per_paragraph_stream(options_for("第一段正常的内容。\n" + to_utf8(bad)), steps_for(sc));
  auto evs = drain(gen);
  auto dones = of_kind(evs, "done");
  ASSERT_EQ(dones.size(), 2u);
  for (const auto& d : dones) {
    EXPECT_EQ(d.text().find("引擎炸了"), std::string::npos);
    if (d.index() == 1) {
      EXPECT_EQ(d.text(), to_utf8(bad));
    }
  }
  EXPECT_TRUE(evs.back().end);
}

// A step after the engine that would lose a source fact is undone by the
// paragraph's guard: each row's step alone deletes the source's 12个.
TEST_F(StreamTest, EveryStepAfterTheEngineRunsUnderTheParagraphsGuard) {
  auto drop12 = [](std::u32string_view t) {
    std::u32string out(t);
    for (std::size_t at = out.find(U"12"); at != std::u32string::npos; at = out.find(U"12")) out.erase(at, 2);
    return out;
  };
  using steps_ptr = std::shared_ptr<per_paragraph_stream_steps>;
  const std::vector<std::pair<std::string, std::function<void(const steps_ptr&)>>> rows = {
      {"strip_prompt_echo",
       [&](const steps_ptr& s) { s->strip_prompt_echo = [&](std::u32string_view t, std::u32string_view) { return drop12(t); }; }},
      {"strip_echoed_rules",
       [&](const steps_ptr& s) {
         s->strip_echoed_rules = [&](std::u32string_view t, const facts::fact_guard&) { return drop12(t); };
       }},
      {"post_correct_text",
       [&](const steps_ptr& s) {
         s->post_correct_text = [&](std::u32string_view t, const facts::fact_guard&) { return drop12(t); };
       }},
      {"finalize_segment",
       [&](const steps_ptr& s) {
         s->finalize_segment = [&](std::u32string_view t, const facts::fact_guard&) { return drop12(t); };
       }},
      {"cn_percent_to_arabic",
       [&](const steps_ptr& s) {
         s->cn_percent_to_arabic = [&](std::u32string_view t, const facts::fact_guard&) { return drop12(t); };
       }},
      {"_clean_punct_overlap", [&](const steps_ptr& s) { s->clean_punct_overlap = drop12; }},
      {"_compress_overlong_segment",
       [&](const steps_ptr& s) {
         s->compress_overlong_segment = [&](std::u32string_view t, const facts::fact_guard&) { return drop12(t); };
       }},
      {"mix_cn_numbers",
       [&](const steps_ptr& s) {
         s->mix_cn_numbers = [&](std::u32string_view t, const facts::fact_guard&) { return drop12(t); };
       }},
      {"strip_echo_blocks",
       [&](const steps_ptr& s) {
         s->strip_echo_blocks = [&](std::u32string_view t, const facts::fact_guard&) { return drop12(t); };
       }},
      {"reduce_ai_post_process",
       [&](const steps_ptr& s) {
         s->reduce_ai_post_process = [&](std::u32string_view t, const facts::fact_guard&) { return drop12(t); };
       }},
  };
  for (const auto& [name, damage] : rows) {
    auto sc2 = std::make_shared<script>();
    sc2->low_end = true;  // the finished text goes out as an update at once
    sc2->qwen = true;
    auto s = steps_for(sc2);
    damage(s);
    // The stream's jobs report from their own threads.
    std::mutex undos_m;
    std::vector<facts::undo> undos;
    s->undo_sink = [&](const facts::undo& u) {
      std::lock_guard<std::mutex> lock(undos_m);
      undos.push_back(u);
    };
    auto gen = per_paragraph_stream(options_for("这次活动共有12个班级参加。"), s);
    auto evs = drain(gen);
    auto dones = of_kind(evs, "done");
    auto updates = of_kind(evs, "update");
    ASSERT_EQ(dones.size(), 1u) << name;
    ASSERT_EQ(updates.size(), 1u) << name;
    EXPECT_NE(dones[0].text().find("12个"), std::string::npos) << name << ": " << dones[0].text();
    EXPECT_NE(updates[0].text().find("12个"), std::string::npos) << name << ": " << updates[0].text();
    std::lock_guard<std::mutex> lock(undos_m);
    ASSERT_FALSE(undos.empty()) << name;
    for (const facts::undo& u : undos) {
      EXPECT_EQ(u.step, name);
      EXPECT_EQ(to_utf8(u.lost.text).rfind("12个", 0), 0u) << name << ": " << to_utf8(u.lost.text);
    }
  }
}

// A line the workers never sent to the engine comes back as the writer wrote
// it, whatever the later steps would make of it; the light rewrite's stock
// opener stands on one paragraph of the article only.
TEST_F(StreamTest, LinesNeverSentComeBackAsTheirSourceAndTheOpenerStandsOnce) {
  for (bool low : {false, true}) {
    auto sc2 = std::make_shared<script>();
    sc2->low_end = low;
    const std::u32string kept = U"#配置项max_retry_count默认为3。";
    sc2->pieces[U"第一段写了内容。"] = {U"说白了，", U"第一段写了内容。"};
    sc2->pieces[U"第二段写了内容。"] = {U"说白了，", U"第二段写了内容。"};
    auto s = steps_for(sc2);
    s->mix_cn_numbers = [](std::u32string_view t, const facts::fact_guard&) {
      std::u32string out(t);
      std::replace(out.begin(), out.end(), U'3', U'三');
      return out;
    };
    s->clean_english = [](std::u32string_view t, const facts::fact_guard&, const text_list&) {
      std::u32string out;
      for (char32_t c : t)
        if (c >= 0x80 || c == U'#') out.push_back(c);  // the old cleaning's character list
      return out;
    };
    auto gen = per_paragraph_stream(
        options_for(to_utf8(kept) + "\n第一段写了内容。\n第二段写了内容。", low), s);
    auto evs = drain(gen);
    int openers = 0;
    for (const auto& e : evs) {
      if (e.kind() != "done" && e.kind() != "update") continue;
      if (e.index() == 0) {
        EXPECT_EQ(e.text(), to_utf8(kept)) << e.raw;
        continue;
      }
      openers += e.text().rfind("说白了，", 0) == 0;
    }
    EXPECT_EQ(openers, low ? 2 : 1) << "low-end: " << low;  // low-end: done and update of one paragraph
    for (const auto& e : of_kind(evs, "update")) EXPECT_NE(e.index(), 0) << e.raw;
  }
}

TEST_F(StreamTest, BadOutputIsRegenerated) {
  const std::u32string para = U"这一段会生成坏的文字。";
  auto gen = per_paragraph_stream(options_for(to_utf8(para)), steps_for(sc));
  auto evs = drain(gen);
  ASSERT_EQ(of_kind(evs, "done").size(), 1u);
  EXPECT_EQ(of_kind(evs, "done")[0].text(), "重写" + to_utf8(para));
  EXPECT_EQ(sc->retries, 1);
}

TEST_F(StreamTest, ReviewResultsGoOutAsUpdatesOnceReleased) {
  sc->gpu = true;
  // Paragraphs finish in the order 2, 0, 1, 3.
  std::vector<std::u32string> paras = {U"零号段落的内容。", U"一号段落的内容。", U"二号段落的内容。",
                                       U"三号段落的内容。"};
  std::string article;
  for (const auto& p : paras) {
    article += to_utf8(p) + "\n";
    sc->gates[p] = std::make_shared<gate>();
  }
  std::vector<event> evs;
  std::mutex evs_m;
  auto count = [&](const std::string& kind) {
    std::lock_guard<std::mutex> lock(evs_m);
    return of_kind(evs, kind).size();
  };
  std::thread puller([&] {
    auto gen = per_paragraph_stream(options_for(article, /*skip_review=*/false), steps_for(sc));
    while (auto ev = gen.next()) {
      std::lock_guard<std::mutex> lock(evs_m);
      evs.push_back(parse(*ev));
    }
  });
  sc->review_silent.insert(U"改" + paras[3]);
  std::size_t finished = 0;
  for (int order : {2, 0, 1, 3}) {
    sc->gates[paras[order]]->open();
    ++finished;
    ASSERT_TRUE(eventually([&] { return count("done") == finished; }));
  }
  puller.join();
  ASSERT_TRUE(evs.back().end);
  std::vector<int> done_order;
  for (const auto& e : of_kind(evs, "done")) done_order.push_back(e.index());
  EXPECT_EQ(done_order, (std::vector<int>{2, 0, 1, 3}));
  // Every review result reaches the client exactly once, after its done event.
  // Only the texts a reviewer answered are marked reviewed; paragraph 3's
  // reviewer gave no answer, so its update carries its own finished text.
  auto updates = of_kind(evs, "update");
  ASSERT_EQ(updates.size(), 4u);
  std::set<int> updated;
  for (const auto& u : updates) {
    updated.insert(u.index());
    const bool answered = u.index() != 3;
    EXPECT_EQ(u.text(), (answered ? "审:改" : "改") + to_utf8(paras[u.index()]) + "·");
    EXPECT_EQ(u.json.value("reviewed", false), answered) << u.raw;
  }
  EXPECT_EQ(updated, (std::set<int>{0, 1, 2, 3}));
  // Paragraph 2's update waits until paragraphs 0 and 1 have had their done events.
  std::size_t update2 = 0, done1 = 0;
  for (std::size_t k = 0; k < evs.size(); ++k) {
    if (evs[k].kind() == "update" && evs[k].index() == 2) update2 = k;
    if (evs[k].kind() == "done" && evs[k].index() == 1) done1 = k;
  }
  EXPECT_GT(update2, done1);
  EXPECT_EQ(sc->reviews, 4);
  // Last before the end marker, the stream's word on its reviews.
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[evs.size() - 2].raw,
            "data: {\"review\": {\"asked\": 4, \"reviewed\": 3, \"changed\": 3, \"failed\": 1, "
            "\"error\": \"审校没有返回结果\"}, \"kept\": [], \"passed\": []}\n\n");
}

// A reviewer that gives the text back corrects nothing: the client's done
// text stands byte for byte (none of the closing steps runs on it again),
// marked reviewed, and the word at the end says nothing was changed.
TEST_F(StreamTest, AReviewerThatCorrectsNothingLeavesTheDoneTextStanding) {
  sc->gpu = true;
  const std::vector<std::u32string> paras = {U"零号段落的内容。", U"一号段落的内容。"};
  std::string article;
  for (const auto& p : paras) {
    article += to_utf8(p) + "\n";
    sc->review_answers[U"改" + p] = U"改" + p;
  }
  auto gen = per_paragraph_stream(options_for(article, /*skip_review=*/false), steps_for(sc));
  const auto evs = drain(gen);
  std::map<int, std::string> done;
  for (const auto& e : of_kind(evs, "done")) done[e.index()] = e.text();
  ASSERT_EQ(done.size(), 2u);
  const auto updates = of_kind(evs, "update");
  ASSERT_EQ(updates.size(), 2u);
  for (const auto& u : updates) {
    EXPECT_EQ(u.text(), done[u.index()]) << u.raw;
    EXPECT_EQ(u.json.value("reviewed", false), true) << u.raw;
  }
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[evs.size() - 2].raw,
            "data: {\"review\": {\"asked\": 2, \"reviewed\": 2, \"changed\": 0, \"failed\": 0}, \"kept\": [], \"passed\": []}\n\n");
}

TEST_F(StreamTest, FailedOrLateReviewsKeepTheDoneTextAndShareOneDeadline) {
  // Paragraph 0 cleans to nothing, so the others are flushed at the end:
  // paragraph 1's review fails, 2's never comes, 3's and 4's hang as well.
  const std::vector<std::u32string> paras = {U"空的段落内容。", U"复核会失败的段落。", U"复核答无的段落。",
                                             U"复核不会回来的段落。", U"又一个不回来的段落。",
                                             U"还有一个不回来的。"};
  std::string article;
  for (const auto& p : paras) article += to_utf8(p) + "\n";
  auto never = std::make_shared<gate>();
  sc->review_throws.insert(U"改" + paras[1]);  // and its fall-back fails too
  sc->review_answers[U"改" + paras[2]] = U"";
  for (int i = 3; i < 6; ++i) sc->review_gates[U"改" + paras[i]] = never;
  auto steps = steps_for(sc);
  steps->mix_cn_numbers = [](std::u32string_view t, const facts::fact_guard&) -> std::u32string {
    if (t.find(U"失败") != std::u32string_view::npos) throw std::runtime_error("numerals failed");
    return std::u32string(t);
  };
  steps->review_deadline = 1s;
  const auto t0 = std::chrono::steady_clock::now();
  auto gen = per_paragraph_stream(options_for(article, false), steps);
  auto evs = drain(gen);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  never->open();
  ASSERT_TRUE(evs.back().end);
  // The flush: paragraph 0 rebuilt (empty), then every later paragraph again
  // with the text its client already holds.
  std::vector<std::pair<int, std::string>> flushed;
  bool seen_first_flush = false;
  for (const auto& e : evs) {
    if (e.kind() == "done" && e.index() == 0) seen_first_flush = true;
    if (seen_first_flush && e.kind() == "done") flushed.emplace_back(e.index(), e.text());
  }
  ASSERT_EQ(flushed.size(), 6u);
  EXPECT_EQ(flushed[0], (std::pair<int, std::string>{0, ""}));
  for (int i = 1; i < 6; ++i) EXPECT_EQ(flushed[i], (std::pair<int, std::string>{i, "改" + to_utf8(paras[i])}));
  EXPECT_TRUE(of_kind(evs, "update").empty());
  // None of the five reviews stands behind a text: the word at the end says
  // so, with the last reason (the reviews that did not come in time).
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[evs.size() - 2].raw,
            "data: {\"review\": {\"asked\": 5, \"reviewed\": 0, \"changed\": 0, \"failed\": 5, "
            "\"error\": \"审校没有在限定时间内完成\"}, \"kept\": [], \"passed\": []}\n\n");
  // Three hanging reviews wait for one deadline of 1 s together, not 1 s each.
  EXPECT_LT(elapsed, 2500ms);
}

TEST_F(StreamTest, LowEndFinishesAtOnceAndClosesWithOneReview) {
  sc->low_end = true;
  sc->qwen = true;
  const std::vector<std::u32string> paras = {U"第一段原文的内容。", U"第二段原文的内容。"};
  const std::string article = to_utf8(paras[0]) + "\n" + to_utf8(paras[1]);
  const std::u32string d0 = U"缩改" + paras[0] + U"·", d1 = U"缩改" + paras[1] + U"·";
  const std::u32string a0 = U"审过的第一段原文内容，够长了。", a1 = U"审过的第二段原文内容，够长了。";
  sc->closing_answer = a0 + U"\n" + a1;
  sc->similarity_of[a0] = 0.6;  // kept: 0.6 <= 0.5 + 0.15
  sc->similarity_of[a1] = 0.7;  // replaced by the de-AI text
  sc->similarity_of[d0] = 0.5;
  sc->similarity_of[d1] = 0.5;
  rewrite_options o = options_for(article, false);
  o.data = text::json{{"claude_key", " k-req "}, {"claude_url", "http://review.example/v1"}};
  auto gen = per_paragraph_stream(o, steps_for(sc));
  auto evs = drain(gen);
  EXPECT_EQ(sc->reviews, 0) << "no paragraph review on a low-end machine";
  auto updates = of_kind(evs, "update");
  ASSERT_EQ(updates.size(), 2u);
  for (const auto& u : updates) EXPECT_EQ(u.text(), to_utf8(u.index() == 0 ? d0 : d1));
  ASSERT_EQ(of_kind(evs, "final").size(), 1u);
  EXPECT_EQ(of_kind(evs, "final")[0].raw,
            "data: {\"final\": true, \"result\": \"" + to_utf8(a0) + "\\n\\n" + to_utf8(d1) +
                "\", \"review\": {\"asked\": 1, \"reviewed\": 1, \"changed\": 1, \"failed\": 0}, "
                "\"reviewed_paragraphs\": [0], \"kept\": [], \"passed\": []}\n\n")
      << "the second paragraph keeps its own text: only the first stands on the answer";
  ASSERT_EQ(sc->closing_seen.size(), 4u);
  EXPECT_EQ(sc->closing_seen[0], paras[0] + U"\n\n" + paras[1]);
  EXPECT_EQ(sc->closing_seen[1], d0 + U"\n\n" + d1);
  EXPECT_EQ(sc->closing_seen[2], U"k-req");
  EXPECT_EQ(sc->closing_seen[3], U"http://review.example/v1");
  EXPECT_EQ(evs.size() >= 2 ? evs[evs.size() - 2].kind() : "", "final");
  EXPECT_TRUE(evs.back().end);
}

TEST_F(StreamTest, ClosingReviewAnswerLengthAndParagraphCount) {
  struct row {
    std::optional<std::u32string> answer;
    std::optional<std::string> result;
  };
  const std::u32string twenty = U"一二三四五六七八九十一二三四五六七八九十";
  const std::vector<row> rows = {
      {std::nullopt, std::nullopt},
      {U"  " + twenty + U"  ", std::nullopt},
      {twenty + U"。", to_utf8(twenty) + "。"},  // one paragraph for two: sent whole
  };
  for (const auto& r : rows) {
    sc = std::make_shared<script>();
    sc->low_end = true;
    sc->closing_answer = r.answer;
    auto gen = per_paragraph_stream(options_for("第一段原文。\n第二段原文。", false), steps_for(sc));
    auto evs = drain(gen);
    auto finals = of_kind(evs, "final");
    if (!r.result) {
      EXPECT_TRUE(finals.empty());
    } else {
      ASSERT_EQ(finals.size(), 1u);
      EXPECT_EQ(finals[0].text(), *r.result);
    }
    EXPECT_TRUE(evs.back().end);
  }
  // skip_review: no closing review at all.
  sc = std::make_shared<script>();
  sc->low_end = true;
  sc->closing_answer = twenty + twenty;
  auto gen = per_paragraph_stream(options_for("第一段原文。", true), steps_for(sc));
  EXPECT_TRUE(of_kind(drain(gen), "final").empty());
  EXPECT_TRUE(sc->closing_seen.empty());
}

// Three paragraphs; the first sends a whole sentence, then its engine call
// hangs at `g`.
std::string first_of_three_hangs(script& sc, const std::shared_ptr<gate>& g) {
  const std::vector<std::u32string> paras = {U"正在生成的第一段。", U"排队中的第二段。", U"排队中的第三段。"};
  std::string article;
  for (const auto& p : paras) article += to_utf8(p) + "\n";
  sc.gates[paras[0]] = g;
  sc.pieces[paras[0]] = {U"第一句写完了。", U"后面"};
  return article;
}

// A slow engine never leaves the client without a word: the start event
// comes at once, before any paragraph is generated, and a keep-alive comment
// whenever nothing else was sent for a while.
TEST_F(StreamTest, TheStreamSpeaksAtOnceAndKeepsTheConnectionAlive) {
  auto g = std::make_shared<gate>();
  const std::string article = first_of_three_hangs(*sc, g);
  auto steps = steps_for(sc);
  steps->keep_alive_every = 100ms;
  auto gen = per_paragraph_stream(options_for(article), steps);
  const auto start = gen.next();
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, "data: {\"start\": true, \"total\": 3}\n\n");
  EXPECT_TRUE(sc->started_calls().size() <= 1u);
  // The first sentence, then the paragraph waits at its gate: keep-alives.
  std::vector<std::string> before;
  for (auto ev = gen.next(); ev && *ev != KEEP_ALIVE; ev = gen.next()) before.push_back(*ev);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(parse(before[0]).kind(), "stream");
  const auto again = gen.next();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, KEEP_ALIVE) << "one every stretch of silence";
  g->open();
  std::string last;
  while (auto ev = gen.next()) last = *ev;
  EXPECT_EQ(last, END_MARKER);
}

// The waits at the end of the stream speak too: a slow paragraph review or
// closing review gets keep-alive comments while it runs, and the events
// after it are those of a stream that never waited.
TEST_F(StreamTest, TheWaitsForReviewsKeepTheConnectionAlive) {
  const std::u32string twenty = U"一二三四五六七八九十一二三四五六七八九十";
  const std::vector<std::u32string> paras = {U"第一段原文的内容。", U"第二段原文的内容。"};
  const std::string article = to_utf8(paras[0]) + "\n" + to_utf8(paras[1]);
  for (const bool low_end : {false, true}) {
    SCOPED_TRACE(low_end ? "the closing review" : "a paragraph's review");
    auto set_up = [&](const std::shared_ptr<gate>& g) {
      sc = std::make_shared<script>();
      sc->low_end = low_end;
      sc->closing_answer = twenty + U"\n\n" + twenty;
      if (low_end) sc->closing_gate = g;
      else if (g) sc->review_gates[U"改" + paras[1]] = g;
      auto steps = steps_for(sc);
      if (g) steps->keep_alive_every = 50ms;
      return steps;
    };
    auto plain = per_paragraph_stream(options_for(article, false), set_up(nullptr));
    std::vector<std::string> expected;
    while (auto ev = plain.next()) expected.push_back(*ev);

    auto g = std::make_shared<gate>();
    auto gen = per_paragraph_stream(options_for(article, false), set_up(g));
    std::vector<std::string> got;
    int keep_alives = 0;
    while (auto ev = gen.next()) {
      if (*ev != KEEP_ALIVE) {
        got.push_back(*ev);
        continue;
      }
      // Every paragraph is generated: only the review is left to wait for.
      EXPECT_EQ(sc->started_calls().size(), paras.size());
      if (++keep_alives == 3) g->open();
    }
    EXPECT_GE(keep_alives, 3) << "one every interval while the review runs";
    // The closing word and the end marker as they were; the paragraphs'
    // events the same, in an order the reviews' timing may change.
    ASSERT_GE(got.size(), 2u);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(got.back(), END_MARKER);
    EXPECT_EQ(got[got.size() - 2], expected[expected.size() - 2]);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

// What the whole-article stream sends while its chain works in a job: a
// keep-alive every interval, nothing to a client that has gone, and an end
// once the job is done.
TEST(KeepAliveUntilDone, SpeaksWhileTheJobWorksAndEndsWithIt) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "the client has gone" : "the client waits");
    platform::job_pool pool(1);
    auto g = std::make_shared<gate>();
    auto job = pool.submit([g] { g->pass(); });
    auto waits = keep_alive_until_done(job, 20ms, [gone] { return gone; });
    if (!gone) {
      for (int i = 0; i < 3; ++i) {
        auto ev = waits.next();
        ASSERT_TRUE(ev);
        EXPECT_EQ(*ev, KEEP_ALIVE);
      }
      g->open();
      while (auto ev = waits.next()) EXPECT_EQ(*ev, KEEP_ALIVE);
    } else {
      std::thread opener([g] {
        std::this_thread::sleep_for(100ms);
        g->open();
      });
      EXPECT_FALSE(waits.next()) << "nothing for a client that left";
      opener.join();
    }
    EXPECT_TRUE(job.done());
  }
}

TEST_F(StreamTest, CancelEndsWithTheEndMarkerAndWithdrawsWaitingUnits) {
  auto g = std::make_shared<gate>();
  const std::string article = first_of_three_hangs(*sc, g);
  std::vector<event> evs;
  std::atomic<bool> first{false};
  std::thread puller([&] {
    auto gen = per_paragraph_stream(options_for(article, true, "rid-cancel"), steps_for(sc));
    while (auto ev = gen.next()) {
      evs.push_back(parse(*ev));
      if (evs.back().kind() == "stream") first = true;
    }
  });
  ASSERT_TRUE(eventually([&] { return first.load(); }));  // the first piece is out
  cancel_add(U"rid-cancel");
  puller.join();  // ends while the engine call still hangs
  ASSERT_FALSE(evs.empty());
  EXPECT_TRUE(evs.back().end);
  EXPECT_TRUE(of_kind(evs, "done").empty());
  EXPECT_FALSE(cancel_contains(U"rid-cancel")) << "the stream removes its identifier at the end";
  g->open();  // the running call runs to its end
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sc->started_calls().size(), 1u) << "waiting units never start";
}

TEST_F(StreamTest, ClientGoingAwayWithdrawsJobsAndLeavesNothingBehind) {
  sc->gpu = false;
  auto g = std::make_shared<gate>();
  const std::string article = first_of_three_hangs(*sc, g);
  const std::size_t threads_before = settled_thread_count();
  std::weak_ptr<per_paragraph_stream_steps> watch;
  ::testing::internal::CaptureStdout();
  {
    auto steps = steps_for(sc);
    watch = steps;
    auto gen = per_paragraph_stream(options_for(article), std::move(steps));
    auto start = gen.next();
    ASSERT_TRUE(start);
    EXPECT_EQ(parse(*start).kind(), "start");
    auto first = gen.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(parse(*first).kind(), "stream");
  }  // the HTTP layer drops the producer: the client has gone
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[stream] 客户端断开(GeneratorExit)，取消全部生成\n"), std::string::npos) << out;
  EXPECT_FALSE(watch.expired()) << "the running job still holds what it uses";
  g->open();
  EXPECT_TRUE(eventually([&] { return watch.expired(); })) << "the job let go when it ended";
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }));
  EXPECT_EQ(sc->started_calls().size(), 1u);
}

TEST_F(StreamTest, ClientGoingAwayWithdrawsReviewsNotStarted) {
  sc->gpu = true;
  const std::vector<std::u32string> paras = {U"零号段落的内容。", U"一号段落的内容。", U"二号段落的内容。",
                                             U"三号段落还在生成。"};
  std::string article;
  for (const auto& p : paras) article += to_utf8(p) + "\n";
  auto reviews = std::make_shared<gate>();
  for (int i = 0; i < 3; ++i) sc->review_gates[U"改" + paras[i]] = reviews;
  auto g = std::make_shared<gate>();
  sc->gates[paras[3]] = g;
  sc->pieces[paras[3]] = {U"第一句写完了。", U"后面"};
  const std::size_t threads_before = settled_thread_count();
  ::testing::internal::CaptureStdout();
  {
    auto gen = per_paragraph_stream(options_for(article, /*skip_review=*/false), steps_for(sc));
    std::size_t dones = 0;
    bool streaming = false;
    while (dones < 3 || !streaming) {
      auto ev = gen.next();
      ASSERT_TRUE(ev);
      const event e = parse(*ev);
      if (e.kind() == "done") ++dones;
      if (e.kind() == "stream" && e.index() == 3) streaming = true;
    }
    ASSERT_TRUE(eventually([&] { return sc->reviews.load() == 2; }));  // the pool's two threads
  }
  ::testing::internal::GetCapturedStdout();
  reviews->open();
  g->open();
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }));
  EXPECT_EQ(sc->reviews, 2) << "the queued review never ran";
}

TEST_F(StreamTest, EndMarkerIsTheLastEventAndNoDisconnectLineOnANormalEnd) {
  ::testing::internal::CaptureStdout();
  {
    auto gen = per_paragraph_stream(options_for("只有一段的文章内容。"), steps_for(sc));
    auto evs = drain(gen);
    EXPECT_TRUE(evs.back().end);
    EXPECT_FALSE(gen.next());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("客户端断开"), std::string::npos);
}

// No paragraph got engine text: one error event and the end marker, as a
// whole-article stream without an engine ends; before it each kept paragraph
// was told as it was decided (a writer waits minutes on a slow engine), but
// no review, no closing review or final event built from the sources.
TEST_F(StreamTest, WithoutEngineTextTheStreamEndsWithOneErrorEvent) {
  struct row {
    const char* what;
    std::string article;
    bool engine_answers;
    std::vector<std::string> kinds;
  };
  const std::vector<row> rows = {
      {"nothing from the engine", "第一段原文的内容。\n第二段原文的内容。", true, {"done", "done", "?", "end"}},
      {"a heading passes through first", "#标题\n第一段原文的内容。", true, {"done", "done", "?", "end"}},
      {"only headings, no engine", "#标题\n#另一个标题", false, {"done", "done", "?", "end"}},
      {"only headings, an engine", "#标题\n#另一个标题", true, {"done", "done", "end"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    for (bool low_end : {true, false}) {
      sc = std::make_shared<script>();
      sc->low_end = low_end;
      sc->engine_answers = r.engine_answers;
      sc->closing_answer = U"审过的全文，足够长了，不止二十个字，真的不止。";
      for (const auto& p : paragraph::split_paragraphs(from_utf8(r.article))) sc->silent.insert(p);
      rewrite_options o = options_for(r.article, /*skip_review=*/false);
      o.data = text::json{{"claude_key", "k-req"}};
      auto gen = per_paragraph_stream(o, steps_for(sc));
      const auto evs = drain(gen);
      // (A passed-through heading may get its finished text as an update, and
      // with an engine a low-end stream its closing review.)
      std::vector<std::string> kinds;
      for (const auto& e : evs)
        if (e.kind() != "update" && e.kind() != "final") kinds.push_back(e.kind());
      EXPECT_EQ(kinds, r.kinds);
      for (const auto& e : evs) {
        if (e.kind() == "?") {
          EXPECT_EQ(e.raw, "data: {\"error\": \"推理引擎未能启动\"}\n\n");
        }
      }
      if (r.kinds.size() > 1 && r.kinds[r.kinds.size() - 2] == "?") {
        EXPECT_TRUE(sc->closing_seen.empty());
        EXPECT_TRUE(of_kind(evs, "final").empty());
      }
    }
  }
}

// A paragraph the engine gave nothing keeps its source: no done text during
// polling, no review, and an empty done event in the end flush; the others
// go on as usual.
TEST_F(StreamTest, AParagraphWithoutEngineTextIsKeptNotReviewed) {
  const std::u32string silent = U"引擎没有回答的一段。", spoken = U"引擎回答了的一段。";
  sc->silent.insert(silent);
  auto gen = per_paragraph_stream(options_for(to_utf8(silent) + "\n" + to_utf8(spoken), false),
                                  steps_for(sc));
  const auto evs = drain(gen);
  EXPECT_TRUE(evs.back().end);
  std::map<int, std::vector<std::string>> done;
  std::map<int, std::string> kept;
  for (const auto& e : of_kind(evs, "done")) {
    done[e.index()].push_back(e.text());
    kept[e.index()] = e.json.value("kept", "");
  }
  EXPECT_EQ(done[0], std::vector<std::string>{""});
  EXPECT_EQ(kept[0], "推理引擎没有返回这一段的改写，保留原文");
  ASSERT_FALSE(done[1].empty());
  EXPECT_EQ(done[1].front(), "改" + to_utf8(spoken));
  EXPECT_EQ(kept[1], "");
  EXPECT_EQ(sc->reviews, 1) << "only the rewritten paragraph is reviewed";
}

TEST_F(StreamTest, AParagraphTheEngineBrokeOffKeepsItsSourceAndTheStreamSaysWhy) {
  // The engine reset the reply after two pieces: the stream ended with an
  // empty done event and no error event.
  const std::u32string cut = U"引擎中途断开的一段。", spoken = U"引擎回答了的一段。";
  sc->cut.insert(cut);
  auto gen = per_paragraph_stream(options_for(to_utf8(cut)), steps_for(sc));
  auto evs = drain(gen);
  std::vector<std::string> kinds;
  for (const auto& e : evs)
    if (e.kind() != "stream") kinds.push_back(e.kind());
  // The kept paragraph is told as it is decided; the error event ends the stream.
  EXPECT_EQ(kinds, (std::vector<std::string>{"done", "?", "end"}));
  EXPECT_EQ(sc->retries, 1) << "the retry loop is asked before the source is kept";
  // Beside a paragraph that was rewritten, the broken one keeps its source.
  sc = std::make_shared<script>();
  sc->cut.insert(cut);
  gen = per_paragraph_stream(options_for(to_utf8(cut) + "\n" + to_utf8(spoken)), steps_for(sc));
  evs = drain(gen);
  std::map<int, std::vector<std::string>> done;
  std::map<int, std::string> kept;
  for (const auto& e : of_kind(evs, "done")) {
    done[e.index()].push_back(e.text());
    kept[e.index()] = e.json.value("kept", "");
  }
  EXPECT_EQ(done[0], std::vector<std::string>{""}) << "no half paragraph as its text";
  EXPECT_EQ(kept[0], "推理引擎的回答中途断开，保留原文") << "its done event says why";
  ASSERT_FALSE(done[1].empty());
  EXPECT_EQ(done[1].front(), "改" + to_utf8(spoken));
}

// Every job of the stream runs in the request's engine scope: a client that
// went away stops the next engine call of a running job (an attempt of its
// retry loop), the queued unit never starts, and the producer ends without
// the end marker.
TEST_F(StreamTest, AClientThatLeftStopsTheNextEngineCallOfARunningJob) {
  const std::u32string para = U"会写出坏句子的一段。";
  sc->pieces[para] = {U"坏句子写完了。", U"后面"};
  sc->retry_gate = std::make_shared<gate>();
  std::atomic<bool> gone{false};
  std::vector<event> evs;
  ::testing::internal::CaptureStdout();
  std::thread puller([&] {
    auto gen = per_paragraph_stream(options_for(to_utf8(para) + "\n第二段还在排队。"), steps_for(sc),
                                    [&] { return gone.load(); });
    while (auto ev = gen.next()) evs.push_back(parse(*ev));
  });
  ASSERT_TRUE(eventually([&] { return sc->retries.load() == 1; }));  // inside the retry loop
  gone = true;
  puller.join();
  sc->retry_gate->open();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[stream] 客户端断开(GeneratorExit)，取消全部生成"), std::string::npos) << out;
  EXPECT_TRUE(evs.empty() || !evs.back().end) << "no end marker for a client that left";
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(sc->m);
    return sc->stopped_at_call.size() == 2;
  }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> lock(sc->m);
  EXPECT_EQ(sc->started, std::vector<std::u32string>{para}) << "the queued unit never started";
  EXPECT_EQ(sc->stopped_at_call, (std::vector<bool>{false, true}));
}

TEST(NumberLockSpans, RemovedAsTheEngineEchoesThem) {
  struct row {
    std::u32string in, out;
  };
  const std::vector<row> rows = {
      {U"前文[数字锁定 3 5/数字锁定]后文", U"前文后文"},
      {U"前文【数字锁定 3 5/数字锁定】后文", U"前文】后文"},
      {U"前文[数字锁定 3 5", U"前文"},
      {U"前文[数字锁定 3 5\n", U"前文\n"},
      {U"甲[数字锁定 3\n乙", U"甲[数字锁定 3\n乙"},
      {U"甲⟦数字锁定⟧3⟦/数字锁定⟧乙", U"甲⟦数字锁定⟧3⟦/数字锁定⟧乙"},
      {U"]数字锁定x/数字锁定 y", U" y"},
  };
  for (const auto& r : rows) EXPECT_EQ(remove_number_lock_spans(r.in), r.out) << to_utf8(r.in);
}

}  // namespace
}  // namespace scriv::service
