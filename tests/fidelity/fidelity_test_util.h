// Table rows are written as UTF-8 literals; the functions take code points.
#pragma once

#include <string>
#include <string_view>

#include "text/utf8.h"

namespace scriv::fidelity::testing {

inline std::u32string u32(std::string_view s) { return text::from_utf8(s); }
inline std::string u8(std::u32string_view s) { return text::to_utf8(s); }

}  // namespace scriv::fidelity::testing
