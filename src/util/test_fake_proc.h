// FakeProc: a crafted process file system for tests, in a private directory under /tmp
// that is removed, with everything in it, when the fixture ends. Files and links are laid
// out as the kernel shows them; a test passes Root() where the code reads "/proc".
// Not thread-safe.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace conntally::util {

class FakeProc {
 public:
  FakeProc() {
    char tmpl[] = "/tmp/conntally-proc-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  ~FakeProc() { std::filesystem::remove_all(root_); }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  std::string Root() const { return root_.string(); }
  std::filesystem::path Path() const { return root_; }

  // Writes `text` to the file at `name`, a path below the root, making its directories.
  void Write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name) << text;
  }
  // Removes the file or directory at `name` with everything below it.
  void Remove(const std::string& name) { std::filesystem::remove_all(root_ / name); }

  // Process `pid`: its link "<pid>/ns/net" reads `link`, its "<pid>/cgroup" holds `cgroup`.
  void Process(const std::string& pid, const std::string& link, const std::string& cgroup) {
    std::filesystem::create_directories(root_ / pid / "ns");
    std::filesystem::create_symlink(link, root_ / pid / "ns" / "net");
    std::ofstream(root_ / pid / "cgroup") << cgroup;
  }
  // Process `pid` in the network namespace `inode`, in the root cgroup; and its exit.
  void Start(const std::string& pid, std::uint64_t inode) {
    Process(pid, "net:[" + std::to_string(inode) + "]", "0::/\n");
  }
  void Exit(const std::string& pid) { Remove(pid); }
  // A process whose link cannot be read (a file where the kernel would refuse the link),
  // its tables' file that of process `tables` (made or linked to, as one namespace's file is).
  void Hidden(const std::string& pid, const std::string& tables) {
    std::filesystem::create_directories(root_ / pid / "ns");
    std::ofstream(root_ / pid / "ns" / "net") << "";
    std::filesystem::create_directories(root_ / pid / "net");
    const std::filesystem::path file = root_ / tables / "net" / "tcp";
    if (!std::filesystem::exists(file)) {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << "";
    }
    if (tables != pid) std::filesystem::create_hard_link(file, root_ / pid / "net" / "tcp");
  }

 private:
  std::filesystem::path root_;
};

}  // namespace conntally::util
