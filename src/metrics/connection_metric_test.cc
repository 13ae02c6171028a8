#include "metrics/connection_metric.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <tuple>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "logging/test_writers.h"
#include "metrics/test_sources.h"
#include "prom/handler.h"
#include "prom/registry.h"
#include "sockets/test_tables.h"

namespace conntally::metrics {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using sockets::kHeader;

// One row as the kernel writes it; addresses in host byte order (little-endian here).
std::string Row(int slot, std::string_view local_hex, int local_port, int remote_port, int state) {
  return sockets::TableRow(slot, fmt::format("{}:{:04X}", local_hex, local_port),
                           fmt::format("0100007F:{:04X}", remote_port), fmt::format("{:02X}", state),
                           std::to_string(1000 + slot)) +
         "\n";
}

// A /proc root with a crafted net/tcp, and the scrape path wired as the daemon wires it,
// with the scrape options of options_.
class ScrapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/conntally-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "net");
    defaultRegistry = NewRegistry();
    RegisterMetric(NewTCPConnectionDetailed(root_.string(), [this] { return options_; }));
    auto prom_registry = std::make_shared<prom::Registry>();
    RegisterPrometheus(*prom_registry);
    handler_ = std::make_unique<prom::Handler>(prom_registry);
    log_ = std::make_shared<logging::testing::MemoryWriter>();
    logging::Init(log_, "info");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Table(const std::string& rows) { std::ofstream(root_ / "net" / "tcp") << kHeader << rows; }
  void Table6(const std::string& rows) { std::ofstream(root_ / "net" / "tcp6") << kHeader << rows; }
  // Both tables with listeners, inbound and outbound connections and closing ones.
  void MixedTables();
  prom::Response Scrape() { return handler_->Handle("GET", prom::RequestHeaders{}); }
  // The log's lines written since the last call.
  std::vector<std::string> NewLines() {
    auto lines = log_->writes();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(taken_, lines.size())));
    taken_ += lines.size();
    return lines;
  }

  fs::path root_;
  ScrapeOptions options_;
  std::size_t taken_ = 0;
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

// The text body of samples given as {port, version, value}, in the order given.
std::string Body(std::initializer_list<std::tuple<int, int, int>> samples) {
  if (samples.size() == 0) return "";
  std::string body =
      "# HELP netstat_tcp_longterm_connections_total TCP connections that are established for a minimal duration\n"
      "# TYPE netstat_tcp_longterm_connections_total gauge\n";
  for (const auto& [port, version, value] : samples) {
    body += fmt::format("netstat_tcp_longterm_connections_total{{port=\"{}\",tcp_version=\"{}\"}} {}\n", port, version,
                        value);
  }
  return body;
}

// The kernel's forms of IPv6 addresses: four 32-bit words in host byte order.
constexpr std::string_view kV6Any = "00000000000000000000000000000000";
constexpr std::string_view kV6Loopback = "00000000000000000000000001000000";    // ::1
constexpr std::string_view kV6LinkLocal = "000080FE000000000000000001000000";   // fe80::1
constexpr std::string_view kV6Mapped = "0000000000000000FFFF00000100007F";      // ::ffff:127.0.0.1

void ScrapeTest::MixedTables() {
  constexpr int kEstablished = 1, kTimeWait = 6, kListen = 0x0A;
  // IPv4: a listener on 22 with one client and a connection being closed; two outbound
  // connections from ephemeral port 40000 (two addresses); one connection on port 80 that
  // no IPv4 listener accepted.
  Table(Row(0, "00000000", 22, 0, kListen) + Row(1, "0500000A", 22, 50001, kEstablished) +
        Row(2, "0500000A", 22, 50002, kTimeWait) + Row(3, "0100007F", 40000, 8000, kEstablished) +
        Row(4, "0500000A", 40000, 8000, kEstablished) + Row(5, "0100007F", 80, 50003, kEstablished));
  // IPv6: dual-stack listeners on 80 and 443; two IPv4 clients on 80 (IPv4-mapped); IPv6
  // clients on 443 at the loopback and a link-local address; an outbound IPv6 connection
  // from port 50000; a closing IPv6 connection on 443.
  Table6(Row(0, kV6Any, 80, 0, kListen) + Row(1, kV6Any, 443, 0, kListen) +
         Row(2, kV6Mapped, 80, 50004, kEstablished) + Row(3, kV6Mapped, 80, 50005, kEstablished) +
         Row(4, kV6Loopback, 443, 50006, kEstablished) + Row(5, kV6LinkLocal, 443, 50007, kEstablished) +
         Row(6, kV6Loopback, 50000, 443, kEstablished) + Row(7, kV6Loopback, 443, 50008, kTimeWait));
}

