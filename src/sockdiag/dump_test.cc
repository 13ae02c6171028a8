/*
 * Tests the reply parser against kernel replies captured as hex and against error messages built
 * here, and checks the byte layout of built requests. Bytes turns hex into a buffer, Parse
 * collects the visited sockets and stores the result through a pointer, and V4 builds an expected
 * loopback socket. Failure cases shorten or rewrite parts of a captured reply to reach each error
 * path, and also check how many sockets were visited before the failure.
 */
#include "sockdiag/dump.h"

#include <arpa/inet.h>
#include <linux/netlink.h>

#include <cstring>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace conntally::sockdiag {
namespace {

// Replies captured from a kernel (sequence 7) in a namespace holding: 127.0.0.1:8081, a
// listener with TCP_DEFER_ACCEPT (backlog 8) and two clients that never sent, so two
// handshakes wait in SYN_RECV; 127.0.0.1:8080, backlog 2, never accepting, three
// connections queued and six clients in all; and [::]:9090, backlog 5. The request asked
// for LISTEN and SYN_RECV with memory figures.
constexpr std::string_view kTcp4Sockets =
    "a400000014000200070000008f330000020a00001f9100007f0000010000000000000000000000000000000000000000"
    "000000000000000000000000010000000000000000000000000000000800000000000000e6ac00000500080000000000"
    "08000f00000000000c001500010000000000000006001600520000002800070000000000000002000000000000400000"
    "0000000000000000000000000000000002000000a400000014000200070000008f330000020a00001f9000007f000001"
    "000000000000000000000000000000000000000000000000000000000000000002000000000000000000000003000000"
    "0200000000000000dfac0000050008000000000008000f00000000000c00150001000000000000000600160052000000"
    "280007000000000000000200000000000040000000000000000000000000000000000000090000006000000014000200"
    "070000008f330000020301001f91eab27f0000010000000000000000000000007f000001000000000000000000000000"
    "000000000110000000000000500300000000000000000000000000000000000008000f00000000006000000014000200"
    "070000008f330000020301001f91eaa47f0000010000000000000000000000007f000001000000000000000000000000"
    "000000000210000000000000500300000000000000000000000000000000000008000f0000000000";
constexpr std::string_view kTcp4Done =
    "1400000003000200070000008f33000000000000";
constexpr std::string_view kTcp6Sockets =
    "ac0000001400020007000000903300000a0a000023820000000000000000000000000000000000000000000000000000"
    "000000000000000000000000030000000000000000000000000000000500000000000000e9ac00000500080000000000"
    "05000b000000000008000f00000000000c00150001000000000000000600160012000000280007000000000000000200"
    "00000000004000000000000000000000000000000000000000000000";

// Takes two hex digits per byte; a trailing odd digit is ignored.
std::vector<std::uint8_t> Bytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Returns the sockets visited even when the parse fails, so a test can check partial visits and
// the outcome together.
std::vector<SocketInfo> Parse(const std::vector<std::uint8_t>& buffer, std::uint32_t seq, util::Result<bool>* result) {
  std::vector<SocketInfo> got;
  *result = ParseDumpReply(buffer, seq, [&](const SocketInfo& s) { got.push_back(s); });
  return got;
}

// The local address is always loopback; the remote address is loopback only when a remote port is
// given, and is left all zero for a listener.
SocketInfo V4(std::uint8_t state, std::uint16_t port, std::uint16_t remote_port, std::uint32_t rq, std::uint32_t wq,
              std::uint32_t inode, std::optional<std::uint32_t> drops) {
  SocketInfo s{.family = AF_INET, .state = state, .local_address = {127, 0, 0, 1}, .local_port = port,
               .remote_address = {}, .remote_port = remote_port, .receive_queue = rq, .send_queue = wq, .uid = 0,
               .inode = inode, .drops = drops};
  if (remote_port != 0) s.remote_address = {127, 0, 0, 1};
  return s;
}

TEST(ParseDumpReply, CapturedListenersAndHalfOpenHandshakes) {
  util::Result<bool> done;
  const std::vector<SocketInfo> got = Parse(Bytes(kTcp4Sockets), 7, &done);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  // The sockets buffer holds no "done" message, so the dump is not yet finished and the result is
  // false.
  EXPECT_FALSE(*done);
  const std::vector<SocketInfo> want = {
      V4(10, 8081, 0, 0, 8, 44262, 2),
      V4(10, 8080, 0, 3, 2, 44255, 9),
      // Handshakes carry no memory figures and no inode.
      V4(3, 8081, 60082, 0, 0, 0, std::nullopt),
      V4(3, 8081, 60068, 0, 0, 0, std::nullopt),
  };
  EXPECT_EQ(got, want);

  const std::vector<SocketInfo> v6 = Parse(Bytes(kTcp6Sockets), 7, &done);
  ASSERT_TRUE(done.has_value() && !*done);
  ASSERT_EQ(v6.size(), 1u);
  // A wildcard IPv6 listener has an all-zero local address; its drops is present and equal to
  // zero, unlike the handshake entries, where it is absent.
  EXPECT_EQ(v6[0], (SocketInfo{.family = AF_INET6, .state = 10, .local_address = {}, .local_port = 9090,
                               .remote_address = {}, .remote_port = 0, .receive_queue = 0, .send_queue = 5,
                               .uid = 0, .inode = 44265, .drops = 0}));

  // A buffer holding only the "done" message visits nothing and ends the dump.
  EXPECT_TRUE(Parse(Bytes(kTcp4Done), 7, &done).empty());
  EXPECT_TRUE(done.has_value() && *done);
}

TEST(ParseDumpReply, SocketsAndTheEndInOneBufferAndStaleMessagesPassedOver) {
  std::vector<std::uint8_t> buffer = Bytes(kTcp4Sockets);
  const std::vector<std::uint8_t> done_message = Bytes(kTcp4Done);
  buffer.insert(buffer.end(), done_message.begin(), done_message.end());
  util::Result<bool> done;
  // Within one buffer, all four sockets are visited before the appended "done" message ends the
  // walk.
  EXPECT_EQ(Parse(buffer, 7, &done).size(), 4u);
  EXPECT_TRUE(done.has_value() && *done);
  // Messages of sequence 7 are left over from an earlier dump when 8 is asked for: none
  // is visited, and the end of that dump does not end this one.
  EXPECT_TRUE(Parse(buffer, 8, &done).empty());
  EXPECT_TRUE(done.has_value() && !*done);
  // Sequence 0 takes any.
  EXPECT_EQ(Parse(buffer, 0, &done).size(), 4u);
}

// Builds a single NLMSG_ERROR message carrying the negated errno, as the kernel reports it, with
// every other byte zero.
std::vector<std::uint8_t> ErrorMessage(int errnum, std::uint32_t seq) {
  std::vector<std::uint8_t> buffer(NLMSG_LENGTH(sizeof(nlmsgerr)));
  auto* nlh = reinterpret_cast<nlmsghdr*>(buffer.data());
  nlh->nlmsg_len = static_cast<std::uint32_t>(buffer.size());
  nlh->nlmsg_type = NLMSG_ERROR;
  nlh->nlmsg_seq = seq;
  auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(nlh));
  err->error = -errnum;
  return buffer;
}

