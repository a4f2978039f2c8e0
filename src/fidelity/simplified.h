// Conversion to Simplified Chinese in mainland usage (variant "zh-cn"), by
// longest match over a conversion word table: OpenCC's traditional and Hong
// Kong dictionaries with a small project table of mainland words for
// Taiwanese and Hong Kong terms (軟體 becomes 软件, not 软体). Text that is
// already simplified comes back unchanged.
//
// The converter is built once, on first use, and shared read-only: any number
// of threads may convert at once. Never throws and prints nothing: when the
// dictionaries cannot be loaded, or the library rejects a text, the text is
// returned unconverted.
#pragma once

#include <string>
#include <string_view>

namespace scriv::fidelity {

std::u32string to_simplified(std::u32string_view text);

}  // namespace scriv::fidelity
