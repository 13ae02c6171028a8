#include "metrics/tally.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "logging/test_writers.h"
#include "logging/writer.h"
#include "sockets/conn_entry.h"
#include "sockets/endpoint.h"

namespace conntally::metrics {
namespace {

using sockets::ConnEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Time = FirstSeen::TimePoint;

using RecordWriter = logging::testing::RecordWriter;

// A row with the given local endpoint ("10.0.0.5" or "::1"), a peer port and a state.
ConnEntry Row(const char* local, std::uint16_t port, std::uint16_t peer_port = 50000, std::uint8_t state = 1) {
  ConnEntry e;
  e.localIP.size = std::string_view(local).find(':') == std::string_view::npos ? 4 : 16;
  EXPECT_EQ(inet_pton(e.localIP.size == 4 ? AF_INET : AF_INET6, local, e.localIP.bytes.data()), 1) << local;
  e.localPort = port;
  e.remoteIP = e.localIP;
  e.remotePort = peer_port;
  e.state = state;
  return e;
}

std::vector<ConnEntry> Repeat(const char* local, std::uint16_t port, int n) {
  std::vector<ConnEntry> rows;
  for (int i = 0; i < n; ++i) rows.push_back(Row(local, port, static_cast<std::uint16_t>(40000 + i)));
  return rows;
}

std::vector<ConnEntry> Concat(std::initializer_list<std::vector<ConnEntry>> parts) {
  std::vector<ConnEntry> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class TallyTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::Service().Init(log_, "debug"); }

  Tally Pass(const std::vector<ConnEntry>& entries, Time at = Time(std::chrono::seconds(100))) {
    return countSockInfo(Tally{}, entries, first_seen_, at);
  }

