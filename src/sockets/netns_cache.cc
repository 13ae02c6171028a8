#include "sockets/netns_cache.h"

namespace conntally::sockets {

NetNamespaceCache::Refreshed NetNamespaceCache::Refresh(std::span<const std::uint64_t> in_counts) {
  Refreshed out;
  bool changed = !read_once_;
  for (auto it = known_.begin(); it != known_.end() && !changed; ++it) {
    changed = NetNamespaceOf(proc_root_, std::to_string(it->second.pid)) != it->first;
  }
  const std::set<std::uint64_t> counted(in_counts.begin(), in_counts.end());
  for (std::uint64_t inode : counted) {
    if (changed) break;
    changed = !known_.contains(inode) && !unseen_.contains(inode);
  }
  if (changed) {
    out.full_read = true;
    read_once_ = true;
    std::map<std::uint64_t, NetNamespace> now;
    for (NetNamespace& ns : FindNetNamespaces(proc_root_)) {
      if (!known_.contains(ns.inode)) out.found.push_back(ns);
      now.emplace(ns.inode, std::move(ns));
    }
    known_ = std::move(now);
  }
  // Only what the counts still name stays aside; one that comes back is asked for again.
  std::set<std::uint64_t> unseen;
  for (std::uint64_t inode : counted) {
    if (!known_.contains(inode)) unseen.insert(inode);
  }
  unseen_ = std::move(unseen);
  out.namespaces.reserve(known_.size());
  for (const auto& [inode, ns] : known_) out.namespaces.push_back(ns);
  return out;
}

}  // namespace conntally::sockets
