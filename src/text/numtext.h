// Number text: how floats are written (the reference's repr) and printf-style
// fixed formats. Pure and thread-safe.
#pragma once

#include <string>

namespace scriv::text {

// Shortest text that reads back as the same double, laid out like the
// reference: fixed notation for 1e-4 <= |x| < 1e16, scientific otherwise
// ("1e-05", "1e+16", "1.5e+20"); integral values keep ".0" ("3.0"); "nan",
// "inf", "-inf"; "-0.0".
std::string float_text(double x);

// printf("%.Nf") for N decimals.
std::string format_fixed(double x, int decimals);

}  // namespace scriv::text
