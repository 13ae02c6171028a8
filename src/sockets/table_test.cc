#include "sockets/table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sockets/endpoint.h"
#include "sockets/test_tables.h"

namespace conntally::sockets {
namespace {

using ::testing::ElementsAre;

// The crafted tables hold what a little-endian kernel writes.
static_assert(std::endian::native == std::endian::little);

const std::string kProc = std::string(CONNTALLY_SOURCE_DIR) + "/tests/testdata/proc/";

IpAddress Address(std::initializer_list<std::uint8_t> bytes) {
  IpAddress a;
  a.size = static_cast<std::uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), a.bytes.begin());
  return a;
}

std::vector<std::string> LocalEndpoints(const std::vector<ConnEntry>& rows) {
  std::vector<std::string> texts;
  for (const ConnEntry& row : rows) texts.push_back(Endpoint::Local(row).Text());
  return texts;
}

// A 149-character row with the kernel's layout, as in "/proc/net/tcp".
std::string Row(int slot, std::string_view local, std::string_view state, int inode) {
  std::string row = TableRow(slot, local, "0200000A:D431", state, std::to_string(inode));
  row.resize(149, ' ');
  return row;
}

TEST(ReadTableTest, DecodesIPv4Rows) {
  auto rows = readTCP4Table(kProc + "ipv4", acceptAll);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 4u);

  const ConnEntry want{.localIP = Address({10, 0, 0, 5}),
                       .localPort = 443,
                       .remoteIP = Address({10, 0, 0, 2}),
                       .remotePort = 54321,
                       .state = 1,
                       .uid = 0,
                       .inode = "40001"};
  EXPECT_EQ((*rows)[1], want);
  EXPECT_THAT(LocalEndpoints(*rows), ElementsAre("127.0.0.1:3306", "10.0.0.5:443", "10.0.0.5:22", "127.0.0.1:41202"));
  EXPECT_EQ(AddressText((*rows)[2].remoteIP), "192.168.0.100");
  EXPECT_EQ((*rows)[2].remotePort, 50000);
  EXPECT_EQ((*rows)[0].state, 0x0A);
  EXPECT_EQ((*rows)[0].uid, 122u);
  EXPECT_EQ((*rows)[0].inode, "23675");
  EXPECT_EQ((*rows)[3].state, 0x06);  // a row with exactly 12 fields
}

TEST(ReadTableTest, DecodesIPv6AndMappedRows) {
  auto rows = readTCP6Table(kProc + "ipv6/", acceptAll);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_THAT(LocalEndpoints(*rows), ElementsAre(":::8080", "::1:9669", "10.0.0.5:80", "fe80::1:22", "::102:304:80"));
  const ConnEntry& mapped = (*rows)[2];
  EXPECT_EQ(mapped.localIP, Address({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5}));
  EXPECT_EQ(AddressText(mapped.remoteIP), "10.0.0.2");
  EXPECT_EQ(mapped.remotePort, 0xC001);
  EXPECT_EQ(mapped.uid, 33u);
  EXPECT_EQ(mapped.inode, "30003");
  EXPECT_EQ(AddressText((*rows)[3].remoteIP), "fe80::2");
}

TEST(ReadTableTest, PredicateSeesEveryRowInOrderAndKeepsOnlyAccepted) {
  std::vector<std::string> asked;
  auto rows = readTCP4Table(kProc + "ipv4", [&](const ConnEntry& e) {
    asked.push_back(e.inode);
    return isEstablished(e);
  });
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_THAT(asked, ElementsAre("23675", "40001", "40002", "0"));
  EXPECT_THAT(LocalEndpoints(*rows), ElementsAre("10.0.0.5:443", "10.0.0.5:22"));

  auto none = readTCP4Table(kProc + "ipv4", [](const ConnEntry&) { return false; });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto header_only = readTCP4Table(kProc + "header_only", acceptAll);
  ASSERT_TRUE(header_only.has_value());
  EXPECT_TRUE(header_only->empty());
}

