// The lock chain.
#include "fidelity/lock_chain.h"

namespace scriv::fidelity {

// No lock is in place yet: the rewrite passes through unchanged.
std::u32string run_lock_chain(std::u32string_view /*orig*/, std::u32string_view text,
                              const std::vector<std::u32string>* /*global_terms*/) {
  return std::u32string(text);
}

}  // namespace scriv::fidelity
