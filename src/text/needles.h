// Which of many short texts (needles) occur in one long text, in one pass
// over it: the cost is the text's length plus the needles' total length,
// whatever their number, where asking each needle in turn costs the text's
// length per needle. Pure and thread-safe; nothing throws but std::bad_alloc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scriv::text {

// For each needle, whether `text` holds it as a substring (an empty needle
// always). Needles may repeat.
std::vector<bool> occurring(const std::vector<std::u32string>& needles, std::u32string_view text);

}  // namespace scriv::text
