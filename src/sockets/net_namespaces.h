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
// Functions without state; safe from any thread.
#pragma once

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

// Every namespace of the processes under `proc_root`, ascending by inode, each once.
std::vector<NetNamespace> FindNetNamespaces(std::string_view proc_root);

}  // namespace conntally::sockets