TEST_F(ScrapeTest, OptionsChooseWhatIsCountedAndServed) {
  MixedTables();
  const struct {
    ScrapeOptions options;
    std::string body;
  } cases[] = {
      {{}, Body({{22, 4, 1}, {40000, 4, 2}, {80, 4, 1}})},
      {{.tcp6 = true}, Body({{22, 4, 1}, {40000, 4, 2}, {443, 6, 2}, {50000, 6, 1}, {80, 4, 3}})},
      // Without the IPv6 table, port 80 has no LISTEN row; with it, its dual-stack listener
      // covers the IPv4-mapped rows, not the IPv4 table's row on 80.
      {{.inbound_only = true}, Body({{22, 4, 1}})},
      {{.tcp6 = true, .inbound_only = true}, Body({{22, 4, 1}, {443, 6, 2}, {80, 4, 2}})},
      {{.port = 80}, Body({{80, 4, 1}})},
      {{.tcp6 = true, .port = 80}, Body({{80, 4, 3}})},
      {{.tcp6 = true, .port = 443}, Body({{443, 6, 2}})},
      {{.port = 443}, ""},
      {{.tcp6 = true, .inbound_only = true, .port = 50000}, ""},
      {{.inbound_only = true, .port = 22}, Body({{22, 4, 1}})},
  };
  for (const auto& c : cases) {
    options_ = c.options;
    const prom::Response r = Scrape();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body) << "tcp6=" << c.options.tcp6 << " inbound_only=" << c.options.inbound_only
                              << " port=" << c.options.port;
  }
  // The IPv6 rows neither warn nor enter the first-seen table: the log is the same whatever
  // the options, the info line of the IPv4 table's four endpoints on every scrape.
  for (const auto& line : log_->writes()) EXPECT_THAT(line, HasSubstr("当前跟踪的连接数: 4")) << line;
  EXPECT_EQ(log_->writes().size(), std::size(cases));
}

TEST_F(ScrapeTest, GroupsFromAnotherSourceServeWhatTheTablesServe) {
  MixedTables();
  // More connections on one endpoint, so that groups hold more than one.
  Table(Row(0, "00000000", 22, 0, 0x0A) + Row(1, "0500000A", 22, 50001, 1) + Row(2, "0500000A", 22, 50002, 1) +
        Row(3, "0100007F", 22, 50003, 1) + Row(4, "0100007F", 40000, 8000, 1) + Row(5, "0500000A", 22, 50004, 6));
  // Groups in the opposite order of their first rows, so that order cannot matter.
  fakes::GroupedSource grouped(root_.string(), fakes::GroupedSource::Order::kReversed);
  const ScrapeOptions cases[] = {
      {}, {.tcp6 = true}, {.inbound_only = true}, {.tcp6 = true, .inbound_only = true}, {.tcp6 = true, .port = 22},
  };
  for (ScrapeOptions options : cases) {
    options_ = options;
    // The log lines without their times.
    const auto lines = [this] {
      std::vector<std::string> texts = NewLines();
      for (std::string& t : texts) t.erase(t.find(' '), t.find(' ', t.find(' ') + 1) - t.find(' '));
      return texts;
    };
    const prom::Response tables = Scrape();
    const std::vector<std::string> table_lines = lines();
    EXPECT_FALSE(std::isnan(scrapeStats.rows_tcp.load()));
    options_.source = &grouped;
    const prom::Response groups = Scrape();
    EXPECT_EQ(groups.status, 200);
    // No table was read: no rows to tell.
    EXPECT_TRUE(std::isnan(scrapeStats.rows_tcp.load()));
    EXPECT_TRUE(std::isnan(scrapeStats.rows_tcp6.load()));
    EXPECT_EQ(scrapeStats.success.load(), 1);
    EXPECT_EQ(groups.body, tables.body);
    EXPECT_EQ(lines(), table_lines);
    EXPECT_THAT(tables.body, HasSubstr("port=\"22\",tcp_version=\"4\"} 3"));
  }
}

