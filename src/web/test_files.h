// A scratch directory of files for the web layer's tests, removed with the fixture.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace conntally::web::testing {

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    dir_ = std::filesystem::temp_directory_path() /
           (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "." +
            std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~FilesTest() override { std::filesystem::remove_all(dir_); }

  // Replaces the file's contents (a new inode is not made: as an editor writing in place).
  void Write(const std::string& name, std::string_view text) {
    std::ofstream(dir_ / name, std::ios::trunc) << text;
    // Two writes within one tick of the file system's clock must still look different.
    ++generation_;
    const auto t = std::filesystem::file_time_type::clock::now() + std::chrono::seconds(generation_);
    std::filesystem::last_write_time(dir_ / name, t);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  int generation_ = 0;
};

}  // namespace conntally::web::testing
