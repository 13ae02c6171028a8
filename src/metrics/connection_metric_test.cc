#include "metrics/connection_metric.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "logging/test_writers.h"
#include "prom/handler.h"
#include "prom/registry.h"

namespace conntally::metrics {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One row as the kernel writes it; addresses in host byte order (little-endian here).
std::string Row(int slot, std::string_view local_hex, int local_port, int remote_port, int state) {
  return fmt::format("{:4}: {}:{:04X} 0100007F:{:04X} {:02X} 00000000:00000000 00:00000000 00000000     0        0 {} 1 "
                     "0000000000000000 20 4 30 10 -1\n",
                     slot, local_hex, local_port, remote_port, state, 1000 + slot);
}

// A /proc root with a crafted net/tcp, and the scrape path wired as the daemon wires it.
class ScrapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/conntally-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "net");
    defaultRegistry = NewRegistry();
    RegisterMetric(NewTCPConnectionDetailed(root_.string()));
    auto prom_registry = std::make_shared<prom::Registry>();
    RegisterPrometheus(*prom_registry);
    handler_ = std::make_unique<prom::Handler>(prom_registry);
    log_ = std::make_shared<logging::testing::MemoryWriter>();
    logging::Init(log_, "info");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Table(const std::string& rows) { std::ofstream(root_ / "net" / "tcp") << kHeader << rows; }
  prom::Response Scrape() { return handler_->Handle("GET", prom::RequestHeaders{}); }

  fs::path root_;
  std::unique_ptr<prom::Handler> handler_;
  std::shared_ptr<logging::testing::MemoryWriter> log_;
};

TEST_F(ScrapeTest, CountsEstablishedRowsPerPortSortedAsText) {
  std::string rows;
  int slot = 0;
  // Port 22: one connection, counted like any other port.
  rows += Row(slot++, "0100007F", 22, 40000, 1);
  // Port 443: two addresses, three connections, plus a listener and a closing socket.
  rows += Row(slot++, "0500000A", 443, 40001, 1);
  rows += Row(slot++, "0500000A", 443, 40002, 1);
  rows += Row(slot++, "0100007F", 443, 40003, 1);
  rows += Row(slot++, "00000000", 443, 0, 0x0A);
  rows += Row(slot++, "0100007F", 443, 40004, 0x06);
  rows += Row(slot++, "0100007F", 80, 40005, 1);
  rows += Row(slot++, "0100007F", 10000, 40006, 1);
  Table(rows);

  const prom::Response r = Scrape();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "# HELP netstat_tcp_longterm_connections_total TCP connections that are established for a minimal duration\n"
            "# TYPE netstat_tcp_longterm_connections_total gauge\n"
            "netstat_tcp_longterm_connections_total{port=\"10000\",tcp_version=\"4\"} 1\n"
            "netstat_tcp_longterm_connections_total{port=\"22\",tcp_version=\"4\"} 1\n"
            "netstat_tcp_longterm_connections_total{port=\"443\",tcp_version=\"4\"} 3\n"
            "netstat_tcp_longterm_connections_total{port=\"80\",tcp_version=\"4\"} 1\n");
}

TEST_F(ScrapeTest, ManyConnectionsOnPort22ShowTheirRealCount) {
  std::string rows;
  for (int i = 0; i < 40; ++i) rows += Row(i, "0100007F", 22, 41000 + i, 1);
  Table(rows);
  EXPECT_THAT(Scrape().body, HasSubstr("{port=\"22\",tcp_version=\"4\"} 40\n"));
}

TEST_F(ScrapeTest, UnreadableOrEmptyTableAnswersEmpty) {
  Table("");
  prom::Response empty = Scrape();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  fs::remove(root_ / "net" / "tcp");
  prom::Response missing = Scrape();
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, "");
  const auto lines = log_->writes();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[ERROR] "));
  EXPECT_THAT(lines[0], HasSubstr("]:  获取 TCP 连接失败: "));
  EXPECT_THAT(lines[0], HasSubstr((root_ / "net" / "tcp").string()));
}

}  // namespace
}  // namespace conntally::metrics
