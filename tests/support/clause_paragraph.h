// A long paragraph without a sentence mark before its end: twenty comma
// clauses of ordinary Chinese (over 260 characters), which segment mode
// cuts at commas into two pieces of ten clauses. Shared by the tests of
// segment mode in process and end to end.
#pragma once

#include <array>
#include <string>

namespace scriv::testing {

extern const std::array<const char*, 20> TWENTY_CLAUSES;

// The clauses joined by "，", ending with "。".
std::string twenty_clause_paragraph();

}  // namespace scriv::testing
