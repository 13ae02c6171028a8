/*
 * Builds a scratch directory holding a file, a link to it and a dangling link, then checks
 * FileExists on present and absent paths.
 */
#include "util/file_exists.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace conntally::util {
namespace {

namespace fs = std::filesystem;

TEST(FileExists, PresentWhenTheStatusQuerySucceeds) {
  // The process id in the name keeps test processes running at once from sharing one directory.
  const fs::path dir = fs::temp_directory_path() / ("file_exists_test." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");

  EXPECT_TRUE(FileExists((dir / "file").string()));
  EXPECT_TRUE(FileExists((dir / "link").string()));
  EXPECT_TRUE(FileExists(dir.string()));  // a directory counts as present
  EXPECT_TRUE(FileExists((dir / "." / ".." / dir.filename() / "file").string()));

  EXPECT_FALSE(FileExists((dir / "missing").string()));
  EXPECT_FALSE(FileExists((dir / "dangling").string()));  // the link is followed
  // A regular file in the middle of a path makes stat fail, so this is absent.
  EXPECT_FALSE(FileExists((dir / "file" / "below").string()));
  EXPECT_FALSE(FileExists(""));
  // PathErrno refuses the NUL byte, so the file before it is not reported.
  EXPECT_FALSE(FileExists((dir / "file").string() + std::string(1, '\0') + "x"));
  EXPECT_FALSE(FileExists(std::string(5000, 'a')));  // too long for the system

  fs::remove_all(dir);
}

}  // namespace
}  // namespace conntally::util