// A source that fails: nothing is served and the failure is logged, as for a table.
class FailingSource final : public sockets::CountSource {
 public:
  util::Status Visit(sockets::Table, const sockets::GroupVisitor&) override {
    return util::Fail("reading the counts: Bad file descriptor");
  }
};

TEST_F(ScrapeTest, FailingSourceServesNothingAndLogs) {
  MixedTables();
  FailingSource failing;
  options_.source = &failing;
  const prom::Response r = Scrape();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_THAT(NewLines(), ::testing::ElementsAre(HasSubstr("获取 TCP 连接失败: reading the counts: Bad file descriptor")));
  EXPECT_EQ(scrapeStats.success.load(), 0);
}

TEST_F(ScrapeTest, MissingOrBadIPv6TableLeavesTheIPv4Samples) {
  Table(Row(0, "0100007F", 80, 50000, 1));
  options_.tcp6 = true;
  const struct {
    const char* name;
    std::optional<std::string> table6;  // none: no file
    std::string error;
  } cases[] = {
      {"missing", std::nullopt, "open " + (root_ / "net" / "tcp6").string() + ": No such file or directory"},
      // Rows counted before the faulty one are dropped with the table.
      {"malformed half-way",
       Row(0, kV6Mapped, 80, 50001, 1) + Row(1, kV6Loopback, 443, 50002, 1) + "   2: 0000:0050 too few fields\n",
       "netstat: "},
  };
  // The figures of a read: rows per table read, failed reads per table.
  Table6(Row(0, kV6Mapped, 80, 50001, 1) + Row(1, kV6Loopback, 443, 50002, 10));
  Scrape();
  EXPECT_EQ(scrapeStats.rows_tcp.load(), 1);
  EXPECT_EQ(scrapeStats.rows_tcp6.load(), 2);
  EXPECT_EQ(scrapeStats.success.load(), 1);
  EXPECT_GE(scrapeStats.duration_seconds.load(), 0);
  const std::uint64_t errors = scrapeStats.read_errors_tcp.load(), errors6 = scrapeStats.read_errors_tcp6.load();
  for (const auto& c : cases) {
    fs::remove(root_ / "net" / "tcp6");
    if (c.table6) Table6(*c.table6);
    NewLines();
    EXPECT_EQ(Scrape().body, Body({{80, 4, 1}})) << c.name;
    EXPECT_TRUE(std::isnan(scrapeStats.rows_tcp6.load())) << c.name;
    EXPECT_EQ(scrapeStats.success.load(), 0) << c.name;
    const auto lines = NewLines();
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_THAT(lines[0], ::testing::StartsWith("[ERROR] ")) << c.name;
    EXPECT_THAT(lines[0], HasSubstr("]:  获取 TCP 连接失败: " + c.error)) << c.name;
    EXPECT_THAT(lines[1], HasSubstr("当前跟踪的连接数: 1")) << c.name;
  }
  // A failing IPv4 table still serves nothing, and the IPv6 table is not read.
  fs::remove(root_ / "net" / "tcp");
  Table6(Row(0, kV6Loopback, 443, 50002, 1));
  NewLines();
  EXPECT_EQ(Scrape().body, "");
  EXPECT_EQ(NewLines().size(), 1u);
  EXPECT_EQ(scrapeStats.read_errors_tcp.load(), errors + 1);
  EXPECT_EQ(scrapeStats.read_errors_tcp6.load(), errors6 + 2);
}

