// Internal to src/inference.
// For tests only: puts the engine manager back into its state at process
// start (no manager, no caches, no ready flag, mode "CPU"), taking `base` as
// the service directory at its next initialisation. Not for production code.
#pragma once

#include <optional>
#include <string>

namespace scriv::inference {

void reset_service_probes_for_testing();
void reset_engine_manager_state_for_testing(std::optional<std::string> base);

}  // namespace scriv::inference
