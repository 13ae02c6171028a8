/*
 * Decides whether the whole process list must be read again, using one readlink per known
 * namespace and the inodes the counts name, then returns every namespace known from the last full
 * read along with its tallies. When a read happens, only namespaces served now but not served
 * before go into `found`.
 */
#include "sockets/netns_cache.h"

namespace conntally::sockets {

NetNamespaceCache::Refreshed NetNamespaceCache::Refresh(std::span<const std::uint64_t> in_counts,
                                                        const NamespacePolicy& policy) {
  Refreshed out;
  // Once a change is seen, the checks below stop early; a full read follows anyway.
  bool changed = !read_once_ || policy != policy_;
  for (auto it = known_.begin(); it != known_.end() && !changed; ++it) {
    // A process that exited or moved no longer links to the inode it was found under.
    changed = NetNamespaceOf(proc_root_, std::to_string(it->second.pid)) != it->first;
  }
  const std::set<std::uint64_t> counted(in_counts.begin(), in_counts.end());
  for (std::uint64_t inode : counted) {
    if (changed) break;
    // Inodes set aside last time cause no read, so one no process holds is asked for only once.
    changed = !known_.contains(inode) && !unseen_.contains(inode);
  }
  if (changed) {
    out.full_read = true;
    read_once_ = true;
    policy_ = policy;
    Discovery discovery = DiscoverNetNamespaces(proc_root_, policy);
    std::map<std::uint64_t, NetNamespace> now;
    for (NetNamespace& ns : discovery.namespaces) {
      const auto before = known_.find(ns.inode);
      const bool served_before = before != known_.end() && before->second.left_out == LeftOut::kNone;
      if (ns.left_out == LeftOut::kNone && !served_before) out.found.push_back(ns);
      now.emplace(ns.inode, std::move(ns));
    }
    // The map is replaced whole, so a namespace with no process left disappears.
    known_ = std::move(now);
    hidden_namespaces_ = discovery.hidden_namespaces;
    user_owned_ = discovery.user_owned;
    over_limit_ = discovery.over_limit;
  }
  // Only what the counts still name stays aside; one that comes back is asked for again.
  std::set<std::uint64_t> unseen;
  // Rebuilt from the counts on every call: an inode that leaves the counts and returns triggers
  // another read.
  for (std::uint64_t inode : counted) {
    if (!known_.contains(inode)) unseen.insert(inode);
  }
  unseen_ = std::move(unseen);
  out.namespaces.reserve(known_.size());
  for (const auto& [inode, ns] : known_) out.namespaces.push_back(ns);
  out.hidden_namespaces = hidden_namespaces_;
  out.user_owned = user_owned_;
  out.over_limit = over_limit_;
  return out;
}

}  // namespace conntally::sockets
