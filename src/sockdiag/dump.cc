/*
 * Builds SOCK_DIAG_BY_FAMILY dump requests and walks reply buffers, using libmnl to lay out and
 * step through netlink messages. BuildDumpRequest writes a netlink header followed by an
 * inet_diag_req_v2. ParseDumpReply steps through the messages in a buffer, skips those of other
 * sequences, stops at a "done" message, fails on a nonzero error, and passes each socket message
 * to ReadSocket. ReadSocket copies the fixed inet_diag_msg fields into a SocketInfo, takes the
 * drop count from the memory attribute, and calls the visitor once for each socket, in the order
 * the messages appear.
 */
#include "sockdiag/dump.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstring>

#include <fmt/format.h>

namespace conntally::sockdiag {
namespace {

util::Status Malformed(std::string_view what) { return util::Fail(fmt::format("socket diagnostics reply: {}", what)); }

util::Status ReadSocket(const nlmsghdr* nlh, const SocketVisitor& visit) {
  // The fixed structure must fit in the payload before any of its fields are read.
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg)) return Malformed("socket message too short");
  const auto* msg = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(nlh));
  SocketInfo info;
  info.family = msg->idiag_family;
  info.state = msg->idiag_state;
  // Only the first 4 bytes of each address are copied for AF_INET; the rest of the 16-byte arrays
  // stays zero.
  const std::size_t address_size = msg->idiag_family == AF_INET ? 4 : 16;
  std::memcpy(info.local_address.data(), msg->id.idiag_src, address_size);
  std::memcpy(info.remote_address.data(), msg->id.idiag_dst, address_size);
  info.local_port = ntohs(msg->id.idiag_sport);
  info.remote_port = ntohs(msg->id.idiag_dport);
  info.receive_queue = msg->idiag_rqueue;
  info.send_queue = msg->idiag_wqueue;
  info.uid = msg->idiag_uid;
  info.inode = msg->idiag_inode;
  // Attributes follow the message, each aligned; one that overruns the message ends them.
  const auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(inet_diag_msg)));
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  // The byte count passed to mnl_attr_ok is recomputed on each pass as the distance from the
  // current attribute to the tail.
  for (; mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
    if (mnl_attr_get_type(attr) != INET_DIAG_SKMEMINFO) continue;
    // The payload must reach the drops figure, which is indexed by SK_MEMINFO_DROPS; a shorter
    // payload fails the whole reply rather than leaving drops unset. If this attribute is absent,
    // drops stays empty.
    if (mnl_attr_get_payload_len(attr) < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t)) {
      return Malformed("memory figures too short");
    }
    std::uint32_t figures[SK_MEMINFO_DROPS + 1];
    std::memcpy(figures, mnl_attr_get_payload(attr), sizeof figures);
    info.drops = figures[SK_MEMINFO_DROPS];
  }
  visit(info);
  return {};
}

}  // namespace

std::vector<std::uint8_t> BuildDumpRequest(const DumpRequest& request, std::uint32_t seq) {
  // The vector starts zeroed, so every request field not set below, including the socket id, is
  // zero.
  std::vector<std::uint8_t> buffer(MNL_ALIGN(sizeof(nlmsghdr)) + MNL_ALIGN(sizeof(inet_diag_req_v2)));
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.data());
  nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = seq;
  auto* req = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
  req->sdiag_family = request.family;
  req->sdiag_protocol = IPPROTO_TCP;
  req->idiag_states = request.states;
  // Extensions are numbered from 1, so extension n is bit n - 1 of idiag_ext; the test expects 1U
  // << 6 for the memory figures.
  if (request.memory_info) req->idiag_ext |= 1U << (INET_DIAG_SKMEMINFO - 1);
  // By this point nlmsg_len covers the header plus the request, 72 bytes in the test, and the
  // buffer is trimmed to that length.
  buffer.resize(nlh->nlmsg_len);
  return buffer;
}

util::Result<bool> ParseDumpReply(std::span<const std::uint8_t> buffer, std::uint32_t seq,
                                  const SocketVisitor& visit) {
  // mnl_nlmsg_next decreases len by each message it steps over, so after the loop len holds the
  // bytes that did not form a whole message.
  int len = static_cast<int>(buffer.size());
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(buffer.data());
  while (mnl_nlmsg_ok(nlh, len)) {
    if (seq != 0 && nlh->nlmsg_seq != seq) {
      nlh = mnl_nlmsg_next(nlh, &len);
      continue;
    }
    switch (nlh->nlmsg_type) {
      case NLMSG_DONE:
        // Ends the walk at "done", so any bytes after that message are never examined.
        return true;
      case NLMSG_ERROR: {
        if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) {
          return std::unexpected(Malformed("error message too short").error());
        }
        const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
        // An error of 0 acknowledges the request; a dump never asks for one.
        if (err->error == 0) break;
        return util::Fail(fmt::format("socket diagnostics dump: {}", std::strerror(-err->error)));
      }
      case SOCK_DIAG_BY_FAMILY:
        if (auto st = ReadSocket(nlh, visit); !st) return std::unexpected(std::move(st).error());
        break;
      default:  // NLMSG_NOOP and anything the dump does not send
        break;
    }
    nlh = mnl_nlmsg_next(nlh, &len);
  }
  // Leftover bytes, such as a message cut off partway, make the call fail; sockets visited before
  // that point stay visited.
  if (len != 0) return std::unexpected(Malformed("truncated message").error());
  return false;
}

}  // namespace conntally::sockdiag
