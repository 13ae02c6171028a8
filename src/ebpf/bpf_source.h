// The eBPF count source: counts of the ESTABLISHED and LISTEN TCP sockets kept by a BPF
// program as the kernel changes socket states, so that reading them costs the same
// whatever the number of connections.
//
// Opening it loads the program, attaches it to the state-change tracepoint and then takes
// in the sockets that already exist through a BPF iterator over the process's network
// namespace; a socket both seen changing state and met by the walk counts once. From then
// on the counts follow every change. The counts are per network namespace, address
// family, local address, port and state; this source serves those of the network
// namespace the process was in when it opened the source, as groups of the IPv4 table
// (AF_INET sockets) and of the IPv6 table (AF_INET6 sockets, IPv4-mapped included).
//
// Bounds: the counts hold at most kMaxCountKeys groups (distinct namespace, family,
// address, port and state in use at once); a count that falls to zero is removed. Each
// counted socket carries a small mark in its own storage, freed with the socket. A socket
// that cannot be counted (the counts are full, no kernel memory for its mark) is left out
// for its whole life and adds one to Missed(); the first scrape that finds Missed() above
// zero logs it once at warn.
//
// Needs a kernel with BTF, the tracepoint and the TCP iterator, and CAP_BPF and
// CAP_PERFMON (or root). Built without BPF support (no clang, libbpf or bpftool at build
// time), Open always fails and says so. Safe from any number of threads.
#pragma once

#include <cstdint>
#include <memory>

#include "sockets/count_source.h"
#include "util/error.h"

namespace conntally::ebpf {

inline constexpr std::uint32_t kMaxCountKeys = 262144;

class BpfSource : public sockets::CountSource {
 public:
  // Sockets that could not be counted since the source was opened.
  virtual std::uint64_t Missed() const = 0;
};

// Whether this build can load the program at all.
bool Built();

// Loads, attaches and seeds. The error names the cause ("... needs CAP_BPF and
// CAP_PERFMON ...", "... has no BTF ...") and leaves nothing attached.
util::Result<std::shared_ptr<BpfSource>> Open();

}  // namespace conntally::ebpf