TEST(ParseDumpReply, Failures) {
  const std::vector<std::uint8_t> sockets = Bytes(kTcp4Sockets);
  // The first message cut to its header and 32 of its 72 bytes, its length saying so.
  std::vector<std::uint8_t> short_message(sockets.begin(), sockets.begin() + 0x30);
  short_message[0] = 0x30;
  // Keeps the first 0xa4 bytes of the captured reply, the span in which the memory attribute is
  // located and modified below.
  std::vector<std::uint8_t> short_figures = std::vector<std::uint8_t>(sockets.begin(), sockets.begin() + 0xa4);
  // The first message's memory figures (type 7) shrink from 36 bytes to 32, the rest
  // of the attribute becoming padding.
  const std::size_t figures = 0xa4 - 40;
  ASSERT_EQ(short_figures[figures + 2], 7);
  // Only the attribute's length is lowered; the message length still covers the old bytes, so the
  // parser reaches this attribute and finds its payload too short to reach the drops figure.
  short_figures[figures] = 36 - 4;
  // In the "cut in a message" case, the first message fits within the 200 bytes and is visited;
  // the second is cut off, which leaves bytes over and fails as truncated.
  static const struct {
    const char* name;
    std::vector<std::uint8_t> buffer;
    std::size_t visited;
    std::string error;
  } cases[] = {
      {"kernel error", ErrorMessage(EPERM, 7), 0, "socket diagnostics dump: Operation not permitted"},
      {"cut in a message", std::vector<std::uint8_t>(sockets.begin(), sockets.begin() + 200), 1,
       "socket diagnostics reply: truncated message"},
      {"message shorter than a socket", short_message, 0, "socket diagnostics reply: socket message too short"},
      {"memory figures without the drops", short_figures, 0, "socket diagnostics reply: memory figures too short"},
  };
  for (const auto& c : cases) {
    util::Result<bool> done;
    EXPECT_EQ(Parse(c.buffer, 7, &done).size(), c.visited) << c.name;
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error().Text(), c.error) << c.name;
  }
  // An acknowledgement (error 0) is no failure.
  util::Result<bool> done;
  // An error value of 0 is skipped as an acknowledgement; with no "done" message, the result is a
  // successful false.
  Parse(ErrorMessage(0, 7), 7, &done);
  EXPECT_TRUE(done.has_value() && !*done);
}

// The request is a 16-byte header followed by a 56-byte inet_diag_req_v2: family at byte 16,
// protocol at 17, the extension bits at 18, and the states mask from byte 20.
TEST(BuildDumpRequest, HeaderAndRequestBytes) {
  static const struct {
    DumpRequest request;
    std::uint32_t seq;
    std::uint8_t ext;
  } cases[] = {
      {{.family = AF_INET, .states = 1U << 10, .memory_info = true}, 1, 1U << 6},
      {{.family = AF_INET6, .states = (1U << 10) | (1U << 3), .memory_info = false}, 0xfffffffe, 0},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes = BuildDumpRequest(c.request, c.seq);
    ASSERT_EQ(bytes.size(), 16u + 56u);
    nlmsghdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    EXPECT_EQ(header.nlmsg_len, 72u);
    EXPECT_EQ(header.nlmsg_type, 20);  // SOCK_DIAG_BY_FAMILY
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(header.nlmsg_seq, c.seq);
    EXPECT_EQ(bytes[16], c.request.family);
    EXPECT_EQ(bytes[17], IPPROTO_TCP);
    EXPECT_EQ(bytes[18], c.ext);
    std::uint32_t states;
    std::memcpy(&states, bytes.data() + 20, sizeof states);
    EXPECT_EQ(states, c.request.states);
    // No socket named: every byte after the states is zero.
    for (std::size_t i = 24; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << i;
  }
}

}  // namespace
}  // namespace conntally::sockdiag
