#include "logging/file_rotator.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace conntally::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A temporary directory and a monotonic clock that only moves when told to.
class RotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/conntally-rotator-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = dir_ / "app.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<FileRotator> Make(std::int64_t max_size, std::chrono::nanoseconds max_age, fs::path path = {}) {
    return std::make_unique<FileRotator>(
        path.empty() ? base_.string() : path.string(), max_size, max_age,
        FileRotator::Clocks{.wall = {}, .monotonic = [this] { return mono_; }});
  }
  void Advance(std::chrono::nanoseconds d) { mono_ += d; }
  fs::path Backup(int i) const { return fs::path(base_.string() + "." + std::to_string(i)); }

  fs::path dir_, base_;
  std::chrono::steady_clock::time_point mono_{1h};
};

TEST_F(RotatorTest, FirstWriteCreatesTheFileWithUmaskedMode) {
  auto r = Make(100, 1h);
  const mode_t old = umask(027);
  ASSERT_EQ(r->Write("one\n").value(), 4u);
  umask(old);
  EXPECT_EQ(r->size(), 4);
  EXPECT_EQ(Read(base_), "one\n");
  EXPECT_EQ(fs::status(base_).permissions(), fs::perms(0640));
}

TEST_F(RotatorTest, AppendsToARecentSmallFileFromAnEarlierRun) {
  Put(base_, "earlier\n");
  auto r = Make(100, 1h);
  ASSERT_TRUE(r->Write("now\n"));
  EXPECT_EQ(Read(base_), "earlier\nnow\n");
  EXPECT_EQ(r->size(), 12);
  EXPECT_FALSE(fs::exists(Backup(1)));
}

TEST_F(RotatorTest, RotatesAnOldOrLargeFileFromAnEarlierRunFirst) {
  Put(base_, "old\n");
  fs::last_write_time(base_, fs::file_time_type::clock::now() - 2h);
  ASSERT_TRUE(Make(100, 1h)->Write("new\n"));
  EXPECT_EQ(Read(Backup(1)), "old\n");
  EXPECT_EQ(Read(base_), "new\n");

  Put(base_, std::string(101, 'x'));  // the earlier "new" run's file, now over the limit
  ASSERT_TRUE(Make(100, 1h)->Write("newer\n"));
  EXPECT_EQ(Read(Backup(1)).size(), 101u);
  EXPECT_EQ(Read(Backup(2)), "old\n");
  EXPECT_EQ(Read(base_), "newer\n");
}

TEST_F(RotatorTest, SizeLimitIsStrict) {
  auto r = Make(10, 1h);
  ASSERT_TRUE(r->Write("0123456789"));  // exactly the limit
  ASSERT_TRUE(r->Write("a"));           // not rotated: 10 is not more than 10
  EXPECT_FALSE(fs::exists(Backup(1)));
  ASSERT_TRUE(r->Write("b"));  // 11 bytes held: rotate first
  EXPECT_EQ(Read(Backup(1)), "0123456789a");
  EXPECT_EQ(Read(base_), "b");
}

TEST_F(RotatorTest, ZeroSizeKeepsEachRecordAloneAndFourBackups) {
  auto r = Make(0, 1h);
  for (const char* rec : {"1", "2", "3", "4", "5", "6"}) ASSERT_TRUE(r->Write(rec));
  EXPECT_EQ(Read(base_), "6");
  EXPECT_EQ(Read(Backup(1)), "5");
  EXPECT_EQ(Read(Backup(2)), "4");
  EXPECT_EQ(Read(Backup(3)), "3");
  EXPECT_EQ(Read(Backup(4)), "2");
  EXPECT_FALSE(fs::exists(Backup(5)));
}

