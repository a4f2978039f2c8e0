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
         write_file(dir.path() / "real.json", "{}");
         fs::create_symlink(dir.path() / "real.json", p);
       },
       ELOOP, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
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
  fs::permissions(dir.path(), fs::perms::all);
  // Root reads any file: the read runs in a child with no privileges.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(read_regular_file(p.string(), 64).result.code());
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), EACCES);
}
