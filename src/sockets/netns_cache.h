// NetNamespaceCache: the network namespaces of the host and the process that labels each,
// kept from one scrape to the next so that a scrape that already knows them checks each
// with one readlink of its process's "<proc>/<pid>/ns/net", not one per process.
//
// The whole process list is read again (FindNetNamespaces) only when something changed:
// on the first use, when a known namespace's process is gone or has moved, and when the
// counts name a namespace the last full read did not find. A namespace the counts name
// but no visible process holds (another PID namespace's, a bind-mounted one) is asked for
// once, then left aside until it is gone from the counts and comes back. So a settled host
// costs one readlink per namespace per use.
//
// Not safe for concurrent use; one thread after another may use it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sockets/net_namespaces.h"

namespace conntally::sockets {

class NetNamespaceCache {
 public:
  explicit NetNamespaceCache(std::string proc_root = "/proc") : proc_root_(std::move(proc_root)) {}

  struct Refreshed {
    std::vector<NetNamespace> namespaces;  // every namespace with a visible process, by inode
    std::vector<NetNamespace> found;       // those the last full read had not found
    bool full_read = false;                // whether the process list was read
  };

  // The namespaces now. `in_counts`: the inodes of the namespaces a source counts
  // sockets of (any order, repeats allowed).
  Refreshed Refresh(std::span<const std::uint64_t> in_counts);

 private:
  std::string proc_root_;
  bool read_once_ = false;
  std::map<std::uint64_t, NetNamespace> known_;  // by inode
  std::set<std::uint64_t> unseen_;               // counted, but no process found
};

}  // namespace conntally::sockets