// Other network namespaces in the crafted root: "<root>/<pid>/ns/net" links, cgroup files
// and tables; "<root>/self" is the daemon's own process.
class NamespacesTest : public ScrapeTest {
 protected:
  void Process(const std::string& pid, std::uint64_t inode, const std::string& cgroup) {
    fs::create_directories(root_ / pid / "ns");
    fs::create_directories(root_ / pid / "net");
    fs::create_symlink(fmt::format("net:[{}]", inode), root_ / pid / "ns" / "net");
    std::ofstream(root_ / pid / "cgroup") << cgroup;
  }
  void TableOf(const std::string& pid, const std::string& table, const std::string& rows) {
    std::ofstream(root_ / pid / "net" / table) << kHeader << rows;
  }

  static constexpr int kEstablished = 1, kListen = 0x0A;
  const std::string kId = std::string(63, 'a') + "1";
};

TEST_F(NamespacesTest, EveryNamespaceCountedAndLabelled) {
  // Our own namespace (inode 100), whose lowest process is pid 1 in the host's cgroup.
  Process("self", 100, "");
  Process("1", 100, "0::/\n");
  Table(Row(0, "0100007F", 5432, 40000, kEstablished) + Row(1, "0100007F", 22, 40001, kEstablished) +
        Row(2, "00000000", 22, 0, kListen));
  Table6("");
  // A pod's container (inode 200), found through its lowest process; a second process of
  // the same namespace with tables of its own would be counted twice if it were read.
  Process("20", 200,
          "0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod4f0c2a9e_6b1d_4c3e_9a7f_2d8e5b6c1a03.slice/"
          "cri-containerd-" + kId + ".scope\n");
  TableOf("20", "tcp", Row(0, "00000000", 5432, 0, kListen) + Row(1, "0500000A", 5432, 40000, kEstablished) +
                           Row(2, "0500000A", 5432, 40001, kEstablished) + Row(3, "0500000A", 41000, 80, kEstablished));
  TableOf("20", "tcp6", Row(0, kV6Loopback, 8080, 50000, kEstablished));
  Process("21", 200, "");
  TableOf("21", "tcp", Row(0, "0500000A", 5432, 40000, kEstablished));
  // A plain namespace (inode 150, `ip netns`) with no connection at all.
  Process("7", 150, "0::/\n");
  TableOf("7", "tcp", "");
  TableOf("7", "tcp6", "");

  const auto sample = [](std::string_view id, std::string_view netns, std::string_view pod, int port, int version,
                         int count) {
    return fmt::format("netstat_tcp_longterm_connections_total{{container_id=\"{}\",netns=\"{}\",pod_uid=\"{}\","
                       "port=\"{}\",tcp_version=\"{}\"}} {}\n",
                       id, netns, pod, port, version, count);
  };
  const std::string pod = "4f0c2a9e-6b1d-4c3e-9a7f-2d8e5b6c1a03";
  const std::string head =
      "# HELP netstat_tcp_longterm_connections_total TCP connections that are established for a minimal duration\n"
      "# TYPE netstat_tcp_longterm_connections_total gauge\n";
  const struct {
    ScrapeOptions options;
    std::string body;
  } cases[] = {
      {{.all_netns = true},
       head + sample("", "100", "", 22, 4, 1) + sample("", "100", "", 5432, 4, 1) + sample(kId, "200", pod, 41000, 4, 1) +
           sample(kId, "200", pod, 5432, 4, 2)},
      // The IPv6 table of every namespace.
      {{.tcp6 = true, .all_netns = true},
       head + sample("", "100", "", 22, 4, 1) + sample("", "100", "", 5432, 4, 1) + sample(kId, "200", pod, 41000, 4, 1) +
           sample(kId, "200", pod, 5432, 4, 2) + sample(kId, "200", pod, 8080, 6, 1)},
      // Listeners count in their own namespace only: ours has none on 5432.
      {{.inbound_only = true, .all_netns = true},
       head + sample("", "100", "", 22, 4, 1) + sample(kId, "200", pod, 5432, 4, 2)},
      {{.port = 5432, .all_netns = true}, head + sample("", "100", "", 5432, 4, 1) + sample(kId, "200", pod, 5432, 4, 2)},
  };
  for (const auto& c : cases) {
    options_ = c.options;
    EXPECT_EQ(Scrape().body, c.body) << "tcp6=" << c.options.tcp6 << " inbound_only=" << c.options.inbound_only
                                     << " port=" << c.options.port;
    EXPECT_EQ(scrapeStats.netns_discovered.load(), 3);
    EXPECT_EQ(scrapeStats.netns_read.load(), 3);
    EXPECT_EQ(scrapeStats.netns_unreadable.load(), 0);
  }
  // Other namespaces leave the first-seen table and the log as our own table alone does.
  for (const auto& line : NewLines()) {
    EXPECT_THAT(line, HasSubstr("当前跟踪的连接数: 2")) << line;
  }
  // Without an IPv6 table of our own (a kernel without IPv6), no namespace's is read.
  fs::remove(root_ / "net" / "tcp6");
  options_ = {.tcp6 = true, .all_netns = true};
  EXPECT_EQ(Scrape().body, cases[0].body);
}

