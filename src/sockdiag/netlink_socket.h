// NetlinkSocket: a socket-diagnostics netlink socket, and the dumps it asks for.
//
// A netlink socket answers for the network namespace it was opened in, for as long as it
// stays open, whichever namespace the thread that uses it is in later. One socket serves
// one dump at a time: not safe for concurrent use; one thread after another may use it.
// Move-only; closes the socket when destroyed.
#pragma once

#include <cstdint>
#include <vector>

#include "sockdiag/dump.h"
#include "util/error.h"

struct mnl_socket;

namespace conntally::sockdiag {

class NetlinkSocket {
 public:
  // Opens a socket in the calling thread's network namespace.
  static util::Result<NetlinkSocket> Open();

  NetlinkSocket(NetlinkSocket&& other) noexcept;
  NetlinkSocket& operator=(NetlinkSocket&& other) noexcept;
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  ~NetlinkSocket();

  // Sends `request` and visits every socket of the dump it brings back.
  util::Status Dump(const DumpRequest& request, const SocketVisitor& visit);

 private:
  explicit NetlinkSocket(mnl_socket* socket);

  mnl_socket* socket_ = nullptr;
  std::uint32_t seq_ = 0;
  std::vector<std::uint8_t> buffer_;  // one receive's bytes, kept from dump to dump
};

}  // namespace conntally::sockdiag