  std::shared_ptr<RecordWriter> log_ = std::make_shared<RecordWriter>();
  FirstSeen first_seen_;
};

TEST_F(TallyTest, CountsEstablishedRowsPerLocalPort) {
  // Listening and closing sockets are not counted, however they were read.
  const std::vector<ConnEntry> not_established = {Row("0.0.0.0", 443, 0, 0x0A), Row("10.0.0.5", 443, 1, 0x06),
                                                  Row("10.0.0.5", 80, 1, 0x08)};
  const struct {
    const char* name;
    std::vector<ConnEntry> rows;
    Tally tally;
    std::size_t endpoints;
  } cases[] = {
      {"five peers on one endpoint", Concat({Repeat("10.0.0.5", 443, 5), not_established}), {{"0.0.0.0:443", 5}}, 1},
      {"one port at two addresses",
       Concat({Repeat("10.0.0.5", 443, 2), Repeat("127.0.0.1", 443, 1)}),
       {{"0.0.0.0:443", 3}},
       2},
      // Port 22 is counted like any other.
      {"port 22 once", Repeat("10.0.0.5", 22, 1), {{"0.0.0.0:22", 1}}, 1},
      {"ports 22 and 2222",
       Concat({Repeat("10.0.0.5", 22, 40), Repeat("10.0.0.5", 2222, 4), Repeat("0.0.0.0", 0, 1)}),
       {{"0.0.0.0:22", 40}, {"0.0.0.0:2222", 4}, {"0.0.0.0:0", 1}},
       3},
      {"nothing established", not_established, {}, 0},
  };
  for (const auto& c : cases) {
    FirstSeen first_seen;
    EXPECT_EQ(countSockInfo(Tally{}, c.rows, first_seen, Time{}), c.tally) << c.name;
    EXPECT_EQ(first_seen.Size(), c.endpoints) << c.name;
    const auto lines = log_->Take();
    if (c.endpoints == 0) {
      EXPECT_THAT(lines, IsEmpty()) << c.name;
    } else {
      EXPECT_EQ(lines.back(), "INFO 当前跟踪的连接数: " + std::to_string(c.endpoints)) << c.name;
    }
  }
}

TEST_F(TallyTest, LogsInRowOrderAndLeavesIPv6EndpointsOut) {
  const std::vector<ConnEntry> rows = {
      Row("10.0.0.5", 443, 1),
      Row("::1", 9669),
      Row("::ffff:10.0.0.5", 80),  // counts as 10.0.0.5:80
      Row("10.0.0.5", 443, 2),
      Row("fe80::1", 22),
      Row("::1", 9669, 1, 0x0A),  // not established: no line
      Row("::102:304", 80),
      Row("10.0.0.5", 80),  // the same endpoint as the mapped row
  };
  EXPECT_EQ(Pass(rows), (Tally{{"0.0.0.0:443", 2}, {"0.0.0.0:80", 2}}));
  EXPECT_THAT(log_->Take(), ElementsAre("DEBUG 新连接首次出现: 10.0.0.5:443", "WARNING 无效的连接地址格式: ::1:9669",
                                        "DEBUG 新连接首次出现: 10.0.0.5:80", "WARNING 无效的连接地址格式: fe80::1:22",
                                        "WARNING 无效的连接地址格式: ::102:304:80", "INFO 当前跟踪的连接数: 2"));
  EXPECT_THAT(first_seen_.Snapshot(), UnorderedElementsAre(Pair("10.0.0.5:443", testing::_), Pair("10.0.0.5:80", testing::_)));

  // A table of IPv6 endpoints only: warn lines every pass, nothing counted, no info line.
  EXPECT_THAT(Pass({Row("::1", 9669), Row("::1", 9669)}), IsEmpty());
  EXPECT_THAT(log_->Take(),
              UnorderedElementsAre("WARNING 无效的连接地址格式: ::1:9669", "WARNING 无效的连接地址格式: ::1:9669",
                                   "DEBUG 连接已关闭，移除跟踪: 10.0.0.5:443", "DEBUG 连接已关闭，移除跟踪: 10.0.0.5:80"));
  EXPECT_EQ(first_seen_.Size(), 0u);
}

// A pass fed row by row gives its ports in text order, whether it met few endpoints or
// many; one dropped before it finishes leaves `firstSeen` as it was.
TEST_F(TallyTest, RowByRowPassOrdersPortsByText) {
  for (int ports : {7, 3000}) {
    SCOPED_TRACE(ports);
    TallyPass pass;
    std::vector<std::string> expected_texts;
    for (int i = 0; i < ports; ++i) {
      // Ports spread over the range, two addresses each on every other port.
      const auto port = static_cast<std::uint16_t>(i * 21 + 1);
      pass.Add(Row("10.0.0.5", port));
      if (i % 2 == 0) pass.Add(Row("127.0.0.1", port));
      expected_texts.push_back(std::to_string(port));
    }
    std::sort(expected_texts.begin(), expected_texts.end());
    const std::vector<PortCount> counts = pass.Finish(first_seen_, Time{});
    ASSERT_EQ(counts.size(), expected_texts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
      ASSERT_EQ(std::to_string(counts[i].port), expected_texts[i]);
      ASSERT_EQ(counts[i].count, (counts[i].port - 1) / 21 % 2 == 0 ? 2u : 1u) << counts[i].port;
    }
    EXPECT_EQ(first_seen_.Size(), static_cast<std::size_t>(ports + (ports + 1) / 2));
    log_->Take();
  }

  const std::size_t before = first_seen_.Size();
  {
    TallyPass dropped;
    dropped.Add(Row("10.9.9.9", 9));
  }
  EXPECT_EQ(first_seen_.Size(), before);
  EXPECT_THAT(log_->Take(), IsEmpty());
}

// Every port at once, each on an IPv4 endpoint of the first table and on an IPv6 one of the
// second: both in the order of the ports' texts, version 4 before 6 on each port.
TEST_F(TallyTest, EveryPortInTextOrder) {
  TallyPass pass;
  std::vector<std::string> texts;
  for (std::uint32_t port = 0; port <= 0xffff; ++port) {
    pass.Add(Row("10.0.0.5", static_cast<std::uint16_t>(port)));
    pass.AddUntracked(Row("2001:db8::1", static_cast<std::uint16_t>(port)));
    texts.push_back(std::to_string(port));
  }
  std::sort(texts.begin(), texts.end());
  const std::vector<PortCount> counts = pass.Finish(first_seen_, Time{});
  ASSERT_EQ(counts.size(), 2 * texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(counts[2 * i], (PortCount{static_cast<std::uint16_t>(std::stoul(texts[i])), 1, 4})) << i;
    ASSERT_EQ(counts[2 * i + 1], (PortCount{static_cast<std::uint16_t>(std::stoul(texts[i])), 1, 6})) << i;
  }
  log_->Take();
}

// A second table counted without the first-seen table following it: per port and
// version, merged into the order of the ports' texts, version 4 before 6; the first-seen
// table and the log lines as for the first table alone.
TEST_F(TallyTest, UntrackedRowsCountPerPortAndVersion) {
  const struct {
    const char* name;
    std::vector<ConnEntry> tracked, untracked;
    std::vector<PortCount> counts;
  } cases[] = {
      {"mapped rows add to the port's IPv4 count, IPv6 rows count apart",
       {Row("10.0.0.5", 80), Row("10.0.0.5", 22), Row("0.0.0.0", 80, 0, 0x0A)},
       {Row("::ffff:127.0.0.1", 80), Row("::ffff:10.0.0.5", 80), Row("::1", 22), Row("fe80::1", 22),
        Row("2001:db8::1", 443), Row("::ffff:10.0.0.6", 8080), Row("::", 443, 0, 0x0A), Row("::", 22, 0, 0x0A),
        Row("::1", 443, 1, 0x06), Row("::ffff:10.0.0.5", 80, 2, 0x08)},
       {{22, 1, 4}, {22, 2, 6}, {443, 1, 6}, {80, 3, 4}, {8080, 1, 4}}},
      {"an IPv4 row in the second table counts as version 4",
       {},
       {Row("10.0.0.7", 9000), Row("::2", 9000)},
       {{9000, 1, 4}, {9000, 1, 6}}},
      {"only the first table", {Row("10.0.0.5", 10000), Row("10.0.0.5", 3306)}, {}, {{10000, 1, 4}, {3306, 1, 4}}},
  };
  for (const auto& c : cases) {
    FirstSeen first_seen;
    TallyPass pass;
    for (const ConnEntry& row : c.tracked) pass.Add(row);
    for (const ConnEntry& row : c.untracked) pass.AddUntracked(row);
    EXPECT_EQ(pass.Finish(first_seen, Time{}), c.counts) << c.name;
    // Only the first table's endpoints are followed; no warn line for the IPv6 rows.
    const auto lines = log_->Take();
    for (const auto& line : lines) EXPECT_THAT(line, testing::Not(testing::HasSubstr("WARNING"))) << c.name;
    std::size_t established = 0;
    for (const ConnEntry& row : c.tracked) established += row.state == 1;
    EXPECT_EQ(first_seen.Size(), established) << c.name;
  }
}

// Many ports take the pass's other way of summing; dropped untracked rows leave no trace.
TEST_F(TallyTest, UntrackedRowsAmongManyPortsAndDropped) {
  logging::Service().Init(log_, "info");
  TallyPass pass;
  std::vector<PortCount> want;
  for (std::uint16_t port = 1000; port < 2000; ++port) {
    pass.Add(Row("10.0.0.5", port));
    pass.AddUntracked(Row("::ffff:10.0.0.5", port));
    if (port % 10 == 0) pass.AddUntracked(Row("::1", port));
    want.push_back({port, 2, 4});
    if (port % 10 == 0) want.push_back({port, 1, 6});
  }
  const std::vector<PortCount> counts = pass.Finish(first_seen_, Time{});
  EXPECT_EQ(counts, want);  // four-digit ports: text order is number order
  EXPECT_EQ(first_seen_.Size(), 1000u);
  EXPECT_THAT(log_->Take(), ElementsAre("INFO 当前跟踪的连接数: 1000"));

  TallyPass dropped;
  dropped.Add(Row("10.0.0.5", 80));
  dropped.Add(Row("0.0.0.0", 80, 0, 0x0A));
  dropped.AddUntracked(Row("::1", 80));
  dropped.AddUntracked(Row("::", 443, 0, 0x0A));
  dropped.DropUntracked();
  EXPECT_EQ(dropped.Finish(first_seen_, Time{}), (std::vector<PortCount>{{80, 1, 4}}));
  log_->Take();
}

// An inbound pass counts the rows a listener of either table covers by address and port,
// whatever the order of the rows, and follows every ESTABLISHED row of the first table in
// the first-seen table all the same.
TEST_F(TallyTest, InboundPassCountsWhatListenersCover) {
  constexpr std::uint8_t kListen = 0x0A;
  const auto listen = [&](const char* address, std::uint16_t port) { return Row(address, port, 0, kListen); };
  const struct {
    const char* name;
    std::vector<ConnEntry> tracked, untracked;
    std::vector<PortCount> counts;
  } cases[] = {
      {"a listener on one address leaves out the client end bound to another on its port",
       {listen("127.0.0.2", 8082), Row("127.0.0.2", 8082), Row("127.0.0.3", 8082), Row("127.0.0.3", 8082)},
       {},
       {{8082, 1, 4}}},
      {"listeners after their connections, as a table read while it changes may give them",
       {Row("127.0.0.3", 8082), Row("10.0.0.5", 22), Row("127.0.0.2", 8082), listen("127.0.0.2", 8082),
        listen("0.0.0.0", 22)},
       {},
       {{22, 1, 4}, {8082, 1, 4}}},
      {"wildcards cover their own family: [::] the IPv4-mapped and IPv6 rows, 0.0.0.0 no IPv6 row",
       {listen("0.0.0.0", 80), Row("10.0.0.5", 80), Row("127.0.0.1", 443)},
       {Row("::ffff:10.0.0.6", 443), Row("::1", 443), listen("::", 443), Row("::1", 80), Row("fd00::2", 9000),
        listen("::1", 9000), Row("::1", 9000)},
       {{443, 1, 4}, {443, 1, 6}, {80, 1, 4}, {9000, 1, 6}}},
      {"no listener at all", {Row("10.0.0.5", 40000)}, {Row("::1", 50000)}, {}},
  };
  for (const auto& c : cases) {
    FirstSeen first_seen;
    TallyPass pass(TallyPass::Connections::kInbound);
    for (const ConnEntry& row : c.tracked) pass.Add(row);
    for (const ConnEntry& row : c.untracked) pass.AddUntracked(row);
    EXPECT_EQ(pass.Finish(first_seen, Time{}), c.counts) << c.name;
    log_->Take();
    std::set<std::string> endpoints;
    for (const ConnEntry& row : c.tracked) {
      if (row.state == 1) endpoints.insert(sockets::Endpoint::Local(row).Text());
    }
    EXPECT_EQ(first_seen.Size(), endpoints.size()) << c.name;
  }

  // The listeners of a dropped table cover nothing, even for rows that came after them;
  // the first table's are kept.
  TallyPass dropped(TallyPass::Connections::kInbound);
  dropped.AddUntracked(listen("::", 443));
  dropped.Add(Row("::ffff:127.0.0.1", 443));
  dropped.Add(Row("::ffff:127.0.0.1", 80));
  dropped.Add(Row("10.0.0.5", 22));
  dropped.Add(listen("0.0.0.0", 22));
  dropped.AddUntracked(listen("::", 80));
  dropped.AddUntracked(Row("::1", 80));
  dropped.DropUntracked();
  EXPECT_EQ(dropped.Finish(first_seen_, Time{}), (std::vector<PortCount>{{22, 1, 4}}));
  log_->Take();
}

TEST_F(TallyTest, PreviousTallyIsNotRead) {
  const auto rows = Concat({Repeat("10.0.0.5", 443, 3), Repeat("10.0.0.6", 80, 1)});
  const Tally want = {{"0.0.0.0:443", 3}, {"0.0.0.0:80", 1}};
  for (const Tally& previous : {Tally{}, want, Tally{{"0.0.0.0:443", 100}, {"0.0.0.0:8080", 7}}}) {
    EXPECT_EQ(countSockInfo(previous, rows, first_seen_, Time{}), want);
  }
}

TEST_F(TallyTest, FirstSeenFollowsTheEndpointsOfEachPass) {
  const Time t1(std::chrono::seconds(1)), t2(std::chrono::seconds(2)), t3(std::chrono::seconds(3));
  const auto a = Row("10.0.0.5", 443), b = Row("127.0.0.1", 8080), b_mapped = Row("::ffff:127.0.0.1", 8080);

  Pass({a, b}, t1);
  EXPECT_THAT(first_seen_.Snapshot(), ElementsAre(Pair("10.0.0.5:443", t1), Pair("127.0.0.1:8080", t1)));
  EXPECT_THAT(log_->Take(), ElementsAre("DEBUG 新连接首次出现: 10.0.0.5:443", "DEBUG 新连接首次出现: 127.0.0.1:8080",
                                        "INFO 当前跟踪的连接数: 2"));

  // Counted again: the first time stays, nothing new is logged. Missing: removed.
  Pass({a, a}, t2);
  EXPECT_THAT(first_seen_.Snapshot(), ElementsAre(Pair("10.0.0.5:443", t1)));
  EXPECT_THAT(log_->Take(), ElementsAre("DEBUG 连接已关闭，移除跟踪: 127.0.0.1:8080", "INFO 当前跟踪的连接数: 1"));

  // Back again (from the other table, as an IPv4-mapped address): a new first time.
  Pass({a, b_mapped}, t3);
  EXPECT_THAT(first_seen_.Snapshot(), ElementsAre(Pair("10.0.0.5:443", t1), Pair("127.0.0.1:8080", t3)));
  EXPECT_THAT(log_->Take(), ElementsAre("DEBUG 新连接首次出现: 127.0.0.1:8080", "INFO 当前跟踪的连接数: 2"));

  // A table with no rows empties the table, one line per endpoint, and logs no info line.
  EXPECT_THAT(Pass({}), IsEmpty());
  EXPECT_EQ(first_seen_.Size(), 0u);
  EXPECT_THAT(log_->Take(), UnorderedElementsAre("DEBUG 连接已关闭，移除跟踪: 10.0.0.5:443",
                                                 "DEBUG 连接已关闭，移除跟踪: 127.0.0.1:8080"));
}

TEST_F(TallyTest, ManyEndpointsAndQuietAtInfo) {
  // Enough distinct endpoints to grow the pass's working set several times.
  std::vector<ConnEntry> rows;
  for (int i = 0; i < 5000; ++i) {
    ConnEntry e = Row("10.0.0.0", static_cast<std::uint16_t>(1000 + i % 100));
    e.localIP.bytes[3] = static_cast<std::uint8_t>(i / 100);
    rows.push_back(e);
  }
  logging::Service().Init(log_, "info");
  const Tally tally = Pass(rows);
  ASSERT_EQ(tally.size(), 100u);
  for (const auto& [key, count] : tally) EXPECT_EQ(count, 50u) << key;
  EXPECT_EQ(first_seen_.Size(), 5000u);
  EXPECT_THAT(log_->Take(), ElementsAre("INFO 当前跟踪的连接数: 5000"));
}

// Endpoints come and go over many passes: a sliding window over 400 endpoints, so the
// table keeps removing entries and taking new ones and is rebuilt now and then.
TEST_F(TallyTest, FirstSeenUnderChurn) {
  logging::Service().Init(log_, "info");
  std::map<std::string, Time> want;
  for (int pass = 0; pass < 300; ++pass) {
    const Time now{std::chrono::seconds(pass)};
    std::vector<ConnEntry> rows;
    std::map<std::string, Time> next;
    for (int i = 0; i < 50; ++i) {
      const int n = (pass * 7 + i) % 400;
      ConnEntry e = Row("10.1.0.0", static_cast<std::uint16_t>(20000 + n));
      e.localIP.bytes[2] = static_cast<std::uint8_t>(n % 3);
      rows.push_back(e);
      const std::string text = fmt::format("10.1.{}.0:{}", n % 3, 20000 + n);
      next[text] = want.contains(text) ? want[text] : now;
    }
    want = std::move(next);
    ASSERT_EQ(Pass(rows, now).size(), 50u);
    ASSERT_EQ(first_seen_.Snapshot(), want) << "pass " << pass;
  }
  log_->Take();
}

TEST_F(TallyTest, ProcessWideTableAndConcurrentPasses) {
  // Passes from several threads on the one table; the last pass decides what it holds.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const auto rows = Concat({Repeat("10.0.0.5", 443, 3), Repeat("10.0.0.9", static_cast<std::uint16_t>(t), 1)});
      for (int i = 0; i < 50; ++i) EXPECT_EQ(countSockInfo(Tally{}, rows).at("0.0.0.0:443"), 3u);
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(countSockInfo(Tally{}, Repeat("10.0.0.5", 22, 2)), (Tally{{"0.0.0.0:22", 2}}));
  EXPECT_THAT(firstSeen.Snapshot(), ElementsAre(Pair("10.0.0.5:22", testing::_)));
  countSockInfo(Tally{}, {});
  EXPECT_EQ(firstSeen.Size(), 0u);
}

}  // namespace
}  // namespace conntally::metrics
