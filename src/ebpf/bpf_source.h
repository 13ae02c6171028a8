// The eBPF count source: counts of the ESTABLISHED and LISTEN TCP sockets kept by a BPF
// program as the kernel changes socket states, so that reading them costs the same
// whatever the number of connections.
//
// Opening it loads the program, attaches it to the state-change tracepoint and then takes
// in the sockets that already exist through a BPF iterator over the process's network
// namespace (the first walk). From then on the counts follow every change. The counts are
// per network namespace, address family, local address, port and state. Visit serves
// those of the network namespace the process was in when it opened the source, as groups
// of the IPv4 table (AF_INET sockets) and of the IPv6 table (AF_INET6 sockets, IPv4-mapped
// included); one read of the counts serves both tables (VisitTables). Opened for every
// namespace, the program counts the sockets of all of them, VisitNamespaces serves them,
// and each other namespace is walked through SeedNamespace: a helper thread joins the
// namespace (setns(2), which needs CAP_SYS_ADMIN) and walks its sockets there.
//
// Repair: the kernel may skip the program (a state change in a softirq that interrupted
// it on the same CPU; it counts those in the program's recursion_misses) and an addition
// may fail. A walk of a namespace's sockets recounts it and sets its counts to what it
// found. Walks run within a second of any loss (and before a read that finds one), and
// otherwise every 10 s or two hundred times the CPU time the last walks took; Repaired()
// counts what the walks after a namespace's first changed, Missed() the losses by reason
// (each logged once at warn). Complete() is false while the last walk could not count
// everything.
//
// Bounds: the counts hold at most `max_groups` groups (distinct namespace, family,
// address, port and state in use at once, host-wide when every namespace is counted: a
// listener is one group, the accepted connections on one address and port one more, and
// each outbound connection's client end one of its own); any namespace but the own holds
// at most a quarter of them, all others together seven eighths. Groups are kept in memory
// allocated at start (about 120 bytes each); a count at zero is removed by the next walk.
// A read costs one lookup per group while there are at most a thousand or so (the program
// hands every new key to the reader through a ring buffer), else one sweep of the map;
// never anything per socket. Each socket a walk has seen carries a small mark in its own
// storage, freed with the socket.
//
// Needs a kernel with BTF, the tracepoint inet_sock_set_state, the TCP iterator taking
// each socket's lock and per-program statistics (5.15 or later), and CAP_BPF and
// CAP_PERFMON (or root). Built without BPF support (no clang, libbpf or bpftool at build
// time), Open always fails and says so. Safe from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sockets/count_source.h"
#include "util/error.h"

namespace conntally::ebpf {

inline constexpr std::uint32_t kMaxCountKeys = 262144;

// State changes the counts could not follow since the source was opened, by reason. Each
// is made good by the next walk of the namespace concerned.
struct MissedEvents {
  std::uint64_t map_full = 0;   // the counts, or the namespace's share, held all they may
  std::uint64_t no_memory = 0;  // no kernel memory for a socket's mark
  // The kernel skipped the program: it was running on that CPU already (every
  // namespace's changes; the kernel does not say whose).
  std::uint64_t recursion = 0;
  std::uint64_t busy = 0;  // the counts were held by a run the program interrupted
  std::uint64_t waiting_listeners_full = 0;  // too many listeners waiting for a port
};

// What the walks after a namespace's first did.
struct Repairs {
  std::uint64_t walks = 0;
  std::uint64_t removed = 0;  // sockets taken out of the counts: they had gone
  std::uint64_t added = 0;    // sockets put into the counts: they were missing
};

class BpfSource : public sockets::CountSource {
 public:
  virtual MissedEvents Missed() const = 0;
  virtual Repairs Repaired() const = 0;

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
// `max_groups`: the size of the counts.
util::Result<std::shared_ptr<BpfSource>> Open(bool every_namespace = false, std::uint32_t max_groups = kMaxCountKeys);

// Open, kept for the process's life and published through ProcessSource.
util::Result<BpfSource*> OpenProcessSource(bool every_namespace, std::uint32_t max_groups = kMaxCountKeys);

}  // namespace conntally::ebpf
