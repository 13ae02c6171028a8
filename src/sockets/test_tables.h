// Socket tables as the kernel writes them ("/proc/net/tcp", "/proc/net/tcp6"), for tests
// that craft their own: the header line, one row's layout, and addresses in the kernel's
// hexadecimal form. Pure functions.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace conntally::sockets {

inline const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One row without its line end: `local` and `remote` as "<hex address>:<hex port>", the
// state as two hex digits, uid 0 and the kernel's usual timer and queue fields.
inline std::string TableRow(int slot, std::string_view local, std::string_view remote, std::string_view state,
                            std::string_view inode) {
  return fmt::format("{:4}: {} {} {} 00000000:00000000 00:00000000 00000000     0        0 {} 1 "
                     "0000000000000000 20 4 30 10 -1",
                     slot, local, remote, state, inode);
}

// An address as the kernel prints it: 32-bit words in the host's byte order.
inline std::string KernelHex(const char* address) {
  const bool v6 = std::strchr(address, ':') != nullptr;
  std::array<unsigned char, 16> bytes{};
  EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, address, bytes.data()), 1) << address;
  std::string hex;
  for (int word = 0; word < (v6 ? 4 : 1); ++word) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + 4 * word, 4);
    hex += fmt::format("{:08X}", value);
  }
  return hex;
}

}  // namespace conntally::sockets
