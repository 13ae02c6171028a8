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
// Which namespaces a walk serves, and how many, is decided here (NamespacePolicy): those
// that a user namespace below the daemon's own owns (rootless containers, `unshare -r`:
// any user may make them) only when asked for, and at most so many, the daemon's own
// always among them. What is left out stays among the namespaces found, marked with why,
// so that callers count it. The labels of a namespace come only from a cgroup path that a
// container runtime made (see TrustedContainerIds).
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
// into "-". Lines are read in file order; the first that gives an ID gives both. A path
// with a component "user.slice" or "user@<anything>.service" gives nothing: there every
// user makes cgroups of any name (systemd's user managers, `systemd-run --user --scope`).
ContainerIds ContainerIdsFromCgroup(std::string_view cgroup_file);

// ContainerIdsFromCgroup's IDs, kept only where the cgroup directories they come from are
// a privileged program's: each directory that holds a component an ID comes from must be
// owned by root, as seen through the cgroup hierarchy of that line (cgroup2 for "0::",
// else the cgroup mount whose options name the line's controllers) mounted with its root
// at "/" in "<proc_root>/self/mountinfo", else in "<proc_root>/1/mountinfo" (looked at
// through "<proc_root>/1/root"). A user can make cgroups only in a subtree delegated to
// them, whose directories are theirs. Where the hierarchy is mounted in neither, or its
// root there cannot be looked at, or the path climbs out of the daemon's cgroup namespace
// (".."), the directories cannot be looked at and the path's own rule decides. Nothing
// when the owner is anyone but root, or the directory is gone or closed to the daemon.
ContainerIds TrustedContainerIds(std::string_view proc_root, std::string_view cgroup_file);

// The inode number in a namespace link's text "net:[<decimal>]"; nothing for any other text.
std::optional<std::uint64_t> NamespaceInode(std::string_view link_text);

// The inode of "<proc_root>/<pid_dir>/ns/net", `pid_dir` a process ID or "self"; nothing
// when the link cannot be read.
std::optional<std::uint64_t> NetNamespaceOf(std::string_view proc_root, std::string_view pid_dir);

// Which of the namespaces found a walk serves.
struct NamespacePolicy {
  // Also those owned by a user namespace below the daemon's (for a daemon on the host:
  // by any user namespace but the first).
  bool user_owned = false;
  // At most this many, the daemon's own among them, the others by ascending inode; 0: all.
  std::size_t max_namespaces = 0;
  friend bool operator==(const NamespacePolicy&, const NamespacePolicy&) = default;
};

// Why a namespace found is not served.
enum class LeftOut : std::uint8_t {
  kNone,
  kUserOwned,  // owned by a user namespace below the daemon's, not asked for
  kLimit,      // beyond NamespacePolicy::max_namespaces
};

struct NetNamespace {
  std::uint64_t inode = 0;
  std::uint32_t pid = 0;  // the namespace's lowest visible process ID
  // From that process's cgroup file (TrustedContainerIds); empty when unreadable,
  // untrusted, or the namespace is left out.
  ContainerIds ids;
  LeftOut left_out = LeftOut::kNone;
};

// What one walk of the processes under a process file system found.
struct Discovery {
  std::vector<NetNamespace> namespaces;  // ascending by inode, each once; the left out marked
  // Processes whose namespace link could not be read (no ptrace read access); the
  // namespaces they are in that are not among `namespaces`; and those of them whose
  // tables could not be looked at either, so that their namespace is not known at all.
  std::size_t hidden_processes = 0;
  std::size_t hidden_namespaces = 0;
  std::size_t unknown_processes = 0;
  // Of `namespaces`, those left out, by why.
  std::size_t user_owned = 0;
  std::size_t over_limit = 0;
};

// The namespaces of the processes under `proc_root`, each marked as `policy` decides. The
// daemon's own is "<proc_root>/self/ns/net"; whether another is owned below the daemon's
// user namespace ("<proc_root>/self/ns/user") is asked of the kernel (NS_GET_USERNS) per
// namespace, not per process, and the cgroup file of a namespace left out is not read.
Discovery DiscoverNetNamespaces(std::string_view proc_root, const NamespacePolicy& policy = {});

// Every namespace of the processes under `proc_root`, ascending by inode, each once,
// marked as the default policy decides (DiscoverNetNamespaces).
std::vector<NetNamespace> FindNetNamespaces(std::string_view proc_root);

// Why a walk of `proc_root` ("/proc" outside tests) cannot find every namespace of the
// host, each reason one sentence naming what to grant: processes whose links need ptrace
// access, a process file system mounted with hidepid, a PID namespace of the daemon's
// own. Empty when nothing stands in the way that the daemon can tell; processes hidden
// only in namespaces found through others are no loss and not reported.
std::vector<std::string> DiscoveryLimits(std::string_view proc_root);

}  // namespace conntally::sockets