TEST_F(NamespacesTest, UnreadableNamespaceLeftOutAndLoggedOnceWhileSo) {
  Process("self", 100, "");
  Table(Row(0, "0100007F", 22, 40000, kEstablished));
  Process("30", 300, "");  // no tables: cannot be read
  options_.all_netns = true;
  const std::string own =
      "# HELP netstat_tcp_longterm_connections_total TCP connections that are established for a minimal duration\n"
      "# TYPE netstat_tcp_longterm_connections_total gauge\n"
      "netstat_tcp_longterm_connections_total{container_id=\"\",netns=\"100\",pod_uid=\"\",port=\"22\",tcp_version=\"4\"} "
      "1\n";
  const std::string warn = "[WARNING] ";
  const std::string reason = "network namespace 300 left out: open " + (root_ / "30" / "net" / "tcp").string() +
                             ": No such file or directory";
  const auto warnings = [&] {
    std::vector<std::string> found;
    for (const auto& line : NewLines()) {
      if (line.starts_with(warn)) found.push_back(line);
    }
    return found;
  };
  // A process whose namespace cannot be named (its link refused), with tables of its own.
  fs::create_directories(root_ / "40" / "ns");
  fs::create_directories(root_ / "40" / "net");
  std::ofstream(root_ / "40" / "ns" / "net") << "";
  TableOf("40", "tcp", "");
  // Our own namespace has no process under the root: labelled with its own inode all the same.
  EXPECT_EQ(Scrape().body, own);
  // Ours, 300 and that of 40: the unreadable are among those found.
  EXPECT_EQ(scrapeStats.netns_discovered.load(), 3);
  EXPECT_EQ(scrapeStats.netns_read.load(), 1);
  EXPECT_EQ(scrapeStats.netns_unreadable.load(), 2);
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(reason));
  EXPECT_EQ(Scrape().body, own);
  EXPECT_TRUE(warnings().empty());
  // Readable again, then not: logged anew.
  TableOf("30", "tcp", Row(0, "0100007F", 80, 40000, kEstablished));
  EXPECT_THAT(Scrape().body, HasSubstr("netns=\"300\""));
  EXPECT_TRUE(warnings().empty());
  fs::remove(root_ / "30" / "net" / "tcp");
  EXPECT_EQ(Scrape().body, own);
  EXPECT_EQ(warnings().size(), 1u);
  // A failing table of our own still serves nothing.
  fs::remove(root_ / "net" / "tcp");
  EXPECT_EQ(Scrape().body, "");
}

