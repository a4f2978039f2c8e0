// Reading a small file that may have been replaced by something that is not
// one: a FIFO, a device, a link, a huge file.
#include "platform/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace scriv::platform;
using scriv::testing::temp_dir;
using scriv::testing::write_file;

// Every row puts something different at the same path and expects either the exact bytes or an
// error code with no bytes. The bound itself is allowed: 64 bytes are read whole, while 65 give
// EFBIG and not the first 64.
TEST(ReadRegularFile, TakesOnlyARegularFileWithinTheBound) {
  temp_dir dir;
  const fs::path p = dir.path() / "store.json";
  struct row {
    const char* name;
    std::function<void()> make;
    int code;  // 0: read
    std::string bytes;
  } rows[] = {
      {"regular", [&] { write_file(p, "{\"a\": 1}"); }, 0, "{\"a\": 1}"},
      {"empty", [&] { write_file(p, ""); }, 0, ""},
      {"exactly the bound", [&] { write_file(p, std::string(64, 'x')); }, 0, std::string(64, 'x')},
      {"missing", [] {}, ENOENT, ""},
      {"one byte over the bound", [&] { write_file(p, std::string(65, 'x')); }, EFBIG, ""},
      // A FIFO with no writer: the read must not wait for one.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ENODEV, ""},
      {"directory", [&] { fs::create_directory(p); }, ENODEV, ""},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", p); }, ELOOP, ""},
      {"link to a regular file",
       [&] {
         // The target is a good regular file, so ELOOP in this row comes from the link alone and
         // not from what it points to.
         write_file(dir.path() / "real.json", "{}");
         fs::create_symlink(dir.path() / "real.json", p);
       },
       ELOOP, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one path, and mkfifo, create_directory and create_symlink fail on a name
    // already taken. remove_all takes away a link itself and not its target, so the /dev/zero row
    // leaves the device alone.
    fs::remove_all(p);
    fs::remove_all(dir.path() / "real.json");
    r.make();
    const file_read got = read_regular_file(p.string(), 64);
    EXPECT_EQ(got.result.code(), r.code) << got.result.message();
    EXPECT_EQ(got.bytes, r.bytes);
    if (r.code != 0) {
      EXPECT_NE(got.result.message().find(p.string()), std::string::npos) << got.result.message();
    }
  }
  // A device named directly.
  EXPECT_EQ(read_regular_file("/dev/zero", 64).result.code(), ENODEV);
}

TEST(ReadRegularFile, AFileWithoutReadAccessSaysSo) {
  temp_dir dir;
  const fs::path p = dir.path() / "store.json";
  write_file(p, "{}");
  fs::permissions(p, fs::perms::none);
  // The child may run as another user, who needs search permission on the directory. Without it
  // EACCES could come from the directory, and the test would pass without reaching the file's own
  // mode.
  fs::permissions(dir.path(), fs::perms::all);
  // Root reads any file: the read runs in a child with no privileges.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs neither temp_dir's destructor nor the rest of the
  // test program. Its exit status carries the error code.
  if (child == 0) {
    // The group is dropped first, because setgid is no longer permitted once setuid has given up
    // root. Status 100 keeps a failed drop apart from EACCES, which is 13 on Linux.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(read_regular_file(p.string(), 64).result.code());
  }
  int st = 0;
  ASSERT_TRUE(scriv::testing::wait_child(child, &st, "the child that reads as nobody"));
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), EACCES);
}

TEST(ReadRegularFile, FollowsALinkOnlyWhenAsked) {
  temp_dir dir;
  write_file(dir.path() / "real", "bytes");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  const std::string link = (dir.path() / "link").string();
  // One path, two answers: a final link is refused by default, and the caller has to pass
  // final_link::follow to get the target's bytes.
  EXPECT_EQ(read_regular_file(link, 64).result.code(), ELOOP);
  EXPECT_EQ(read_regular_file(link, 64, final_link::follow).bytes, "bytes");
  // Followed, a link to a device is still no regular file.
  EXPECT_EQ(read_regular_file((dir.path() / "zero").string(), 64, final_link::follow).result.code(), ENODEV);
}

