// What hostile texts cost the steps after the engine: texts built to make a
// careless step quadratic or exponential (a long run of Chinese digits with a
// place character, a hundred thousand numbered articles, megabytes of bare
// or counted numbers, traditional numerals, unit words, one sentence
// repeated, sentences made of the same few characters, one paragraph far over
// the engine's context), at 1 MB and at the request body's limit, through
// both modes and both routes in process, with an engine stand-in that
// answers each with the text itself, a paraphrase of it (its sentences in
// another order) or garbage (other characters, paragraph for paragraph).
// Each line gives the CPU seconds (every thread) the route took and its peak
// resident memory above what the process held before it, or why it failed.
//
// Run: build/bin/bench_hostile_texts [--only NAME] [--size 1m|limit|both]
//      [--mode whole|paragraph] [--route /api/rewrite|/api/rewrite/stream]
//      [--answer source|paraphrase|garbage|all]
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "service/fact_survival_harness.h"
#include "service/request_policy.h"

namespace {

using namespace scriv::testing::survival;

// `unit` repeated until the text holds about `bytes` bytes of UTF-8.
std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

std::string vague_pairs(std::size_t bytes) {
  std::string run;
  for (int i = 0; i < 13; ++i) run += "一二";
  return repeated("公司共" + run + "万元的预算。", bytes);
}

std::string numbered_articles(std::size_t bytes) {
  std::string out;
  for (std::size_t n = 1; out.size() < bytes; ++n) out += "第" + std::to_string(n) + "条";
  return out;
}

std::string open_marks(std::size_t bytes) { return repeated("「", bytes); }

// Ordinary prose, paragraphs of about forty sentences made of words drawn at
// random, so that no two paragraphs nearly repeat each other.
std::string long_article(std::size_t bytes) {
  static const char* const WORDS[] = {"工厂", "车间", "工人", "订单", "城市", "公园", "绿地", "市民",
                                      "学校", "老师", "学生", "医院", "医生", "道路", "桥梁", "项目",
                                      "计划", "资金", "技术", "产品", "市场", "价格", "销量", "成本"};
  static const char* const VERBS[] = {"扩建了", "增加了", "完成了", "提升了", "调整了", "启动了", "建成了", "引进了"};
  std::uint64_t state = 7;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(state >> 33);
  };
  std::string out;
  for (std::size_t n = 1; out.size() < bytes; ++n) {
    out += std::string(WORDS[next() % 24]) + VERBS[next() % 8] + std::to_string(next() % 900 + 10) + "个" +
           WORDS[next() % 24] + "，" + WORDS[next() % 24] + VERBS[next() % 8] + WORDS[next() % 24] + "。";
    if (n % 40 == 0) out += "\n\n";
  }
  return out;
}

std::uint64_t next_random(std::uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state >> 33;
}

// Numbers with nothing after them, apart by spaces.
std::string bare_numbers(std::size_t bytes) {
  std::string out;
  std::uint64_t state = 11;
  while (out.size() < bytes) out += std::to_string(next_random(state) % 100) + " ";
  return out;
}

// Numbers each with its measure word and noun.
std::string counted_numbers(std::size_t bytes) {
  std::string out;
  std::uint64_t state = 13;
  while (out.size() < bytes) out += std::to_string(next_random(state) % 1000) + "个人，";
  return out;
}

std::string traditional_numerals(std::size_t bytes) { return repeated("共計五萬三千二百元，貳拾壹人。", bytes); }

std::string unit_words(std::size_t bytes) { return repeated("万元公里千克毫升平方米个", bytes); }

std::string one_sentence(std::size_t bytes) { return repeated("今天公司召开了全体员工大会。", bytes); }

// Short sentences made of the same four characters, five thousand to a
// paragraph: no character tells one from another.
std::string shared_characters(std::size_t bytes) {
  static const char* const CHARS[] = {"甲", "乙", "丙", "丁"};
  std::string out;
  std::uint64_t state = 17;
  for (std::size_t n = 1; out.size() < bytes; ++n) {
    const std::size_t len = 3 + next_random(state) % 4;
    for (std::size_t k = 0; k < len; ++k) out += CHARS[next_random(state) % 4];
    out += "。";
    if (n % 5000 == 0) out += "\n\n";
  }
  return out;
}

std::string one_long_digit_run(std::size_t bytes) {
  std::string out(bytes, '0');
  std::uint64_t state = 19;
  for (char& c : out) c = static_cast<char>('0' + next_random(state) % 10);
  return out;
}

std::string one_long_latin_run(std::size_t bytes) {
  std::string out(bytes, 'a');
  std::uint64_t state = 23;
  for (char& c : out) c = static_cast<char>('a' + next_random(state) % 26);
  return out;
}

std::string one_long_yi_run(std::size_t bytes) { return repeated("一", bytes); }

struct hostile {
  const char* name;
  std::string (*make)(std::size_t bytes);
};