TEST_F(NamespacesTest, BoundsLeaveOutWhatTheyCountAndLogOnce) {
  Process("self", 100, "");
  Process("1", 100, "0::/\n");
  // Our own namespace is never cut: three ports of its own.
  Table(Row(0, "0100007F", 9000, 40000, kEstablished) + Row(1, "0100007F", 80, 40001, kEstablished) +
        Row(2, "0100007F", 443, 40002, kEstablished));
  Table6("");
  for (const auto& [pid, inode] : {std::pair{"20", 200}, {"30", 300}, {"40", 400}}) {
    Process(pid, inode, "");
    TableOf(pid, "tcp", Row(0, "0100007F", 9000, 40000, kEstablished) + Row(1, "0100007F", 80, 40001, kEstablished) +
                            Row(2, "0100007F", 443, 40002, kEstablished));
  }
  const ScrapeOptions unbounded{.all_netns = true, .netns_max = 0, .netns_max_series = 0, .netns_budget = {}};
  const struct {
    ScrapeOptions options;
    std::vector<std::string> served;  // namespaces with samples
    std::size_t samples;
    double limit, budget, series;
    std::string warning;  // the one line logged
  } cases[] = {
      {unbounded, {"100", "200", "300", "400"}, 12, 0, 0, 0, ""},
      {{.all_netns = true, .netns_max = 3, .netns_max_series = 0, .netns_budget = {}},
       {"100", "200", "300"}, 9, 1, 0, 0,
       "1 network namespaces left out beyond --tcp.netns-max=3"},
      {{.all_netns = true, .netns_max = 1, .netns_max_series = 0, .netns_budget = {}},
       {"100"}, 3, 3, 0, 0,
       "3 network namespaces left out beyond --tcp.netns-max=1"},
      // The lowest ports kept: 80 and 443 of each other namespace.
      {{.all_netns = true, .netns_max = 0, .netns_max_series = 2, .netns_budget = {}},
       {"100", "200", "300", "400"}, 9, 0, 0, 3,
       "3 samples of 3 network namespaces left out beyond --tcp.netns-max-series=2"},
      // Spent before any other namespace is read: ours alone.
      {{.all_netns = true, .netns_max = 0, .netns_max_series = 0, .netns_budget = std::chrono::nanoseconds(1)},
       {"100"}, 3, 0, 3, 0,
       "3 network namespaces left out: the scrape had spent --tcp.netns-budget=1ns"},
  };
  for (const auto& c : cases) {
    const std::string name = c.warning.empty() ? "unbounded" : c.warning;
    // A scrape that leaves nothing out before each: the bound's line comes anew.
    options_ = unbounded;
    Scrape();
    NewLines();
    options_ = c.options;
    for (int i = 0; i < 2; ++i) {
      const std::string body = Scrape().body;
      std::vector<std::string> served;
      std::size_t samples = 0;
      for (const std::string netns : {"100", "200", "300", "400"}) {
        const std::string label = "netns=\"" + netns + "\"";
        std::size_t n = 0;
        for (auto at = body.find(label); at != std::string::npos; at = body.find(label, at + 1)) ++n;
        if (n > 0) served.push_back(netns);
        samples += n;
      }
      EXPECT_EQ(served, c.served) << name;
      EXPECT_EQ(samples, c.samples) << name;
      if (c.series > 0) {
        EXPECT_THAT(body, Not(HasSubstr("netns=\"200\",pod_uid=\"\",port=\"9000\""))) << name;
      }
      EXPECT_THAT(body, HasSubstr("netns=\"100\",pod_uid=\"\",port=\"9000\"")) << name;
      EXPECT_EQ(scrapeStats.netns_discovered.load(), 4) << name;
      EXPECT_EQ(scrapeStats.netns_read.load(), static_cast<double>(c.served.size())) << name;
      EXPECT_EQ(scrapeStats.netns_unreadable.load(), 0) << name;
      EXPECT_EQ(scrapeStats.netns_skipped_user_owned.load(), 0) << name;
      EXPECT_EQ(scrapeStats.netns_skipped_limit.load(), c.limit) << name;
      EXPECT_EQ(scrapeStats.netns_skipped_budget.load(), c.budget) << name;
      EXPECT_EQ(scrapeStats.netns_series_skipped.load(), c.series) << name;
      // Logged when it begins, not again while it lasts.
      std::vector<std::string> warnings;
      for (const std::string& line : NewLines()) {
        if (line.starts_with("[WARNING] ")) warnings.push_back(line);
      }
      if (i == 0 && !c.warning.empty()) {
        ASSERT_EQ(warnings.size(), 1u) << name;
        EXPECT_THAT(warnings[0], HasSubstr("]:  " + c.warning)) << name;
      } else {
        EXPECT_TRUE(warnings.empty()) << name << ": " << ::testing::PrintToString(warnings);
      }
    }
  }
}

