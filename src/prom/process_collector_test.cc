/*
 * Tests ReadProcessStats against a fake process file system with known figures, then against the
 * test's own process through a Registry. The fake case checks each figure's arithmetic and that a
 * broken file drops only its own figures. The live case checks that all seven families come out
 * with one sample and their expected type, and that the descriptor count leaves out the reader's
 * own.
 */
#include "prom/process_collector.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "prom/registry.h"
#include "prom/text_format.h"
#include "util/test_fake_proc.h"

namespace conntally::prom {
namespace {

namespace fs = std::filesystem;

using util::FakeProc;

// A command name with blanks and a parenthesis, utime 250, stime 150, starttime 1000,
// vsize 123456789, rss 300 pages.
constexpr char kStat[] =
    "42 (conn tally) x) S 1 42 42 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 9 0 1000 123456789 300 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
// Only the soft column is read, so open files give 4096, not 524288, and the unlimited address
// space comes back as 18446744073709551615.
constexpr char kLimits[] =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            4096                 524288               files     \n"
    "Max address space         unlimited            unlimited            bytes     \n";
// The btime line sits among other lines, so the reader has to find it by its key.
constexpr char kSystemStat[] = "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n";

TEST(ProcessStatsTest, ReadsEveryFigureAndLeavesOutWhatItCannotRead) {
  FakeProc proc;
  proc.Write("stat", kSystemStat);
  proc.Write("42/stat", kStat);
  proc.Write("42/limits", kLimits);
  for (const char* fd : {"0", "1", "2", "7"}) proc.Write(std::string("42/fd/") + fd, "");

  // With 100 ticks a second and 4096-byte pages, CPU is (250 + 150) / 100 = 4 seconds and resident
  // size is 300 * 4096. Start time is btime plus 1000 / 100, so 1700000000 + 10.
  ProcessStats s = ReadProcessStats(proc.Root(), "42", 100, 4096);
  EXPECT_EQ(s.cpu_seconds, 4.0);
  EXPECT_EQ(s.resident_bytes, 300.0 * 4096);
  EXPECT_EQ(s.virtual_bytes, 123456789.0);
  EXPECT_EQ(s.start_time_seconds, 1700000010.0);
  EXPECT_EQ(s.open_fds, 4.0);
  EXPECT_EQ(s.max_fds, 4096.0);
  EXPECT_EQ(s.max_virtual_bytes, 18446744073709551615.0);

  // Each file that is missing or unreadable takes its own figures with it.
  proc.Write("stat", "cpu 1 2 3\n");  // no boot time
  // "lots" is not a number and there is no address-space line, so both limits drop out while CPU
  // time still comes through.
  proc.Write("42/limits", "Max open files            lots      lots      files\n");
  s = ReadProcessStats(proc.Root(), "42", 100, 4096);
  EXPECT_FALSE(s.start_time_seconds);
  EXPECT_FALSE(s.max_fds);
  EXPECT_FALSE(s.max_virtual_bytes);
  EXPECT_EQ(s.cpu_seconds, 4.0);
  // A stat line with too few fields takes out CPU time and resident size, and removing the fd
  // directory takes out the descriptor count.
  proc.Write("42/stat", "42 (short) S 1 2\n");
  proc.Remove("42/fd");
  s = ReadProcessStats(proc.Root(), "42", 100, 4096);
  EXPECT_FALSE(s.cpu_seconds);
  EXPECT_FALSE(s.resident_bytes);
  EXPECT_FALSE(s.open_fds);
}

TEST(ProcessCollectorTest, OwnProcessServesEveryFamilyWithItsType) {
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<ProcessCollector>()).has_value());
  auto families = registry.Gather();
  ASSERT_TRUE(families.has_value()) << families.error().Text();
  std::map<std::string, std::string> text;
  for (const MetricFamily& f : *families) {
    ASSERT_EQ(f.samples.size(), 1u) << f.name;
    EncodeText(f, &text[f.name]);
  }
  const std::map<std::string, MetricType> want = {
      {"process_cpu_seconds_total", MetricType::kCounter},    {"process_max_fds", MetricType::kGauge},
      {"process_open_fds", MetricType::kGauge},               {"process_resident_memory_bytes", MetricType::kGauge},
      {"process_start_time_seconds", MetricType::kGauge},     {"process_virtual_memory_bytes", MetricType::kGauge},
      {"process_virtual_memory_max_bytes", MetricType::kGauge},
  };
  ASSERT_EQ(families->size(), want.size());
  for (const MetricFamily& f : *families) EXPECT_EQ(f.type, want.at(f.name)) << f.name;

  // The descriptors open now, without the one the read itself holds.
  int open = 0;
  // The iterator counts its own descriptor while listing and closes it before ReadProcessStats
  // runs, which skips its own in turn, hence open - 1.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open;
  const ProcessStats s = ReadProcessStats("/proc", "self", ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(s.open_fds, open - 1);  // the iterator held one too
  EXPECT_GT(*s.resident_bytes, 0);
  EXPECT_GT(*s.start_time_seconds, 1.6e9);
}

}  // namespace
}  // namespace conntally::prom
