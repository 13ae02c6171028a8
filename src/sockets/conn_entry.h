// ConnEntry: one row of a kernel TCP socket table ("/proc/net/tcp" or "/proc/net/tcp6"),
// decoded into addresses, ports, state, owner and inode.
//
// The row's slot number and its queue, timer and pointer columns are not kept. An address
// holds 4 bytes (IPv4) or 16 bytes (IPv6) in network order. The state is the kernel's TCP
// state number; 1 is ESTABLISHED, the code the daemon counts, and 10 is LISTEN.
//
// Plain values: copyable, owning everything they hold (the inode text included), safe to
// hand between threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace conntally::sockets {

// An IPv4 or IPv6 address: `size` is 4 or 16, the first `size` bytes of `bytes` are the
// address in network order, the rest are zero.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t size = 4;

  std::span<const std::uint8_t> Bytes() const { return {bytes.data(), size}; }
  bool IsV4() const { return size == 4; }
  // A 16-byte address of the form ::ffff:a.b.c.d.
  bool IsV4Mapped() const;
  // The IPv4 address of a 4-byte or IPv4-mapped address as one number (a.b.c.d is
  // a << 24 | b << 16 | c << 8 | d). Meaningful only when IsV4() or IsV4Mapped().
  std::uint32_t V4Value() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The kernel's TCP state numbers for an established connection, a handshake the server
// has answered but not completed, and a listening socket.
inline constexpr std::uint8_t kStateEstablished = 1;
inline constexpr std::uint8_t kStateSynRecv = 3;
inline constexpr std::uint8_t kStateListen = 10;

struct ConnEntry {
  IpAddress localIP;
  std::uint16_t localPort = 0;
  IpAddress remoteIP;
  std::uint16_t remotePort = 0;
  std::uint8_t state = 0;
  std::uint32_t uid = 0;
  // The inode column as written in the row. Inode numbers below 10^15 fit the string's
  // inline storage, so decoding a row allocates nothing for it.
  std::string inode;

  friend bool operator==(const ConnEntry&, const ConnEntry&) = default;
};

// Decides whether a decoded row is kept: true keeps it.
using Predicate = std::function<bool(const ConnEntry&)>;

// Keeps every row.
bool acceptAll(const ConnEntry& entry);
// Keeps the rows in the ESTABLISHED state.
bool isEstablished(const ConnEntry& entry);

inline bool IpAddress::IsV4Mapped() const {
  if (size != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

inline std::uint32_t IpAddress::V4Value() const {
  const int at = size == 4 ? 0 : 12;
  return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | static_cast<std::uint32_t>(bytes[at + 3]);
}

}  // namespace conntally::sockets