// Each table holds a good row, the faulty row, and another good row.
TEST(ReadTableTest, FaultyRowFailsTheWholeRead) {
  static const struct {
    const char* table;
    const char* error;
  } cases[] = {
      {"eleven_fields",
       "netstat: not enough fields: 11, [1: 0100007F:0050 0100007F:9000 01 00000000:00000000 00:00000000 00000000 0 0 "
       "50001 1]"},
      {"field_without_colon", "netstat: not enough fields: 0100007F0050"},
      {"bad_address_length", "netstat: bad formatted string: 0100007"},
      {"bad_address_hex", "netstat: invalid address \"0100007G\": not a hexadecimal number"},
      {"bad_port_hex", "netstat: invalid port \"00G0\": not a hexadecimal number"},
      {"port_too_big", "netstat: invalid port \"10000\": larger than 16 bits"},
      {"bad_state_hex", "netstat: invalid state \"0X\": not a hexadecimal number"},
      {"state_too_big", "netstat: invalid state \"100\": larger than 8 bits"},
      {"bad_uid", "netstat: invalid uid \"-1\": not a decimal number"},
      {"uid_too_big", "netstat: invalid uid \"4294967296\": larger than 32 bits"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto rows = readTCP4Table(kProc + c.table, [&](const ConnEntry&) { return ++calls, true; });
    ASSERT_FALSE(rows.has_value()) << c.table;
    EXPECT_EQ(rows.error().Text(), c.error) << c.table;
    EXPECT_EQ(calls, 1) << c.table;  // the good row before the fault, which is not returned
  }
}

TEST(ReadTableTest, OpenAndReadErrors) {
  auto missing = readTCP6Table(kProc + "ipv4", acceptAll);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + kProc + "ipv4/net/tcp6: No such file or directory");

  // A directory opens but cannot be read.
  auto directory = ReadTable(kProc + "ipv4/net", acceptAll);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Text(), "read " + kProc + "ipv4/net: Is a directory");

  // A root holding a NUL byte names no directory, not the one before the NUL.
  const std::string nul_root = kProc + "ipv4" + std::string(1, '\0') + "x";
  auto nul = readTCP4Table(nul_root, acceptAll);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Text(), "open " + nul_root + "/net/tcp: Invalid argument");
}

TEST(ParseTableTest, SplittingAndComments) {
  static const struct {
    std::string table;
    std::vector<std::string> endpoints;  // of the rows kept
    std::string error;                   // or the read's error
  } cases[] = {
      {"", {}, ""},
      {kHeader, {}, ""},
      {"header without line break", {}, ""},
      // The last row needs no line break; tabs and carriage returns are white space.
      {kHeader + Row(0, "0100007F:0050", "01", 1) + "\n" + Row(1, "0200007F:0051", "01", 2), {"127.0.0.1:80", "127.0.0.2:81"}, ""},
      {kHeader + "0:\t0100007F:0050\t0200000A:D431 01 a b c 0 d 7 e f\r\n", {"127.0.0.1:80"}, ""},
      // The header is not decoded.
      {"# sl local_address\n" + Row(0, "0100007F:0050", "01", 1) + "\n", {"127.0.0.1:80"}, ""},
      {kHeader + Row(0, "0100007F:0050", "01", 1) + " # a comment\n", {"127.0.0.1:80"}, ""},
      {kHeader + "0: 0100007F:0050 0200000A:D431 01 a b c 0 d 7 e #f g h\n",
       {},
       "netstat: not enough fields: 11, [0: 0100007F:0050 0200000A:D431 01 a b c 0 d 7 e]"},
      {kHeader + "0: 0100007F:0050 0200000A:D431 01 a b c 0 d 7 e f#g\n", {"127.0.0.1:80"}, ""},
      {kHeader + "\n", {}, "netstat: not enough fields: 0, []"},
      // A second ":" and what follows it are ignored.
      {kHeader + "0: 0100007F:0050:zz 0200000A:D431 01 a b c 0 d 7 e f\n", {"127.0.0.1:80"}, ""},
      {kHeader + "0: 0100007F: 0200000A:D431 01 a b c 0 d 7 e f\n", {}, "netstat: invalid port \"\": not a hexadecimal number"},
      {kHeader + "0: 0100007F:0050 0200000A:D431 01 a b c 99999999999999999999999 d 7 e f\n",
       {},
       "netstat: invalid uid \"99999999999999999999999\": larger than 32 bits"},
  };
  for (const auto& c : cases) {
    auto rows = ParseTable(c.table, acceptAll);
    if (c.error.empty()) {
      ASSERT_TRUE(rows.has_value()) << c.table << ": " << rows.error().Text();
      EXPECT_EQ(LocalEndpoints(*rows), c.endpoints) << c.table;
    } else {
      ASSERT_FALSE(rows.has_value()) << c.table;
      EXPECT_EQ(rows.error().Text(), c.error) << c.table;
    }
  }
}