// A source that counts every namespace, as the BPF program does: the own namespace's
// groups from "<root>/net"; another's from the tables next to the link it was seeded
// through, and only once it was seeded (its sockets predate the source), or from a
// process directory given to Appear (a namespace made later, all of whose sockets the
// source saw come). A namespace whose tables are gone has no sockets left.
class EveryNamespaceSource final : public sockets::CountSource {
 public:
  EveryNamespaceSource(std::string root, std::uint64_t own) : root_(std::move(root)), own_(own) {}
  util::Status Visit(sockets::Table table, const sockets::GroupVisitor& visit) override {
    return sockets::TableSource(root_).Visit(table, visit);
  }
  bool CountsEveryNamespace() const override { return true; }
  util::Status VisitNamespaces(bool tcp6, const NamespaceGroupVisitor& visit) override {
    std::vector<std::pair<std::uint64_t, std::string>> roots = {{own_, root_}};
    for (const auto& [inode, dir] : seeded_) {
      if (std::filesystem::exists(dir + "/net/tcp")) roots.emplace_back(inode, dir);
    }
    for (sockets::Table table : {sockets::Table::kTcp4, sockets::Table::kTcp6}) {
      if (table == sockets::Table::kTcp6 && !tcp6) break;
      for (const auto& [inode, dir] : roots) {
        auto st = sockets::TableSource(dir).Visit(
            table, [&](const sockets::ConnEntry& entry, std::uint64_t n) { visit(inode, table, entry, n); });
        if (!st) return st;
      }
    }
    return {};
  }
  util::Status SeedNamespace(std::uint64_t inode, const std::string& ns_link) override {
    ++seeds_;
    if (refuse_seeds_) return util::Fail("joining network namespace: Operation not permitted");
    // "<root>/<pid>/ns/net" → "<root>/<pid>"
    seeded_[inode] = ns_link.substr(0, ns_link.size() - std::string_view("/ns/net").size());
    return {};
  }
  void Appear(std::uint64_t inode, const std::string& dir) { seeded_[inode] = dir; }
  int seeds_ = 0;
  bool refuse_seeds_ = false;  // as without CAP_SYS_ADMIN

 private:
  std::string root_;
  std::uint64_t own_;
  std::map<std::uint64_t, std::string> seeded_;
};

