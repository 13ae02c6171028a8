// Network namespaces: the namespaces of the processes a process file system shows, one
// process for each, and the container that process runs in as its cgroup path tells.
//
// A namespace is known by the inode number of its "<proc>/<pid>/ns/net" link ("net:[N]"),
// the number `lsns -t net` prints. Only namespaces with at least one visible process are
// found: a process in another PID namespace shows only its own processes, and the links of
// another user's processes need ptrace read access (root or CAP_SYS_PTRACE); processes
// whose link cannot be read are passed over. Each namespace is found once, through its
// lowest process ID, whose "<proc>/<pid>/net/" holds that namespace's socket tables.
//
// Without that access a walk still tells how many namespaces it could not name: the
// tables under "<proc>/<pid>/net/" stay readable to every user, and the kernel gives each
// namespace's "net/tcp" an inode number of its own, so the processes whose link cannot be
// read are told apart by that number (and a namespace already found is not counted twice).
//
// Functions without state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace conntally::sockets {

// What a cgroup path tells of a container: the runtime's container ID (64 hexadecimal
// digits, as the runtime prints it) and the Kubernetes pod UID ("8-4-4-4-12" with dashes);
// empty when the path holds none.
struct ContainerIds {
  std::string container_id;
  std::string pod_uid;
  friend bool operator==(const ContainerIds&, const ContainerIds&) = default;
};

// Reads a "<proc>/<pid>/cgroup" file ("<id>:<controllers>:<path>" lines). The container
// ID is the last path component that is 64 hexadecimal digits, alone or after the last
// "-" of the component, ".scope" left aside: the scopes and directories of containerd
// ("cri-containerd-<id>.scope", "/kubepods/…/<id>"), CRI-O ("crio-<id>.scope"), Docker
// ("docker-<id>.scope", "/docker/<id>") and podman ("libpod-<id>.scope"); the scopes of
// their monitors ("…conmon…") are not containers. The pod UID comes from a component
// "…pod<uid>" (".slice" left aside) of a path that holds "kubepods", its "_" turned back
// into "-". Lines are read in file order; the first that gives an ID gives both.
ContainerIds ContainerIdsFromCgroup(std::string_view cgroup_file);

// The inode number in a namespace link's text "net:[<decimal>]"; nothing for any other text.
std::optional<std::uint64_t> NamespaceInode(std::string_view link_text);

// The inode of "<proc_root>/<pid_dir>/ns/net", `pid_dir` a process ID or "self"; nothing
// when the link cannot be read.
std::optional<std::uint64_t> NetNamespaceOf(std::string_view proc_root, std::string_view pid_dir);

struct NetNamespace {
  std::uint64_t inode = 0;
  std::uint32_t pid = 0;  // the namespace's lowest visible process ID
  ContainerIds ids;       // from that process's cgroup file; empty when unreadable
};

// What one walk of the processes under a process file system found.
struct Discovery {
  std::vector<NetNamespace> namespaces;  // ascending by inode, each once
  // Processes whose namespace link could not be read (no ptrace read access); the
  // namespaces they are in that are not among `namespaces`; and those of them whose
  // tables could not be looked at either, so that their namespace is not known at all.
  std::size_t hidden_processes = 0;
  std::size_t hidden_namespaces = 0;
  std::size_t unknown_processes = 0;
};

Discovery DiscoverNetNamespaces(std::string_view proc_root);

// Every namespace of the processes under `proc_root`, ascending by inode, each once.
std::vector<NetNamespace> FindNetNamespaces(std::string_view proc_root);

// Why a walk of `proc_root` ("/proc" outside tests) cannot find every namespace of the
// host, each reason one sentence naming what to grant: processes whose links need ptrace
// access, a process file system mounted with hidepid, a PID namespace of the daemon's
// own. Empty when nothing stands in the way that the daemon can tell; processes hidden
// only in namespaces found through others are no loss and not reported.
std::vector<std::string> DiscoveryLimits(std::string_view proc_root);

}  // namespace conntally::sockets
