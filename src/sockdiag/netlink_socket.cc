/*
 * Owns a libmnl socket-diagnostics netlink socket and runs one dump on it at a time. Open creates
 * and binds the socket, and a move hands the handle on while leaving the source holding null, so
 * only one destructor closes it. Dump numbers each request with the next sequence and sends it. It
 * then receives into a buffer kept between dumps and passes each receive to ParseDumpReply, which
 * calls the visitor and reports whether the dump's last message has arrived.
 */
#include "sockdiag/netlink_socket.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace conntally::sockdiag {
namespace {

// Enough for the kernel to fill each receive with as many sockets as one dump step gives.
constexpr std::size_t kReceiveBytes = 32 * 1024;

util::Error SystemError(std::string_view op, int errnum) {
  return util::Error(fmt::format("socket diagnostics {}: {}", op, std::strerror(errnum)));
}

}  // namespace

NetlinkSocket::NetlinkSocket(mnl_socket* socket) : socket_(socket) {}

NetlinkSocket::NetlinkSocket(NetlinkSocket&& other) noexcept
    : socket_(std::exchange(other.socket_, nullptr)), seq_(other.seq_), buffer_(std::move(other.buffer_)) {}

NetlinkSocket& NetlinkSocket::operator=(NetlinkSocket&& other) noexcept {
  if (this != &other) {
    if (socket_ != nullptr) mnl_socket_close(socket_);
    socket_ = std::exchange(other.socket_, nullptr);
    seq_ = other.seq_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

NetlinkSocket::~NetlinkSocket() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

util::Result<NetlinkSocket> NetlinkSocket::Open() {
  mnl_socket* socket = mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC);
  if (socket == nullptr) return std::unexpected(SystemError("socket", errno));
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    // errno is saved before mnl_socket_close, which may change it, so the error reported is the
    // bind failure and not the close's.
    const int errnum = errno;
    mnl_socket_close(socket);
    return std::unexpected(SystemError("bind", errnum));
  }
  return NetlinkSocket(socket);
}

util::Status NetlinkSocket::Dump(const DumpRequest& request, const SocketVisitor& visit) {
  // Never 0, which the parser takes for "any sequence".
  if (++seq_ == 0) ++seq_;
  const std::vector<std::uint8_t> message = BuildDumpRequest(request, seq_);
  if (mnl_socket_sendto(socket_, message.data(), message.size()) < 0) {
    return std::unexpected(SystemError("send", errno));
  }
  // The buffer starts empty and a moved-from one may be empty too; resizing on every dump covers
  // both and allocates only the first time.
  buffer_.resize(kReceiveBytes);
  for (;;) {
    const ssize_t got = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
    if (got < 0) {
      // A receive cut short by a signal is tried again rather than ending the dump.
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("receive", errno));
    }
    auto done = ParseDumpReply(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(got)), seq_,
                               visit);
    if (!done) return std::unexpected(std::move(done).error());
    // A true value means the parser met the end of the dump; false means more receives are needed.
    if (*done) return {};
    // An empty receive that did not end the dump means nothing more will come, so the loop stops
    // rather than receiving forever.
    if (got == 0) return util::Fail("socket diagnostics receive: the dump ended without its last message");
  }
}

}  // namespace conntally::sockdiag
