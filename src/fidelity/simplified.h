// Internal to src/fidelity.
// Conversion to Simplified Chinese in mainland usage (variant "zh-cn"), by
// longest match over a conversion word table: OpenCC's traditional and Hong
// Kong dictionaries with a small project table of mainland words for
// Taiwanese and Hong Kong terms (軟體 becomes 软件, not 软体). Text that is
// already simplified comes back unchanged.
//
// The shared converter is built once, on first use, and read-only after
// that: any number of threads may convert at once. Never throws and prints nothing: when the
// dictionaries cannot be loaded, or the library rejects a text, the text is
// returned unconverted.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace opencc {
class Converter;
}

namespace scriv::fidelity {

// One converter over the dictionaries of `dictionary_dir` (empty: where
// OpenCC installed them), built in the constructor. `loaded` tells whether
// they could be read; when not, `convert` returns every text unconverted.
class simplified_converter {
 public:
  explicit simplified_converter(const std::string& dictionary_dir = {});
  ~simplified_converter();
  simplified_converter(const simplified_converter&) = delete;
  simplified_converter& operator=(const simplified_converter&) = delete;

  bool loaded() const;
  std::u32string convert(std::u32string_view text) const;

 private:
  std::shared_ptr<const opencc::Converter> conv_;
};

// The text in mainland Simplified Chinese, through one converter over the
// installed dictionaries shared by every caller.
std::u32string to_simplified(std::u32string_view text);

}  // namespace scriv::fidelity
