// End-to-end cases of scripted engine answers: a source paragraph, the
// answer the engine double gives when it is asked for it, and the texts the
// service's result must and must not hold. Shared by the end-to-end tests
// that send faithful paraphrases through scrivd and read what survives.
#pragma once

#include <string>
#include <vector>

#include "text/json.h"

namespace scriv::testing {

struct answer_case {
  const char* name;
  std::string source;  // one paragraph
  std::string answer;  // what the engine answers for it
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// The engine double's scripted answers: each case's answer when a prompt
// holds its source.
text::json answer_script(const std::vector<const std::vector<answer_case>*>& tables);

// Expects `result` to hold each of the case's present texts and none of its
// absent ones; `where` (the mode, the route) leads every failure message.
void expect_result_of(const answer_case& c, const std::string& result, const std::string& where);

}  // namespace scriv::testing