TEST_F(RotatorTest, AgeLimitIsStrictAndZeroOrNegativeRotatesEveryWrite) {
  auto r = Make(1000, 10s);
  ASSERT_TRUE(r->Write("a"));
  Advance(10s);
  ASSERT_TRUE(r->Write("b"));  // exactly the limit: kept
  EXPECT_FALSE(fs::exists(Backup(1)));
  Advance(1ns);
  ASSERT_TRUE(r->Write("c"));
  EXPECT_EQ(Read(Backup(1)), "ab");
  EXPECT_EQ(Read(base_), "c");

  for (std::chrono::nanoseconds age : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5s)}) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    auto z = Make(1000, age);
    Advance(1ns);
    ASSERT_TRUE(z->Write("first"));
    EXPECT_EQ(Read(Backup(1)), "") << "the just-created empty file is pushed to .1";
    Advance(1ns);
    ASSERT_TRUE(z->Write("second"));
    EXPECT_EQ(Read(Backup(1)), "first");
    EXPECT_EQ(Read(base_), "second");
  }
}

TEST_F(RotatorTest, GapsStayAndHigherNumbersAreUntouched) {
  Put(base_, "base");
  Put(Backup(1), "one");
  Put(Backup(3), "three");
  Put(Backup(5), "five");
  auto r = Make(0, 1h);
  ASSERT_TRUE(r->Write("x"));  // the 4-byte file found at start is over the limit
  EXPECT_EQ(Read(Backup(1)), "base");
  EXPECT_EQ(Read(Backup(2)), "one");
  EXPECT_FALSE(fs::exists(Backup(3)));
  EXPECT_EQ(Read(Backup(4)), "three");
  EXPECT_EQ(Read(Backup(5)), "five");

  Put(Backup(3), "three-again");
  ASSERT_TRUE(r->Write("y"));  // .1-.4 all present: .4 goes
  EXPECT_EQ(Read(Backup(4)), "three-again");
  EXPECT_EQ(Read(Backup(3)), "one");
  EXPECT_EQ(Read(Backup(2)), "base");
  EXPECT_EQ(Read(Backup(1)), "x");
  EXPECT_EQ(Read(Backup(5)), "five");
}

TEST_F(RotatorTest, CreatesMissingDirectoriesAndResumesAfterAnOpenFailure) {
  const mode_t old = umask(027);
  auto nested = Make(100, 1h, dir_ / "a" / "b" / "app.log");
  umask(old);
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  EXPECT_EQ(fs::status(dir_ / "a").permissions(), fs::perms(0750));

  // A path below a regular file can neither be created nor opened.
  Put(dir_ / "plain", "");
  auto r = Make(100, 1h, dir_ / "plain" / "app.log");
  auto failed = r->Write("lost\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "stat " + (dir_ / "plain" / "app.log").string() + ": Not a directory");
  EXPECT_FALSE(r->holds_file());

  fs::remove(dir_ / "plain");
  fs::create_directory(dir_ / "plain");
  ASSERT_TRUE(r->Write("kept\n"));
  EXPECT_EQ(Read(dir_ / "plain" / "app.log"), "kept\n");
}

// A path holding a NUL byte names no file: every record fails as the system fails a bad
// argument, and neither the directory part nor the file before the NUL is touched.
TEST_F(RotatorTest, PathWithANulByteFailsEachRecordAndTouchesNothing) {
  Put(base_, "old\n");
  const std::string nul(1, '\0');
  const std::string cases[] = {
      base_.string() + nul,                            // the existing file, cut at the NUL
      base_.string() + nul + ".x",
      (dir_ / ("nul" + nul + "dir") / "app.log").string(),  // the directory part holds it
      nul,
  };
  for (const std::string& path : cases) {
    auto r = Make(0, 1h, path);
    for (int i = 0; i < 2; ++i) {
      auto failed = r->Write("lost\n");
      ASSERT_FALSE(failed) << ::testing::PrintToString(path);
      EXPECT_EQ(failed.error().Text(), "stat " + path + ": Invalid argument");
      EXPECT_FALSE(r->holds_file());
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"app.log"}) << ::testing::PrintToString(path);
    EXPECT_EQ(Read(base_), "old\n");
  }
}

