// NetNamespaceCache: the network namespaces of the host and the process that labels each,
// kept from one scrape to the next so that a scrape that already knows them checks each
// with one readlink of its process's "<proc>/<pid>/ns/net", not one per process.
//
// The whole process list is read again (DiscoverNetNamespaces) only when something
// changed: on the first use, when the policy changed, when a known namespace's process is
// gone or has moved, and when the counts name a namespace the last full read did not
// find. A namespace the counts name but no visible process holds (another PID namespace's,
// a bind-mounted one) is asked for once, then left aside until it is gone from the counts
// and comes back. So a settled host costs one readlink per namespace per use. Namespaces
// the policy leaves out are known all the same (marked), so that their counts cause no
// read of the list.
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
    // Every namespace with a visible process, by inode, those left out marked.
    std::vector<NetNamespace> namespaces;
    // Those served now that the last refresh did not serve (first found, or no longer
    // left out).
    std::vector<NetNamespace> found;
    bool full_read = false;  // whether the process list was read
    // Of the last full read: namespaces of processes whose link was refused, and those left
    // out, by why (see Discovery).
    std::size_t hidden_namespaces = 0;
    std::size_t user_owned = 0;
    std::size_t over_limit = 0;
  };

  // The namespaces now. `in_counts`: the inodes of the namespaces a source counts
  // sockets of (any order, repeats allowed).
  Refreshed Refresh(std::span<const std::uint64_t> in_counts, const NamespacePolicy& policy = {});

 private:
  std::string proc_root_;
  bool read_once_ = false;
  NamespacePolicy policy_;
  std::map<std::uint64_t, NetNamespace> known_;  // by inode
  std::set<std::uint64_t> unseen_;               // counted, but no process found
  std::size_t hidden_namespaces_ = 0;
  std::size_t user_owned_ = 0;
  std::size_t over_limit_ = 0;
};

}  // namespace conntally::sockets
