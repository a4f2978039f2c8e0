// Internal to src/service.
// The test hooks of the service, in one place. For tests only; never called
// by production code.
#pragma once

namespace scriv::service {

// Moves the cancel set's clock forward by `seconds`.
void advance_cancel_clock_for_testing(double seconds);

}  // namespace scriv::service
