/*
 * Opens sock_diag netlink sockets in other network namespaces and reads their listening sockets
 * into a tally. Sockets and failures are cached by namespace inode under `mu_` until `Keep` drops
 * them, and the daemon's own socket is opened lazily. `NamespaceJoinLimit` reports whether the
 * capability the setns step needs is missing.
 */
#include "sockets/netns_diag.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "sockets/conn_entry.h"

namespace conntally::sockets {
namespace {

// Bit number of CAP_SYS_ADMIN in the CapEff mask.
constexpr int kCapSysAdmin = 21;

// A socket opened inside the namespace of `ns_link` by a thread of its own, so that no
// other thread of the process changes namespace.
util::Result<sockdiag::NetlinkSocket> OpenIn(const std::string& ns_link) {
  // Every path of the helper emplaces a value before returning, so the dereference after join is
  // always valid.
  std::optional<util::Result<sockdiag::NetlinkSocket>> opened;
  std::thread helper([&] {
    const int fd = ::open(ns_link.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      opened.emplace(std::unexpected(util::Error::FromErrno("open", ns_link, errno)));
      return;
    }
    const int joined = ::setns(fd, CLONE_NEWNET);
    // Saved before close, which could overwrite errno.
    const int errnum = errno;
    ::close(fd);
    if (joined != 0) {
      opened.emplace(std::unexpected(util::Error::FromErrno("setns", ns_link, errnum)));
      return;
    }
    // A netlink socket belongs to the namespace it was created in, so it keeps working after the
    // helper thread ends.
    opened.emplace(sockdiag::NetlinkSocket::Open());
  });
  helper.join();
  return std::move(*opened);
}

}  // namespace

util::Status ReadListeners(sockdiag::NetlinkSocket& socket, ListenerTally& tally) {
  const auto add = [&](const sockdiag::SocketInfo& s) { tally.Add(s); };
  for (const std::uint8_t family : {AF_INET, AF_INET6}) {
    // Only the listen-state bit is set; one dump for IPv4, then one for IPv6, returning on the
    // first error.
    const sockdiag::DumpRequest request{.family = family, .states = 1U << kStateListen, .memory_info = true};
    if (auto st = socket.Dump(request, add); !st) return st;
  }
  return {};
}

util::Status NamespaceDiagSockets::ReadOwn(ListenerTally& tally) {
  std::lock_guard lock(mu_);
  if (!own_) {
    auto opened = sockdiag::NetlinkSocket::Open();
    if (!opened) return std::unexpected(std::move(opened).error());
    own_.emplace(std::move(*opened));
  }
  return ReadListeners(*own_, tally);
}

util::Status NamespaceDiagSockets::Read(std::uint64_t inode, const std::string& ns_link, ListenerTally& tally) {
  std::lock_guard lock(mu_);
  // A namespace that failed once is not retried; its stored error is returned until `Keep` drops
  // the inode.
  if (auto failed = failed_.find(inode); failed != failed_.end()) return std::unexpected(failed->second);
  auto it = open_.find(inode);
  if (it == open_.end()) {
    auto opened = OpenIn(ns_link);
    if (!opened) {
      failed_.emplace(inode, opened.error());
      return std::unexpected(std::move(opened).error());
    }
    it = open_.emplace(inode, std::move(*opened)).first;
  }
  return ReadListeners(it->second, tally);
}

void NamespaceDiagSockets::Keep(std::span<const std::uint64_t> alive) {
  const std::set<std::uint64_t> keep(alive.begin(), alive.end());
  std::lock_guard lock(mu_);
  // Dropping a failure here means a namespace that is still alive later gets a fresh open attempt.
  std::erase_if(open_, [&](const auto& entry) { return !keep.contains(entry.first); });
  std::erase_if(failed_, [&](const auto& entry) { return !keep.contains(entry.first); });
}

std::optional<std::string> NamespaceJoinLimit() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("CapEff:")) continue;
    // Skips the seven characters of "CapEff:"; strtoull skips the tab and parses hex. For example,
    // 0000000000080000 is bit 19 only, so the message is returned.
    const std::uint64_t effective = std::strtoull(line.c_str() + 7, nullptr, 16);
    if ((effective >> kCapSysAdmin & 1) != 0) return std::nullopt;
    break;
  }
  return "the listener families of other network namespaces need CAP_SYS_ADMIN (to open a socket inside each "
         "with setns); without it they are left out and counted as unreadable";
}

}  // namespace conntally::sockets
