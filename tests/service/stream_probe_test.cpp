// The low-end answer the per-paragraph stream sizes itself by, through its
// real steps on a fake machine: it asks the graphics memory once, and only
// while a GPU engine runs.
#include <gtest/gtest.h>

#include "inference/engine_fixture.h"
#include "inference/engine_address.h"
#include "inference/testing.h"
#include "service/stream_per_paragraph.h"

namespace scriv::service {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class StreamProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = m.engine_dir("YanlanAPI");
    testing::write_bytes(dir / "YanlanAPI.exe", "x");
    testing::write_bytes(dir / "Yanlan.lmke", "GGUF");
  }
  void TearDown() override { inference::set_engine_mode("CPU"); }
  void reset() { inference::reset_engine_manager_state_for_testing(m.service_dir().string()); }
  testing::engine_machine m;
  std::filesystem::path dir;
};

TEST_F(StreamProbes, LowEndAsksGraphicsMemoryOnceAndOnlyForAGpuEngine) {
  m.make_gpu_machine(dir, "4096 MiB");
  reset();
  CaptureStdout();
  const per_paragraph_stream_steps real;
  inference::set_engine_mode("CPU");
  EXPECT_TRUE(real.is_low_end());
  EXPECT_EQ(m.calls("nvidia-smi"), 0) << "a CPU engine is low-end without asking";
  inference::set_engine_mode("GPU");
  EXPECT_TRUE(real.is_low_end());  // 4 GiB is below 6 GiB
  const int runs = m.calls("nvidia-smi");
  EXPECT_EQ(runs, 1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(real.is_low_end());
  EXPECT_EQ(m.calls("nvidia-smi"), runs);
  GetCapturedStdout();
}

}  // namespace
}  // namespace scriv::service