TEST_F(NamespacesTest, SourceOfEveryNamespaceServesWhatTheTablesServe) {
  Process("self", 100, "");
  Process("1", 100, "0::/\n");
  Table(Row(0, "0100007F", 5432, 40000, kEstablished) + Row(1, "00000000", 22, 0, kListen) +
        Row(2, "0100007F", 22, 40001, kEstablished));
  Table6(Row(0, kV6Loopback, 9090, 50000, kEstablished));
  Process("20", 200, "0::/system.slice/docker-" + kId + ".scope\n");
  TableOf("20", "tcp", Row(0, "00000000", 5432, 0, kListen) + Row(1, "0500000A", 5432, 40000, kEstablished) +
                           Row(2, "0500000A", 41000, 80, kEstablished));
  TableOf("20", "tcp6", Row(0, kV6Loopback, 8080, 50000, kEstablished));
  Process("21", 200, "");  // the same namespace: its tables must not count twice
  TableOf("21", "tcp", Row(0, "0500000A", 5432, 40000, kEstablished));
  EveryNamespaceSource every(root_.string(), 100);
  const ScrapeOptions cases[] = {
      {.all_netns = true},
      {.tcp6 = true, .all_netns = true},
      {.inbound_only = true, .all_netns = true},
      {.port = 5432, .all_netns = true},
  };
  for (ScrapeOptions options : cases) {
    options_ = options;
    const prom::Response tables = Scrape();
    options_.source = &every;
    const prom::Response counted = Scrape();
    EXPECT_EQ(counted.body, tables.body) << "tcp6=" << options.tcp6 << " inbound_only=" << options.inbound_only
                                         << " port=" << options.port;
    EXPECT_THAT(counted.body, HasSubstr("netns=\"200\""));
  }
  // Each other namespace seeded once, through its lowest process.
  EXPECT_EQ(every.seeds_, 1);
  // A namespace that appears later is found through the counts (and walked once, which
  // adds nothing); one whose processes are gone leaves no samples.
  Process("30", 300, "");
  TableOf("30", "tcp", Row(0, "0100007F", 7000, 40000, kEstablished));
  every.Appear(300, (root_ / "30").string());
  options_ = {.all_netns = true, .source = &every};
  EXPECT_THAT(Scrape().body, HasSubstr("netns=\"300\",pod_uid=\"\",port=\"7000\""));
  EXPECT_EQ(every.seeds_, 2);
  fs::remove_all(root_ / "20");
  fs::remove_all(root_ / "21");
  const std::string body = Scrape().body;
  EXPECT_THAT(body, Not(HasSubstr("netns=\"200\"")));
  EXPECT_THAT(body, HasSubstr("netns=\"300\""));
  EXPECT_EQ(every.seeds_, 2);
}

TEST_F(NamespacesTest, SourceNamespaceWithoutItsOlderSocketsIsUnreadableUntilTakenIn) {
  Process("self", 100, "");
  Process("1", 100, "0::/\n");
  Table(Row(0, "0100007F", 5432, 40000, kEstablished));
  Table6("");
  Process("20", 200, "");
  TableOf("20", "tcp", Row(0, "0100007F", 7000, 40000, kEstablished));
  EveryNamespaceSource every(root_.string(), 100);
  every.refuse_seeds_ = true;
  options_ = {.all_netns = true, .source = &every};
  NewLines();
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(Scrape().body, Not(HasSubstr("netns=\"200\"")));
    EXPECT_EQ(scrapeStats.netns_discovered.load(), 2);
    EXPECT_EQ(scrapeStats.netns_read.load(), 1);
    EXPECT_EQ(scrapeStats.netns_unreadable.load(), 1);
    // Warned of once; asked again at every scrape.
    std::vector<std::string> lines;
    for (const std::string& line : NewLines()) {
      if (line.starts_with("[WARNING] ")) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), i == 0 ? 1u : 0u) << ::testing::PrintToString(lines);
    if (i == 0) {
      EXPECT_THAT(lines[0], HasSubstr("network namespace 200 left out until its sockets from before are counted: "
                                      "joining network namespace: Operation not permitted"));
    }
    EXPECT_EQ(every.seeds_, i + 1);
  }
  // Taken in at last: served, and nothing is unreadable.
  every.refuse_seeds_ = false;
  EXPECT_THAT(Scrape().body, HasSubstr("netns=\"200\",pod_uid=\"\",port=\"7000\""));
  EXPECT_EQ(scrapeStats.netns_read.load(), 2);
  EXPECT_EQ(scrapeStats.netns_unreadable.load(), 0);
  Scrape();
  EXPECT_EQ(every.seeds_, 3);
}

}  // namespace
}  // namespace conntally::metrics
