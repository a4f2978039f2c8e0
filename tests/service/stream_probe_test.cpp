// The machine answers the per-paragraph stream sizes itself by, on a fake
// machine: the GPU answer comes from the cached probe (no tool run per
// stream) yet turns to no once the GPU lock-out marker appears, and the
// low-end answer asks the graphics memory once, only while a GPU engine runs.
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

TEST_F(StreamProbes, GpuAnswerIsCachedAndHonoursALaterLockOut) {
  m.make_gpu_machine(dir);
  reset();
  CaptureStdout();
  ASSERT_TRUE(stream_gpu_usable());
  const int runs = m.calls("nvidia-smi");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(stream_gpu_usable());
  EXPECT_EQ(m.calls("nvidia-smi"), runs) << "one probe for the process, not one per stream";
  testing::write_bytes(dir / "nogpu.txt", "GPU crashed");  // the crash lock-out
  EXPECT_FALSE(stream_gpu_usable());
  EXPECT_EQ(m.calls("nvidia-smi"), runs);
  GetCapturedStdout();
}

TEST_F(StreamProbes, LowEndAsksGraphicsMemoryOnceAndOnlyForAGpuEngine) {
  m.make_gpu_machine(dir, "4096 MiB");
  reset();
  CaptureStdout();
  inference::set_engine_mode("CPU");
  EXPECT_TRUE(stream_is_low_end());
  EXPECT_EQ(m.calls("nvidia-smi"), 0) << "a CPU engine is low-end without asking";
  inference::set_engine_mode("GPU");
  EXPECT_TRUE(stream_is_low_end());  // 4 GiB is below 6 GiB
  const int runs = m.calls("nvidia-smi");
  EXPECT_EQ(runs, 1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(stream_is_low_end());
  EXPECT_EQ(m.calls("nvidia-smi"), runs);
  GetCapturedStdout();
}

}  // namespace
}  // namespace scriv::service
