// Socket diagnostics over netlink: the request that asks the kernel for a dump of its
// TCP sockets of one address family in chosen states, and the parser of the replies.
//
// Both work on byte buffers and do no I/O, so captured replies test them; NetlinkSocket
// sends and receives. A reply buffer holds one or more netlink messages: a socket each,
// then a final "done" message, or an error message. Only what a caller asks for in the
// request comes back as attributes; the socket memory figures are asked for with
// `memory_info` and give the socket's drop count.
//
// Plain functions and values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "util/error.h"

namespace conntally::sockdiag {

// What a dump asks for: the address family (AF_INET or AF_INET6), the TCP states as a
// mask of 1 << state (the kernel's state numbers), and whether each socket's memory
// figures come along.
struct DumpRequest {
  std::uint8_t family = 0;
  std::uint32_t states = 0;
  bool memory_info = false;
};

// The bytes of one dump request message with sequence number `seq`.
std::vector<std::uint8_t> BuildDumpRequest(const DumpRequest& request, std::uint32_t seq);

// One socket of a dump. Addresses are in network order, 4 of the 16 bytes used for
// AF_INET. `receive_queue` and `send_queue` are the kernel's two queue figures: for a
// listening socket the connections waiting to be accepted and the backlog limit.
// `drops` is set when the request asked for memory figures and the kernel gave them.
struct SocketInfo {
  std::uint8_t family = 0;
  std::uint8_t state = 0;
  std::array<std::uint8_t, 16> local_address{};
  std::uint16_t local_port = 0;
  std::array<std::uint8_t, 16> remote_address{};
  std::uint16_t remote_port = 0;
  std::uint32_t receive_queue = 0;
  std::uint32_t send_queue = 0;
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;
  std::optional<std::uint32_t> drops;

  friend bool operator==(const SocketInfo&, const SocketInfo&) = default;
};

using SocketVisitor = std::function<void(const SocketInfo&)>;

// Visits the sockets of one received buffer of the dump whose request carried `seq`
// (0: any). True when the buffer ended the dump, false when more buffers follow. Messages
// of another sequence (what is left of a dump given up earlier) are passed over. Fails on
// an error message (with the kernel's reason) or bytes that are not well-formed messages;
// the sockets visited before stay visited.
util::Result<bool> ParseDumpReply(std::span<const std::uint8_t> buffer, std::uint32_t seq,
                                  const SocketVisitor& visit);

}  // namespace conntally::sockdiag
