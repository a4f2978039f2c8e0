// Internal to src/inference.
// The test hooks of the engine manager, in one place: each puts one part back
// into its state at process start. For tests (and benchmarks) only; never
// called by production code.
#pragma once

#include <optional>
#include <string>

namespace scriv::inference {

// The whole manager: no manager, no caches, no ready flag, mode "CPU",
// taking `base` as the service directory at its next initialisation.
void reset_service_probes_for_testing();
void reset_engine_manager_state_for_testing(std::optional<std::string> base);

// Forget the manager so that the next use initialises it again, taking
// `base` as the service directory (the program's own directory when no value
// is given).
void reset_engine_manager_for_testing(std::optional<std::string> base = std::nullopt);
// Forget the printed sizing verdicts, the core count and the kept graphics memory.
void reset_sizing_for_testing();
// Forget every cached CUDA verdict and reason.
void reset_cuda_probe_for_testing();
// Forget the plain model copy found in this process.
void reset_model_container_for_testing();
// End and forget the engine process and the ready flag.
void reset_engine_start_for_testing();

// True while a generation backend set for testing stands in for the engine.
bool generation_backend_set();
// The longest a completion may go without data from the engine (seconds;
// 0: as in use).
void set_silence_limit_for_testing(double seconds);
// For end-to-end tests of the real service: SCRIV_TEST_SILENCE_LIMIT
// (seconds, read once per process) sets that limit, and the environment variable
// SCRIV_TEST_START_TIMEOUT (seconds, read once per process) caps every engine
// start wait, so that a test of an engine that never comes up waits a few
// seconds instead of 120.

}  // namespace scriv::inference
