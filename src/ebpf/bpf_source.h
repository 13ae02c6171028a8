// The eBPF count source: counts of the ESTABLISHED and LISTEN TCP sockets kept by a BPF
// program as the kernel changes socket states, so that reading them costs the same
// whatever the number of connections.
//
// Opening it loads the program, attaches it to the state-change tracepoint and then takes
// in the sockets that already exist through a BPF iterator over the process's network
// namespace; a socket both seen changing state and met by the walk counts once. From then
// on the counts follow every change. The counts are per network namespace, address
// family, local address, port and state. Visit serves those of the network namespace the
// process was in when it opened the source, as groups of the IPv4 table (AF_INET sockets)
// and of the IPv6 table (AF_INET6 sockets, IPv4-mapped included); one read of the counts
// serves both tables (VisitTables). Opened for every namespace, the program counts the
// sockets of all of them, VisitNamespaces serves them, and each other namespace's older
// sockets are taken in by SeedNamespace: a helper thread joins the namespace (setns(2),
// which needs CAP_SYS_ADMIN) and walks its sockets there.
//
// Bounds: the counts hold at most kMaxCountKeys groups (distinct namespace, family,
// address, port and state in use at once, host-wide when every namespace is counted: a
// listener is one group, the accepted connections on one address and port one more, and
// each outbound connection's client end one of its own); a count that falls to zero is
// removed. A read costs one lookup per group while there are at most a thousand or so
// (the program hands every new key to the reader through a ring buffer), else one sweep of
// the map's kMaxCountKeys buckets; never anything per socket. Each counted socket carries a small mark in its
// own storage, freed with the socket. A socket that cannot be counted is left out for its
// whole life and adds one to a reason of Missed(); the first read that finds a reason
// above zero logs it once at warn.
//
// Needs a kernel with BTF, the tracepoint inet_sock_set_state, the TCP iterator and
// per-program statistics (5.12 or later), and CAP_BPF and CAP_PERFMON (or root). Built without BPF support (no clang, libbpf or bpftool at build time), Open
// always fails and says so. Safe from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sockets/count_source.h"
#include "util/error.h"

namespace conntally::ebpf {

inline constexpr std::uint32_t kMaxCountKeys = 262144;

// State changes the counts could not follow since the source was opened, by reason.
struct MissedEvents {
  std::uint64_t map_full = 0;   // the counts held kMaxCountKeys groups
  std::uint64_t no_memory = 0;  // no kernel memory for a group or a socket's mark
  // The program met itself: the kernel kept it from running nested on a CPU and its
  // second copy could not stand in, or a lock was held by the run it interrupted.
  std::uint64_t recursion = 0;
};

class BpfSource : public sockets::CountSource {
 public:
  virtual MissedEvents Missed() const = 0;

  // Connections accepted (passive opens reaching ESTABLISHED) since the source was
  // opened, per namespace inode, IP version of the socket's table (4 or 6) and local port.
  using AcceptedVisitor =
      std::function<void(std::uint64_t netns, std::uint8_t version, std::uint16_t port, std::uint64_t count)>;
  virtual util::Status VisitAccepted(const AcceptedVisitor& visit) = 0;
};

// The source opened by the process (OpenProcessSource), or null; safe from any thread.
BpfSource* ProcessSource();

// Whether this build can load the program at all.
bool Built();

// Loads, attaches and seeds. The error names the cause ("... needs CAP_BPF and
// CAP_PERFMON ...", "... has no BTF ...") and leaves nothing attached.
// `every_namespace`: count the sockets of every network namespace, not only the
// process's own.
util::Result<std::shared_ptr<BpfSource>> Open(bool every_namespace = false);

// Open, kept for the process's life and published through ProcessSource.
util::Result<BpfSource*> OpenProcessSource(bool every_namespace);

}  // namespace conntally::ebpf
