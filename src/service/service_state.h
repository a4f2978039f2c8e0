// The service's process-wide state that requests share: the rewrite mode
// fixed at start-up and the cancel set of request identifiers.
//
// Thread-safe. `FULL_MODEL_MODE` is read from the environment once (the
// service's start-up makes the first call, before any request thread exists)
// and never changes afterwards. The cancel set is guarded by its own lock,
// which is held only for the single operation of each function below, never
// across anything else; none of these functions blocks on anything but that
// lock, prints or fails.
#pragma once

#include <string>
#include <string_view>

namespace scriv::service {

// True (whole-article mode) when YANLAN_FULL_MODEL is unset or exactly "1";
// any other value ("0", "", "true", " 1") selects per-paragraph mode.
bool FULL_MODEL_MODE();

// Adds a request identifier (stripped, non-empty: the caller checks) to the
// cancel set. The set has no size limit; an identifier stays until a stream
// with it starts or ends.
void cancel_add(std::u32string_view rid);
// True when the identifier is in the cancel set.
bool cancel_contains(std::u32string_view rid);
// Removes the identifier if present.
void cancel_discard(std::u32string_view rid);

}  // namespace scriv::service
