// NamespaceDiagSockets: one socket-diagnostics netlink socket per network namespace, kept
// from scrape to scrape beside the namespace cache, and the listening sockets read through
// each (one dump per address family, LISTEN sockets only, which the kernel finds without
// walking the connections).
//
// A netlink socket answers for the namespace it was opened in. The daemon's own namespace
// gets one on first use; another namespace's is opened once by a helper thread that joins
// the namespace with setns(2), which needs CAP_SYS_ADMIN, and then leaves; the socket stays.
// A namespace whose socket could not be opened is not tried again while it stays. An
// open socket keeps its namespace alive, so Keep closes those of namespaces that are gone.
//
// Safe from any thread: one lock guards the sockets and their dumps.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sockdiag/netlink_socket.h"
#include "sockets/listener_health.h"
#include "util/error.h"

namespace conntally::sockets {

// Adds the listening sockets of the socket's namespace, IPv4 then IPv6, to `tally`.
util::Status ReadListeners(sockdiag::NetlinkSocket& socket, ListenerTally& tally);

class NamespaceDiagSockets {
 public:
  // Adds the listeners of the daemon's own namespace (that of the calling thread when
  // the socket is first opened) to `tally`.
  util::Status ReadOwn(ListenerTally& tally);
  // Adds the listeners of namespace `inode`, joined through `ns_link`
  // ("<proc>/<pid>/ns/net" of one of its processes) when its socket is first opened.
  util::Status Read(std::uint64_t inode, const std::string& ns_link, ListenerTally& tally);
  // Closes the sockets, and forgets the failures, of the namespaces not in `alive`.
  void Keep(std::span<const std::uint64_t> alive);

 private:
  std::mutex mu_;
  std::optional<sockdiag::NetlinkSocket> own_;             // guarded by mu_
  std::map<std::uint64_t, sockdiag::NetlinkSocket> open_;  // by inode; guarded by mu_
  std::map<std::uint64_t, util::Error> failed_;            // by inode; guarded by mu_
};

// Why sockets cannot be opened in other network namespaces: one sentence naming the
// privilege, when the process lacks CAP_SYS_ADMIN; nothing when it holds it.
std::optional<std::string> NamespaceJoinLimit();

}  // namespace conntally::sockets