TEST(ParseTableTest, LineLengthLimit) {
  const std::string row = Row(0, "0100007F:0050", "01", 1);
  std::string longest = row;
  longest.resize(kMaxLineLength, ' ');
  std::string too_long = row;
  too_long.resize(kMaxLineLength + 1, ' ');

  auto ok = ParseTable(kHeader + longest + "\n" + longest, acceptAll);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->size(), 2u);

  static constexpr char kError[] = "netstat: line {} too long: 65536 bytes, at most 65535 allowed";
  for (const std::string& table : {kHeader + row + "\n" + too_long + "\n", kHeader + row + "\n" + too_long}) {
    auto rows = ParseTable(table, acceptAll);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().Text(), fmt::format(kError, 3));
  }
  std::string long_header = kHeader.substr(0, kHeader.size() - 1);
  long_header.resize(kMaxLineLength + 1, ' ');
  auto rows = ParseTable(long_header, acceptAll);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().Text(), fmt::format(kError, 1));
}

// A table far larger than one read comes back whole and in order, read after read on one
// thread (the second read reuses or replaces the first one's buffer).
TEST(ReadTableTest, LargeTableAcrossManyReads) {
  // The address column of row i as the kernel prints it.
  const auto Word = [](int i) { return 0x0100007Fu + (static_cast<std::uint32_t>(i) << 8); };
  char dir_template[] = "/tmp/conntally_table_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path root = dir_template;
  std::filesystem::create_directories(root / "net");

  for (int rows_in_table : {3000, 40000}) {
    {
      std::ofstream out(root / "net" / "tcp", std::ios::trunc);
      out << kHeader;
      for (int i = 0; i < rows_in_table; ++i) {
        out << Row(i, fmt::format("{:08X}:{:04X}", Word(i), i % 65536), i % 2 ? "01" : "0A", i) << "\n";
      }
    }
    for (int pass = 0; pass < 2; ++pass) {
      auto rows = readTCP4Table(root.string(), acceptAll);
      ASSERT_TRUE(rows.has_value()) << rows.error().Text();
      ASSERT_EQ(rows->size(), static_cast<std::size_t>(rows_in_table));
      for (int i = 0; i < rows_in_table; ++i) {
        const ConnEntry& e = (*rows)[i];
        ASSERT_EQ(e.inode, std::to_string(i));
        ASSERT_EQ(e.localPort, i % 65536);
        ASSERT_EQ(e.localIP.V4Value(), std::byteswap(Word(i)));
      }
    }
  }
  std::filesystem::remove_all(root);
}

// A file is read through a window far smaller than these tables, with lines cut at every
// read; reading the file must give exactly what decoding its whole text gives: the same
// rows, or the same error for the line that really is at fault.
TEST(ReadTableTest, FileReadsAsItsWholeTextDecodes) {
  char dir_template[] = "/tmp/conntally_table_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path root = dir_template;
  std::filesystem::create_directories(root / "net");

  const auto Rows = [](int first, int count) {
    std::string text;
    for (int i = first; i < first + count; ++i) text += Row(i, "0100007F:0050", "01", i) + "\n";
    return text;
  };
  const auto Long = [](std::size_t length) {
    std::string line = Row(0, "0100007F:0051", "01", 7);
    line.resize(length, ' ');
    return line;
  };
  // 1700 rows fill about one window (150 bytes each), so the lines after them straddle it.
  static const struct {
    std::string table;
    std::string error;  // empty: decodes into `rows` rows
    std::size_t rows = 0;
  } cases[] = {
      {kHeader + Rows(0, 1700) + Long(kMaxLineLength) + "\n" + Rows(1700, 500), "", 2201},
      {kHeader + Rows(0, 1700) + Long(kMaxLineLength), "", 1701},
      {kHeader + Rows(0, 3000) + "0: 0100007F:0050 0200000A:D431\n" + Rows(3000, 10),
       "netstat: not enough fields: 3, [0: 0100007F:0050 0200000A:D431]"},
      {kHeader + Rows(0, 1700) + Long(kMaxLineLength + 1) + "\n" + Rows(1700, 10),
       "netstat: line 1702 too long: 65536 bytes, at most 65535 allowed"},
      {kHeader + Rows(0, 1000) + Long(700000) + "\n" + Rows(1000, 10),
       "netstat: line 1002 too long: 700000 bytes, at most 65535 allowed"},
      {kHeader + Rows(0, 1700) + Long(300000), "netstat: line 1702 too long: 300000 bytes, at most 65535 allowed"},
      {Long(kMaxLineLength + 1) + "\n" + Rows(0, 10), "netstat: line 1 too long: 65536 bytes, at most 65535 allowed"},
  };
  const std::string path = (root / "net" / "tcp").string();
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.table;
    auto parsed = ParseTable(c.table, acceptAll);
    // Decoded on the reading thread, and on a second one while the reading goes on.
    for (ReadMode mode : {ReadMode::kSerial, ReadMode::kConcurrent}) {
      SCOPED_TRACE(mode == ReadMode::kSerial ? "serial" : "concurrent");
      std::vector<std::string> seen;  // inodes in the order the predicate saw them
      auto read = ReadTable(path, [&](const ConnEntry& e) { return seen.push_back(e.inode), true; }, mode);
      if (c.error.empty()) {
        ASSERT_TRUE(read.has_value()) << read.error().Text();
        ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
        EXPECT_EQ(read->size(), c.rows);
        EXPECT_TRUE(*read == *parsed) << "rows differ, " << read->size() << " read, " << parsed->size() << " decoded";
        ASSERT_EQ(seen.size(), read->size());
        for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], (*read)[i].inode);
      } else {
        ASSERT_FALSE(read.has_value()) << c.error;
        ASSERT_FALSE(parsed.has_value()) << c.error;
        EXPECT_EQ(read.error().Text(), c.error);
        EXPECT_EQ(parsed.error().Text(), c.error);
      }
    }
  }
  std::filesystem::remove_all(root);
}