// A file removed under the rotator is let go at the next record: that record goes to a
// new file at the path, its directory made again when that is gone too (as at the
// start), or fails while the path cannot be made, and logging resumes once it can.
TEST_F(RotatorTest, RemovedFileOrDirectoryIsNoticedAtTheNextRecord) {
  const fs::path nested = dir_ / "logs" / "app.log";
  const mode_t old = umask(027);
  auto r = Make(100, 1h, nested);
  ASSERT_TRUE(r->Write("one\n"));
  fs::remove(nested);
  ASSERT_TRUE(r->Write("two\n"));
  EXPECT_EQ(Read(nested), "two\n");

  fs::remove_all(dir_ / "logs");
  ASSERT_TRUE(r->Write("three\n"));
  EXPECT_EQ(Read(nested), "three\n");
  EXPECT_EQ(fs::status(dir_ / "logs").permissions(), fs::perms(0750));
  umask(old);

  // A regular file where the directory was: no directory can be made there.
  fs::remove_all(dir_ / "logs");
  Put(dir_ / "logs", "");
  auto failed = r->Write("lost\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "stat " + nested.string() + ": Not a directory");
  EXPECT_FALSE(r->holds_file());

  fs::remove(dir_ / "logs");
  ASSERT_TRUE(r->Write("four\n"));
  EXPECT_EQ(Read(nested), "four\n");
}

TEST_F(RotatorTest, FailedRotationHoldsNoFileAndIsRetried) {
  auto r = Make(0, 1h);
  ASSERT_TRUE(r->Write("a"));
  fs::create_directories(Backup(4) / "x");  // a backup that cannot be removed: the next rotation fails
  auto failed = r->Write("b");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("remove " + Backup(4).string() + ": "));
  EXPECT_FALSE(r->holds_file());
  fs::remove_all(Backup(4));
  ASSERT_TRUE(r->Write("c"));  // reopens the base file and rotates it this time
  EXPECT_EQ(Read(Backup(1)), "a");
  EXPECT_EQ(Read(base_), "c");
  ASSERT_TRUE(r->Write("d"));
  EXPECT_EQ(Read(Backup(1)), "c");
}

// Runs `body` in a child process with a private mount namespace; returns its exit code.
int InPrivateMounts(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

#define CHILD_CHECK(cond)                                        \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                  \
    }                                                            \
  } while (0)

TEST_F(RotatorTest, FullDiskLosesRecordsUntilThereIsRoomAgain) {
  const int rc = InPrivateMounts([this]() -> int {
    CHILD_CHECK(mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=8k") == 0);
    auto r = Make(1 << 20, 1h);
    const std::string record(1024, 'r');
    bool full = false;
    for (int i = 0; i < 64 && !full; ++i) {
      auto w = r->Write(record);
      if (!w) {
        full = true;
        CHILD_CHECK(w.error().Text().find("No space left on device") != std::string::npos);
      }
    }
    CHILD_CHECK(full);
    const std::int64_t held = r->size();
    CHILD_CHECK(!r->Write(record));
    CHILD_CHECK(r->size() == held);
    CHILD_CHECK(truncate(base_.c_str(), 0) == 0);  // room again
    CHILD_CHECK(r->Write("back\n").has_value());
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no permission for mount namespaces";
  EXPECT_EQ(rc, 0);
}

TEST_F(RotatorTest, ReadOnlyDirectoryFailsEachRecordAndRecovers) {
  const int rc = InPrivateMounts([this]() -> int {
    CHILD_CHECK(mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) == 0);
    CHILD_CHECK(mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0);
    auto r = Make(100, 1h);
    auto w = r->Write("lost\n");
    CHILD_CHECK(!w && w.error().Text().find("Read-only file system") != std::string::npos);
    CHILD_CHECK(mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) == 0);
    CHILD_CHECK(r->Write("kept\n").has_value());
    CHILD_CHECK(Read(base_) == "kept\n");
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no permission for mount namespaces";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace conntally::logging
