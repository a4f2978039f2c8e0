/*
 * Runs atomic_file against real files in a fresh temporary directory for each test, comparing both
 * the target's content and the directory's full listing. A writer collects its pieces in a
 * temporary beside the target, and commit puts them in place; abandoning or destroying it drops
 * them. Later tests plant files named like such temporaries and check which ones the two cleanup
 * calls delete. The last test covers status, the type through which these operations report
 * failure.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/status.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace scriv::platform;
using scriv::testing::read_file;
using scriv::testing::temp_dir;
using scriv::testing::write_file;

namespace {

// Hidden names are listed too, so a leftover temporary starting with a dot shows up. Iteration
// order is unspecified, so callers expecting several names sort the result first.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(AtomicFile, StreamedPiecesAppearOnlyAtCommit) {
  temp_dir dir;
  const auto target = dir.path() / "model.bin";
  write_file(target, "old");
  {
    atomic_file out(target);
    ASSERT_TRUE(out.state().ok()) << out.state().message();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(out.write("piece" + std::to_string(i) + ";").ok());
    EXPECT_EQ(read_file(target), "old");  // readers still see the old content
    // Two entries are the target and the uncommitted temporary, which shares its directory.
    EXPECT_EQ(entries(dir.path()).size(), 2u);
    EXPECT_TRUE(out.commit().ok());
    EXPECT_FALSE(out.write("late").ok());  // a committed writer takes nothing more
  }
  EXPECT_EQ(read_file(target), "piece0;piece1;piece2;");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"model.bin"});
}

TEST(AtomicFile, AbandonOrDestructionLeavesTheTargetAndNoTemporary) {
  temp_dir dir;
  const auto target = dir.path() / "store.json";
  write_file(target, "kept");
  {
    // Leaving the block without a commit runs the destructor, so the checks below see its cleanup.
    atomic_file out(target);
    ASSERT_TRUE(out.write("half").ok());
  }
  {
    atomic_file out(target);
    ASSERT_TRUE(out.write("half").ok());
    out.abandon();
    EXPECT_FALSE(out.commit().ok());
  }
  EXPECT_EQ(read_file(target), "kept");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"store.json"});
}

TEST(AtomicFile, KeepNeverReplacesAnExistingFile) {
  temp_dir dir;
  const auto target = dir.path() / "key";
  // Both writers are open on one target at once, so their temporaries must not collide.
  atomic_file first(target, 0600), second(target, 0600);
  ASSERT_TRUE(first.write("first").ok());
  ASSERT_TRUE(second.write("second").ok());
  EXPECT_TRUE(first.commit(atomic_file::existing::keep).ok());
  status lost = second.commit(atomic_file::existing::keep);
  EXPECT_EQ(lost.code(), EEXIST) << lost.message();
  EXPECT_EQ(read_file(target), "first");
  // Both writers are still in scope here, so the failed commit itself must have removed its
  // temporary, not the destructor.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"key"});
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, ExistingPermissionsAreKept) {
  temp_dir dir;
  const auto target = dir.path() / "script";
  write_file(target, "a");
  // 0750 has execute bits that a newly created data file would not normally get, so the match
  // shows the mode was carried over.
  fs::permissions(target, fs::perms(0750));
  ASSERT_TRUE(write_file_atomically(target, "b").ok());
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
}

TEST(AtomicFile, FailuresAreStatusesWithTheReason) {
  temp_dir dir;
  status s = write_file_atomically(dir.path() / "missing" / "f", "x");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.code(), ENOENT);
  EXPECT_NE(s.message().find("No such file"), std::string::npos) << s.message();
  // A directory in the way: the rename fails, nothing is left behind.
  fs::create_directory(dir.path() / "taken");
  write_file(dir.path() / "taken" / "inside", "x");
  EXPECT_FALSE(write_file_atomically(dir.path() / "taken", "x").ok());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});
}

TEST(AtomicFile, LeftoversOfOneTargetAreRemovedOthersStay) {
  temp_dir dir;
  const auto target = dir.path() / "Yanlan.enc";
  // The name is a dot, the target's name, a process id, a number and ".part".
  write_file(dir.path() / ".Yanlan.enc.4242.0.part", "half a download");
  write_file(dir.path() / ".Yanlan.enc.part", "too short to be ours");
  write_file(dir.path() / ".other.4242.0.part", "another target's");
  atomic_file::remove_leftovers(target);
  auto left = entries(dir.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".Yanlan.enc.part", ".other.4242.0.part"}));
}

TEST(AtomicFile, OnlyLeftoversWhoseWriterIsGoneAreRemoved) {
  temp_dir dir;
  const auto target = dir.path() / "claude_config.json";
  // A process that has ended: its id names no running writer.
  const pid_t gone = ::fork();
  // _exit skips the exit handlers and stdio flushing that the child inherited from the test
  // runner.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  // Until it is reaped, an ended child remains a zombie and its id still counts as existing.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string me = std::to_string(::getpid()), dead = std::to_string(gone);
  write_file(dir.path() / (".claude_config.json." + dead + ".0.part"), std::string(3 << 20, 'x'));
  write_file(dir.path() / (".claude_config.json." + me + ".1.part"), "a save in progress");
  // Our own id, but written long before this process started: an earlier
  // process had the same id.
  const auto reused = dir.path() / (".claude_config.json." + me + ".2.part");
  write_file(reused, "left by an earlier process with our id");
  // Backdating has to follow the write, which sets the time to now.
  fs::last_write_time(reused, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  write_file(dir.path() / ".claude_config.json.x.0.part", "no id: not ours to judge");
  write_file(dir.path() / (".other.json." + dead + ".0.part"), "another target's");
  atomic_file::remove_orphaned_leftovers(target);
  auto left = entries(dir.path());
  // Digits sort before 'x', so the entry with our id comes first whatever its value.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".claude_config.json." + me + ".1.part",
                                            ".claude_config.json.x.0.part", ".other.json." + dead + ".0.part"}));
}

TEST(Status, CarriesCodeAndMessage) {
  EXPECT_TRUE(status().ok());
  EXPECT_EQ(status().message(), "");
  status e = status::from_errno("open /x", ENOENT);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.code(), ENOENT);
  EXPECT_EQ(e.message(), "open /x: No such file or directory");
  status v = status::invalid("not a number");
  EXPECT_EQ(v.code(), status::INVALID);
  // Code 0 still gives a failure, so ok() cannot rest on the code being zero alone.
  EXPECT_FALSE(status::failure(0, "a failure is never ok").ok());
}
