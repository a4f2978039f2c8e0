// What hostile texts cost the steps after the engine: texts built to make a
// careless step quadratic or exponential (a long run of Chinese digits with a
// place character, a hundred thousand numbered articles, megabytes of open
// quotation marks, a long article the engine copies), at 1 MB and at the
// request body's limit, through both modes and both routes in process, with
// an engine stand-in that answers each with the text itself. Each line gives
// the CPU seconds (every thread) the route took, or why it failed.
//
// Run: build/bin/bench_hostile_texts [--only NAME] [--size 1m|limit|both]
//      [--mode whole|paragraph] [--route /api/rewrite|/api/rewrite/stream]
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

struct hostile {
  const char* name;
  std::string (*make)(std::size_t bytes);
};

const hostile TEXTS[] = {
    {"vague-pairs", vague_pairs},
    {"numbered-articles", numbered_articles},
    {"open-marks", open_marks},
    {"long-article", long_article},
};

}  // namespace

int main(int argc, char** argv) {
  std::string only, size = "both", mode = "both";
  std::vector<std::string> routes = {"/api/rewrite", "/api/rewrite/stream"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--size" && i + 1 < argc) size = argv[++i];
    else if (a == "--mode" && i + 1 < argc) mode = argv[++i];
    else if (a == "--route" && i + 1 < argc) routes = {argv[++i]};
    else {
      std::fprintf(stderr, "usage: %s [--only NAME] [--size 1m|limit|both] [--mode whole|paragraph] [--route ROUTE]\n", argv[0]);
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
      item it;
      it.id = std::string(h.name) + " (" + label + ")";
      it.source = it.answer = it.faithful = h.make(bytes);
      it.cost_only = true;
      for (bool whole : {true, false}) {
        if (mode != "both" && whole != (mode == "whole")) continue;
        std::string error;
        const std::vector<outcome> got = run_mode(whole, {it}, routes, &error);
        if (!error.empty()) std::printf("%-32s %-14s %s\n", it.id.c_str(), whole ? "whole" : "paragraph", error.c_str());
        for (const outcome& o : got)
          std::printf("%-32s %-14s %-20s %8.2f CPU s  %s\n", it.id.c_str(), whole ? "whole" : "paragraph",
                      o.route.c_str(), o.route_cpu_s, o.problems.empty() ? "answered" : o.problems.front().substr(0, 120).c_str());
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