// A socket listening on 127.0.0.1 at a port the kernel picks, its address in `address`;
// -1 when any step fails.
int LoopbackListener(sockaddr_in* address) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *address;
  if (bind(listener, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(address), &length) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

// The kernel's own table: a loopback connection made here shows up as two ESTABLISHED
// rows, client and server side, and the listener as a LISTEN row.
TEST(ReadTableTest, LiveLoopbackConnection) {
  sockaddr_in address{};
  const int listener = LoopbackListener(&address);
  ASSERT_GE(listener, 0);
  const std::uint16_t port = ntohs(address.sin_port);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  auto rows = readTCP4Table([port](const ConnEntry& e) { return e.localPort == port || e.remotePort == port; });
  close(client);
  close(listener);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  int listening = 0, established = 0;
  for (const ConnEntry& e : *rows) {
    EXPECT_EQ(AddressText(e.localIP), "127.0.0.1");
    EXPECT_EQ(e.uid, static_cast<std::uint32_t>(getuid()));
    if (e.state == 0x0A && e.localPort == port) ++listening;
    if (isEstablished(e)) {
      ++established;
      EXPECT_EQ(AddressText(e.remoteIP), "127.0.0.1");
    }
  }
  EXPECT_EQ(listening, 1);
  EXPECT_EQ(established, 2);
}

// The kernel ends a table with a short read, which the reader takes as the end without
// asking again. Whatever the number of rows, so wherever the last page ends, no row of
// the table is lost: every listener opened here is read, in both reading modes.
TEST(ReadTableTest, LiveTableEndsWithEveryRow) {
  std::vector<int> listeners;
  std::vector<std::uint16_t> ports;
  // More listeners than fit in two of the kernel's pages, one at a time: the last read
  // of the table ends at every place in a page.
  for (int i = 0; i < 60; ++i) {
    sockaddr_in address{};
    const int listener = LoopbackListener(&address);
    ASSERT_GE(listener, 0);
    listeners.push_back(listener);
    ports.push_back(ntohs(address.sin_port));

    for (ReadMode mode : {ReadMode::kSerial, ReadMode::kConcurrent}) {
      std::vector<std::uint16_t> seen;
      auto rows = ReadTable("/proc/net/tcp", [&](const ConnEntry& e) {
        if (e.state == 0x0A) seen.push_back(e.localPort);
        return false;
      }, mode);
      ASSERT_TRUE(rows.has_value()) << rows.error().Text();
      for (std::uint16_t port : ports) {
        ASSERT_NE(std::find(seen.begin(), seen.end(), port), seen.end())
            << "listener " << port << " missing with " << ports.size() << " listeners, mode "
            << (mode == ReadMode::kSerial ? "serial" : "concurrent");
      }
    }
  }
  for (int fd : listeners) close(fd);
}

}  // namespace
}  // namespace conntally::sockets
