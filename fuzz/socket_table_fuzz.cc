// Fuzz target: arbitrary bytes as a kernel socket table ("/proc/net/tcp" or "tcp6").
//
// The table is decoded in memory, line by line, through the file reader and with the
// ESTABLISHED filter, and every way must give the same rows or the same error. Each row's
// endpoints are then written as the daemon labels them, and the text must be the
// RFC 5952 form of the address (compared with a plain reference written here) that
// inet_pton reads back to the same bytes.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "memory_file.h"
#include "sockets/conn_entry.h"
#include "sockets/endpoint.h"
#include "sockets/table.h"

namespace {

using namespace conntally::sockets;
using Rows = conntally::util::Result<std::vector<ConnEntry>>;

bool SameOutcome(const Rows& a, const Rows& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error() == b.error();
}

// RFC 5952 text of a 16-byte address that is not IPv4-mapped: lower-case groups without
// leading zeros, the first longest run of at least two zero groups as "::".
std::string ReferenceV6Text(const IpAddress& a) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(a.bytes[2 * i] << 8 | a.bytes[2 * i + 1]);
  int best_at = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_at = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_at) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    out += hex;
  }
  return out;
}

void CheckEndpoint(const IpAddress& address, std::uint16_t port) {
  FUZZ_CHECK(address.size == 4 || address.size == 16);
  for (std::size_t i = address.size; i < address.bytes.size(); ++i) FUZZ_CHECK(address.bytes[i] == 0);

  const Endpoint endpoint{address, port};
  char text[kMaxEndpointText];
  const std::size_t n = endpoint.Format(text);
  FUZZ_CHECK(n <= kMaxEndpointText);
  const std::string_view formatted(text, n);
  FUZZ_CHECK(formatted == endpoint.Text());

  const std::string address_text = AddressText(address);
  const std::string suffix = ":" + std::to_string(port);
  FUZZ_CHECK(formatted == address_text + suffix);

  std::uint8_t parsed[16] = {};
  if (address.IsV4() || address.IsV4Mapped()) {
    FUZZ_CHECK(std::count(formatted.begin(), formatted.end(), ':') == 1);
    FUZZ_CHECK(inet_pton(AF_INET, address_text.c_str(), parsed) == 1);
    FUZZ_CHECK(std::equal(parsed, parsed + 4, address.bytes.begin() + (address.IsV4() ? 0 : 12)));
  } else {
    FUZZ_CHECK(std::count(formatted.begin(), formatted.end(), ':') >= 3);
    FUZZ_CHECK(address_text == ReferenceV6Text(address));
    FUZZ_CHECK(inet_pton(AF_INET6, address_text.c_str(), parsed) == 1);
    FUZZ_CHECK(std::equal(parsed, parsed + 16, address.bytes.begin()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* file = new conntally::fuzz::MemoryFile();
  const std::string_view table(reinterpret_cast<const char*>(data), size);

  const Rows all = ParseTable(table, acceptAll);

  // The filter keeps exactly the ESTABLISHED rows, in order, and changes no error.
  const Rows established = ParseTable(table, isEstablished);
  FUZZ_CHECK(all.has_value() == established.has_value());
  if (all) {
    std::vector<ConnEntry> expected;
    for (const ConnEntry& e : *all) {
      if (isEstablished(e)) expected.push_back(e);
    }
    FUZZ_CHECK(*established == expected);
  } else {
    FUZZ_CHECK(all.error() == established.error());
  }

  // Line by line: the header with each row alone gives that row, or the table's error
  // at the first bad row (short lines only, where errors name no line number).
  const std::size_t header_end = table.find('\n');
  if (header_end != std::string_view::npos && table.size() < kMaxLineLength) {
    const std::string header(table.substr(0, header_end + 1));
    std::vector<ConnEntry> rows;
    const conntally::util::Error* first_error = nullptr;
    Rows one;
    for (std::size_t at = header_end + 1; at < table.size() && first_error == nullptr;) {
      const std::size_t end = table.find('\n', at);
      const std::size_t next = end == std::string_view::npos ? table.size() : end + 1;
      one = ParseTable(header + std::string(table.substr(at, next - at)), acceptAll);
      if (one) {
        FUZZ_CHECK(one->size() == 1);
        rows.push_back(one->front());
      } else {
        first_error = &one.error();
      }
      at = next;
    }
    FUZZ_CHECK(all.has_value() == (first_error == nullptr));
    if (all) {
      FUZZ_CHECK(*all == rows);
    } else {
      FUZZ_CHECK(all.error() == *first_error);
    }
  }

  // Through the file reader, from a file holding the same bytes.
  file->Write(table);
  FUZZ_CHECK(SameOutcome(ReadTable(file->path(), acceptAll), all));

  if (all) {
    for (const ConnEntry& e : *all) {
      CheckEndpoint(e.localIP, e.localPort);
      CheckEndpoint(e.remoteIP, e.remotePort);
    }
  }
  return 0;
}