// Here the limit cuts and does not refuse: the 17-byte file gives its first 4 bytes, where
// read_regular_file would report EFBIG for such an excess. Links are followed without asking, so
// the one to /dev/zero ends in ENODEV and not ELOOP.
TEST(ReadFileHead, ReadsNoMoreThanTheHeadOfARegularFile) {
  temp_dir dir;
  const fs::path p = dir.path() / "model";
  struct row {
    const char* name;
    std::function<void()> make;
    int code;
    std::string bytes;
  } rows[] = {
      {"longer than the head", [&] { write_file(p, "GGUF and the rest"); }, 0, "GGUF"},
      {"shorter", [&] { write_file(p, "GG"); }, 0, "GG"},
      {"link to a regular file",
       [&] {
         write_file(dir.path() / "real", "RVTQ...");
         fs::create_symlink(dir.path() / "real", p);
       },
       0, "RVTQ"},
      {"missing", [] {}, ENOENT, ""},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ENODEV, ""},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", p); }, ENODEV, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(p);
    fs::remove_all(dir.path() / "real");
    r.make();
    const file_read got = read_file_head(p.string(), 4);
    EXPECT_EQ(got.result.code(), r.code) << got.result.message();
    EXPECT_EQ(got.bytes, r.bytes);
  }
}

TEST(FileFacts, TellAReplacementFromTheFile) {
  temp_dir dir;
  const fs::path p = dir.path() / "Yanlan.enc";
  EXPECT_FALSE(facts_of(p.string()));
  write_file(p, "12345");
  const auto first = facts_of(p.string());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->regular);
  EXPECT_EQ(first->size, 5u);
  // A copy moved over it, with the same content and modification time.
  write_file(dir.path() / "other", "12345");
  // Size, content and time now agree, which leaves the inode to show the replacement. Both files
  // exist until the rename, so they cannot share an inode number.
  fs::last_write_time(dir.path() / "other", fs::last_write_time(p));
  fs::rename(dir.path() / "other", p);
  const auto second = facts_of(p.string());
  ASSERT_TRUE(second);
  EXPECT_NE(second->inode, first->inode);
  EXPECT_EQ(second->modified_ns, first->modified_ns);
  EXPECT_FALSE(facts_of(dir.path().string())->regular);
}

TEST(InputFile, ReadsExactPiecesAndSaysWhenTheFileEnds) {
  temp_dir dir;
  const fs::path p = dir.path() / "container";
  write_file(p, "0123456789");
  input_file in(p.string());
  ASSERT_TRUE(in.state().ok()) << in.state().message();
  EXPECT_EQ(in.facts().size, 10u);
  char buf[8] = {};
  ASSERT_TRUE(in.read(buf, 4).ok());
  EXPECT_EQ(std::string(buf, 4), "0123");
  // read_at takes its length before its offset: 2 bytes from offset 8. The earlier read left the
  // position at 4, and the next one must still begin there.
  ASSERT_TRUE(in.read_at(buf, 2, 8).ok());
  EXPECT_EQ(std::string(buf, 2), "89");
  ASSERT_TRUE(in.read(buf, 3).ok()) << "read_at leaves the position";
  EXPECT_EQ(std::string(buf, 3), "456");
  // Seven bytes are consumed, so only 3 remain for a request of 8. A short read is an EIO failure
  // and not a smaller success; likewise only 2 of the 4 bytes wanted at offset 8 exist.
  EXPECT_EQ(in.read(buf, 8).code(), EIO);
  EXPECT_EQ(in.read_at(buf, 4, 8).code(), EIO);
  // What cannot be opened keeps its reason for every read.
  input_file missing((dir.path() / "none").string());
  EXPECT_EQ(missing.state().code(), ENOENT);
  EXPECT_EQ(missing.read(buf, 1).code(), ENOENT);
  input_file directory(dir.path().string());
  EXPECT_EQ(directory.state().code(), ENODEV);
}
