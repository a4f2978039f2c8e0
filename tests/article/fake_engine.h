// A scripted stand-in for the engine behind `inference::generate`, recording
// every request. Installed for the lifetime of the object.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "inference/yanlan_client.h"

namespace scriv::testing {

struct engine_call {
  std::u32string prompt;
  int max_new = 0;
  bool sample = false;
  double temperature = 0;
  int seed = 0;

  // The user turn of a ChatML prompt, and its system turn.
  std::u32string user() const {
    return between(U"<|im_start|>user\n", U"<|im_end|>\n<|im_start|>assistant\n");
  }
  std::u32string system() const {
    return between(U"<|im_start|>system\n", U"<|im_end|>\n<|im_start|>user\n");
  }

 private:
  std::u32string between(std::u32string_view open, std::u32string_view close) const {
    auto a = prompt.find(open);
    if (a == std::u32string::npos) return U"";
    a += open.size();
    auto b = prompt.find(close, a);
    return prompt.substr(a, b == std::u32string::npos ? std::u32string::npos : b - a);
  }
};

class fake_engine {
 public:
  using answer_fn = std::function<std::u32string(const engine_call&)>;

  explicit fake_engine(answer_fn answer) : answer_(std::move(answer)) {
    inference::set_generation_backend_for_testing(
        {[this](std::u32string_view prompt, const inference::generation_options& options) {
           calls.push_back(
               {std::u32string(prompt), options.max_new, options.sample, options.temperature,
                options.seed});
           return answer_(calls.back());
         },
         {}});
  }
  ~fake_engine() { inference::set_generation_backend_for_testing({}); }
  fake_engine(const fake_engine&) = delete;
  fake_engine& operator=(const fake_engine&) = delete;

  std::vector<engine_call> calls;

 private:
  answer_fn answer_;
};

}  // namespace scriv::testing
