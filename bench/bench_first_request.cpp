// The time of the first whole-article request of a fresh process against the
// later ones: what building the module tables on first use costs a writer.
// The engine is an in-process stand-in that changes every third Chinese
// character and drops the first number, so that the repairs, the gate, the
// number write-back and the post-processing all have work; only our own text
// work is timed. Review is skipped.
//
// Run: build/bin/bench_first_request          (tables built on first use)
//      build/bin/bench_first_request --warm   (warm_up_tables first, as scrivd does)
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "bench_util.h"
#include "inference/yanlan_client.h"
#include "service/service.h"
#include "service/whole_article_chain.h"
#include "text/warm_up_sample.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool warm = argc > 1 && std::string_view(argv[1]) == "--warm";
  scriv::inference::set_generation_backend_for_testing(
      {[](std::u32string_view prompt, const scriv::inference::generation_options&) {
         std::u32string text = scriv::bench::user_turn(prompt), out;
         bool dropped = false;
         for (std::size_t i = 0; i < text.size(); ++i) {
           char32_t c = text[i];
           if (!dropped && c >= U'0' && c <= U'9') {
             dropped = true;
             continue;
           }
           out += (c >= 0x4E00 && c <= 0x9FFF && i % 3 == 0) ? U'之' : c;
         }
         return out;
       },
       {}});
  // A different article than the warm-up's own sample.
  std::u32string article;
  for (int i = 0; i < 6; ++i) {
    article += U"第" + std::u32string(1, U"一二三四五六"[i]) + U"部分，2024年全市新增就业岗位" +
               std::u32string(1, U'1' + i) + U"万个，同比增长3.5%，约占全省的百分之十二。"
               U"各部门要认真落实，确保工作取得实效，不断提高群众的满意度。\n\n";
  }
  if (warm) {
    auto start = std::chrono::steady_clock::now();
    scriv::service::warm_up_tables();
    std::printf("warm_up_tables: %.3f s\n", seconds_since(start));
  }
  for (int i = 1; i <= 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::u32string out = scriv::service::whole_article_chain(article, 3, true, {}).value();
    std::printf("request %d: %.4f s (%zu characters)\n", i, seconds_since(start), out.size());
  }
  scriv::inference::set_generation_backend_for_testing({});
  return 0;
}