const hostile TEXTS[] = {
    {"vague-pairs", vague_pairs},
    {"numbered-articles", numbered_articles},
    {"open-marks", open_marks},
    {"long-article", long_article},
    {"bare-numbers", bare_numbers},
    {"counted-numbers", counted_numbers},
    {"traditional-numerals", traditional_numerals},
    {"unit-words", unit_words},
    {"one-sentence", one_sentence},
    {"shared-characters", shared_characters},
    {"digit-run", one_long_digit_run},
    {"latin-run", one_long_latin_run},
    {"yi-run", one_long_yi_run},
};

// Where each sentence of `text` ends (after its end mark), paragraph by
// paragraph; a paragraph is what stands between blank lines.
std::vector<std::vector<std::string>> sentences_by_paragraph(const std::string& text) {
  std::vector<std::vector<std::string>> out(1);
  std::string cur;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "\n\n") == 0) {
      if (!cur.empty()) out.back().push_back(cur);
      cur.clear();
      out.emplace_back();
      i += 2;
      continue;
    }
    const std::size_t len = (static_cast<unsigned char>(text[i]) >> 4) == 0xE ? 3 : 1;
    cur.append(text, i, len);
    i += len;
    if (cur.size() >= 3 && (cur.compare(cur.size() - 3, 3, "。") == 0 || cur.compare(cur.size() - 3, 3, "，") == 0)) {
      out.back().push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.back().push_back(cur);
  return out;
}

// The engine's paraphrase: each paragraph's sentences in another order (the
// first and second of each pair swapped), nothing else changed.
std::string paraphrase(const std::string& text) {
  std::string out;
  for (auto& para : sentences_by_paragraph(text)) {
    for (std::size_t i = 0; i + 1 < para.size(); i += 2) std::swap(para[i], para[i + 1]);
    if (!out.empty()) out += "\n\n";
    for (const std::string& s : para) out += s;
  }
  return out;
}

// The engine's garbage: paragraph for paragraph, as many characters drawn
// from a list that has nothing to do with the text.
std::string garbage(const std::string& text) {
  static const char* const CHARS[] = {"啊", "哦", "嗯", "哈", "呀", "吧", "呢", "嘛"};
  std::string out;
  std::uint64_t state = 29;
  for (const auto& para : sentences_by_paragraph(text)) {
    if (!out.empty()) out += "\n\n";
    std::size_t bytes = 0;
    for (const std::string& s : para) bytes += s.size();
    for (std::size_t b = 0; b < bytes; b += 3) out += CHARS[next_random(state) % 8];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only, size = "both", mode = "both", answer = "source";
  std::vector<std::string> routes = {"/api/rewrite", "/api/rewrite/stream"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--size" && i + 1 < argc) size = argv[++i];
    else if (a == "--mode" && i + 1 < argc) mode = argv[++i];
    else if (a == "--route" && i + 1 < argc) routes = {argv[++i]};
    else if (a == "--answer" && i + 1 < argc) answer = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--only NAME] [--size 1m|limit|both] [--mode whole|paragraph] [--route ROUTE] [--answer source|paraphrase|garbage|all]\n", argv[0]);
      return 2;
    }
  }
  std::vector<std::pair<std::string, std::size_t>> sizes;
  if (size != "limit") sizes.push_back({"1 MB", 1u << 20});
  // The body holds the text as a JSON string among a few other members.
  if (size != "1m") sizes.push_back({"body limit", scriv::service::MAX_BODY_BYTES - 4096});
  for (const hostile& h : TEXTS) {
    if (!only.empty() && only != h.name) continue;
    for (const auto& [label, bytes] : sizes) {
      const std::string text = h.make(bytes);
      for (const char* kind : {"source", "paraphrase", "garbage"}) {
        if (answer != "all" && answer != kind) continue;
        item it;
        it.id = std::string(h.name) + " (" + label + ")";
        it.source = it.faithful = text;
        it.answer = std::string(kind) == "source" ? text : std::string(kind) == "paraphrase" ? paraphrase(text) : garbage(text);
        it.cost_only = true;
        for (bool whole : {true, false}) {
          if (mode != "both" && whole != (mode == "whole")) continue;
          std::string error;
          const std::vector<outcome> got = run_mode(whole, {it}, routes, &error);
          if (!error.empty())
            std::printf("%-34s %-10s %-10s %s\n", it.id.c_str(), kind, whole ? "whole" : "paragraph", error.c_str());
          for (const outcome& o : got)
            std::printf("%-34s %-10s %-10s %-20s %7.2f CPU s %7.1f MB  %s\n", it.id.c_str(), kind,
                        whole ? "whole" : "paragraph", o.route.c_str(), o.route_cpu_s, o.route_peak_mb,
                        o.problems.empty() ? "answered" : o.problems.front().substr(0, 100).c_str());
          std::fflush(stdout);
        }
      }
    }
  }
  return 0;
}
