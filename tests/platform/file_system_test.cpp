// The small file-system calls and the local clock text.
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/local_time.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace scriv::platform;
using scriv::testing::temp_dir;
using scriv::testing::write_file;

TEST(FileSystem, PathExistsSeesEveryKindOfEntryAndNeverFollowsALink) {
  temp_dir dir;
  write_file(dir.path() / "file", "x");
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_TRUE(path_exists((dir.path() / "file").string()));
  EXPECT_TRUE(path_exists((dir.path() / "sub").string()));
  // The link's target was never created, so a check that followed links would answer false here.
  // The link itself counts as the entry.
  EXPECT_TRUE(path_exists((dir.path() / "dangling").string()));
  EXPECT_FALSE(path_exists((dir.path() / "nowhere").string()));
  EXPECT_FALSE(path_exists(""));
}

TEST(FileSystem, DirectoryEntriesLeaveOutTheDotsAndAreEmptyForNoDirectory) {
  temp_dir dir;
  write_file(dir.path() / "a", "");
  fs::create_directory(dir.path() / "b");
  std::vector<std::string> names = directory_entries(dir.path().string());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // A missing directory and a plain file both give an empty list, so a caller cannot tell them
  // from an empty directory by the result alone.
  EXPECT_TRUE(directory_entries((dir.path() / "missing").string()).empty());
  EXPECT_TRUE(directory_entries((dir.path() / "a").string()).empty());
}

TEST(FileSystem, MakeDirectoryAndRenameSayWhyTheyFailed) {
  temp_dir dir;
  const std::string made = (dir.path() / "made").string();
  EXPECT_TRUE(make_directory(made, 0700).ok());
  // The mask keeps the nine access bits, so a set-group-ID bit inherited from the parent directory
  // does not upset the comparison.
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(make_directory(made, 0700).ok()) << "a name already taken is no failure";
  // Only the last component is created: with "no" missing, the call fails and does not build the
  // parents. The rfind from position 0 below is a prefix test, which leaves the system's own
  // reason open.
  const status no_parent = make_directory((dir.path() / "no" / "such").string(), 0700);
  EXPECT_EQ(no_parent.code(), ENOENT);
  EXPECT_EQ(no_parent.message().rfind("cannot create " + (dir.path() / "no" / "such").string() + ": ", 0), 0u);

  const std::string from = (dir.path() / "from").string(), to = (dir.path() / "to").string();
  write_file(from, "new");
  write_file(to, "old");
  EXPECT_TRUE(rename_path(from, to).ok());
  EXPECT_FALSE(path_exists(from));
  EXPECT_EQ(scriv::testing::read_file(to), "new");
  // The first rename took the source away, so the same call now fails. Its message is the bare
  // system text without either path, unlike make_directory's, so a caller who wants the names
  // shown must add them.
  const status gone = rename_path(from, to);
  EXPECT_EQ(gone.code(), ENOENT);
  EXPECT_EQ(gone.message(), std::strerror(ENOENT));
}

TEST(LocalTime, WritesTheFormatAndTheYear) {
  EXPECT_TRUE(std::regex_match(local_time_text("%Y-%m-%d %H:%M:%S"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(local_time_text("%Y"), std::to_string(local_year()));
  EXPECT_EQ(local_time_text(""), "");
}

namespace scriv::platform {
namespace {

// Messages show where a file lies without the account's home: ~/… below it.
TEST(HomeRelative, BelowTheHomeOnly) {
  // The home has to match whole path components, with or without its trailing slash: /home/ann
  // covers /home/ann/a.txt but not /home/anna/a.txt. A path that is not below a usable home comes
  // back unchanged.
  struct row {
    const char* path;
    const char* home;
    const char* shown;
  } rows[] = {
      {"/home/ann/下载/scriv/YanlanAPI_cpu/engine.log", "/home/ann", "~/下载/scriv/YanlanAPI_cpu/engine.log"},
      {"/home/ann/a.txt", "/home/ann/", "~/a.txt"},
      {"/home/ann", "/home/ann", "~"},
      {"/home/anna/a.txt", "/home/ann", "/home/anna/a.txt"},  // another account
      {"/opt/scriv/engine.log", "/home/ann", "/opt/scriv/engine.log"},
      {"/etc/passwd", "/", "/etc/passwd"},  // a root home of "/" names no home
      {"/home/ann/a.txt", "", "/home/ann/a.txt"},
      {"relative/a.txt", "/home/ann", "relative/a.txt"},
  };
  for (const auto& r : rows) EXPECT_EQ(home_relative(r.path, r.home), r.shown) << r.path << " under " << r.home;
}

}  // namespace
}  // namespace scriv::platform
