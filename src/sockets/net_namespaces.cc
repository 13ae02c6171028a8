#include "sockets/net_namespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

namespace conntally::sockets {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool AllHex(std::string_view text) { return std::all_of(text.begin(), text.end(), IsHex); }

std::string_view StripSuffix(std::string_view text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

// The container ID a path component names, or empty.
std::string_view ComponentContainerId(std::string_view component) {
  component = StripSuffix(component, ".scope");
  if (component.find("conmon") != std::string_view::npos) return {};
  const std::size_t dash = component.rfind('-');
  const std::string_view id = dash == std::string_view::npos ? component : component.substr(dash + 1);
  return id.size() == 64 && AllHex(id) ? id : std::string_view();
}

// The pod UID (dashes) a path component names, or empty.
std::string ComponentPodUid(std::string_view component) {
  component = StripSuffix(component, ".slice");
  const std::size_t at = component.rfind("pod");
  if (at == std::string_view::npos) return {};
  // "pod<uid>" alone or after a "-" ("kubepods-besteffort-pod<uid>").
  if (at != 0 && component[at - 1] != '-') return {};
  const std::string_view uid = component.substr(at + 3);
  if (uid.size() != 36) return {};
  std::string out(uid);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool separator = i == 8 || i == 13 || i == 18 || i == 23;
    if (separator) {
      if (out[i] != '-' && out[i] != '_') return {};
      out[i] = '-';
    } else if (!IsHex(out[i])) {
      return {};
    }
  }
  return out;
}

// The IDs a cgroup path names, and the directories (prefixes of the path) that hold the
// components they come from.
struct PathFind {
  ContainerIds ids;
  std::string_view container_parent;
  std::string_view pod_parent;
};

// Where every user makes cgroups: systemd's user slices and user managers.
bool UserComponent(std::string_view component) {
  return component == "user.slice" || (component.starts_with("user@") && component.ends_with(".service"));
}

PathFind PathIds(std::string_view path) {
  PathFind find;
  ContainerIds& ids = find.ids;
  std::vector<std::string_view> components;
  std::vector<std::size_t> starts;
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    if (end > begin) {
      components.push_back(path.substr(begin, end - begin));
      starts.push_back(begin);
    }
    begin = end + 1;
  }
  if (std::any_of(components.begin(), components.end(), UserComponent)) return find;
  // The directory holding component i: the path up to it, without the last "/".
  const auto parent = [&](std::size_t i) { return path.substr(0, starts[i] == 0 ? 0 : starts[i] - 1); };
  for (std::size_t i = components.size(); i-- > 0 && ids.container_id.empty();) {
    ids.container_id = std::string(ComponentContainerId(components[i]));
    if (!ids.container_id.empty()) find.container_parent = parent(i);
  }
  if (path.find("kubepods") != std::string_view::npos) {
    for (std::size_t i = components.size(); i-- > 0 && ids.pod_uid.empty();) {
      ids.pod_uid = ComponentPodUid(components[i]);
      if (!ids.pod_uid.empty()) find.pod_parent = parent(i);
    }
  }
  return find;
}

// The fields of each line of a mountinfo file, "-" among them, to `visit`.
template <typename Visit>
void ForEachMount(std::string_view text, Visit visit) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // "<id> <parent> <dev> <root> <mount point> <options> [optional…] - <type> <source> <super options>"
    fields.clear();
    for (std::size_t begin = 0; begin < line.size();) {
      std::size_t stop = line.find(' ', begin);
      if (stop == std::string_view::npos) stop = line.size();
      fields.push_back(line.substr(begin, stop - begin));
      begin = stop + 1;
    }
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || fields.end() - dash < 4) continue;
    visit(fields, dash);
  }
}

bool HasItem(std::string_view list, std::string_view item) {
  for (std::size_t begin = 0; begin <= list.size();) {
    std::size_t stop = list.find(',', begin);
    if (stop == std::string_view::npos) stop = list.size();
    if (list.substr(begin, stop - begin) == item) return true;
    begin = stop + 1;
  }
  return false;
}

// Where the cgroup hierarchy of a cgroup file's line ("0" and "" for cgroup2, else its ID
// and controllers) is mounted with its root at "/"; empty when nowhere.
std::string HierarchyMount(std::string_view mountinfo, std::string_view hierarchy, std::string_view controllers) {
  std::string found;
  ForEachMount(mountinfo, [&](const std::vector<std::string_view>& fields, auto dash) {
    if (fields[3] != "/" || !found.empty()) return;
    if (hierarchy == "0") {
      if (dash[1] == "cgroup2") found = std::string(fields[4]);
      return;
    }
    if (dash[1] != "cgroup" || controllers.empty()) return;
    for (std::size_t begin = 0; begin <= controllers.size();) {
      std::size_t stop = controllers.find(',', begin);
      if (stop == std::string_view::npos) stop = controllers.size();
      if (!HasItem(dash[3], controllers.substr(begin, stop - begin))) return;
      begin = stop + 1;
    }
    found = std::string(fields[4]);
  });
  return found;
}

// The IDs of a cgroup file (see ContainerIdsFromCgroup) and, for each, the line it came
// from and the directory holding its component.
struct CgroupFind {
  struct Where {
    std::string_view line;    // "<id>:<controllers>:<path>"; empty: no such ID
    std::string_view parent;  // a prefix of the line's path
  };
  ContainerIds ids;
  Where container;
  Where pod;
};

CgroupFind FindInCgroup(std::string_view cgroup_file) {
  CgroupFind found;
  while (!cgroup_file.empty()) {
    const std::size_t end = std::min(cgroup_file.find('\n'), cgroup_file.size());
    const std::string_view line = cgroup_file.substr(0, end);
    cgroup_file.remove_prefix(std::min(end + 1, cgroup_file.size()));
    // "<id>:<controllers>:<path>"; the path may itself hold ":".
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    PathFind path = PathIds(line.substr(second + 1));
    if (!path.ids.container_id.empty()) {
      const std::string_view pod_line = path.ids.pod_uid.empty() ? std::string_view() : line;
      return {.ids = std::move(path.ids), .container = {line, path.container_parent}, .pod = {pod_line, path.pod_parent}};
    }
    if (found.ids.pod_uid.empty() && !path.ids.pod_uid.empty()) {
      found.ids.pod_uid = std::move(path.ids.pod_uid);
      found.pod = {line, path.pod_parent};
    }
  }
  return found;
}

std::string Join(std::string_view proc_root, std::string_view pid_dir, std::string_view rest) {
  std::string path(proc_root);
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += '/';
  path += pid_dir;
  path += rest;
  return path;
}

// A small file whole, or empty when it cannot be read; at most 64 KiB.
std::string ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  while (text.size() < 65536) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A namespace link's text, or empty with the reason in `error` (ENOENT: no such process
// any more).
std::string ReadLinkText(const std::string& link, int* error = nullptr) {
  char text[64];
  const ssize_t n = ::readlink(link.c_str(), text, sizeof text);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) {
    if (error != nullptr) *error = n < 0 ? errno : EINVAL;
    return {};
  }
  if (error != nullptr) *error = 0;
  return std::string(text, static_cast<std::size_t>(n));
}

// The inode of a network namespace link, or nothing with the reason in `error`.
std::optional<std::uint64_t> LinkInode(const std::string& link, int* error) {
  const std::string text = ReadLinkText(link, error);
  if (text.empty()) return std::nullopt;
  return NamespaceInode(text);
}

// The inode number of "<proc_root>/<pid_dir>/net/tcp", which the kernel numbers apart
// for every namespace, readable without ptrace access.
std::optional<std::uint64_t> TablesInode(std::string_view proc_root, std::string_view pid_dir) {
  struct stat st {};
  if (::stat(Join(proc_root, pid_dir, "/net/tcp").c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

// The value of "hidepid=" among the options of the process file system mounted at
// `proc_root` (the last mount there wins), as "<proc_root>/self/mountinfo" shows them;
// empty when not set or set to show every process.
std::string HidePid(std::string_view proc_root) {
  std::string mount_point(proc_root.empty() ? "/" : proc_root);
  while (mount_point.size() > 1 && mount_point.back() == '/') mount_point.pop_back();
  std::string value;
  const std::string file = ReadSmallFile(Join(proc_root, "self", "/mountinfo"));
  ForEachMount(file, [&](const std::vector<std::string_view>& fields, auto dash) {
    if (fields[4] != mount_point || dash[1] != "proc") return;
    value.clear();
    const std::string_view options = dash[3];
    for (std::size_t begin = 0; begin < options.size();) {
      std::size_t stop = options.find(',', begin);
      if (stop == std::string_view::npos) stop = options.size();
      const std::string_view option = options.substr(begin, stop - begin);
      if (option.starts_with("hidepid=")) value = std::string(option.substr(8));
      begin = stop + 1;
    }
    if (value == "0" || value == "off") value.clear();
  });
  return value;
}

// Whether the effective capabilities ("CapEff:" of "<proc_root>/self/status") hold
// CAP_SYS_PTRACE (bit 19).
bool HasPtraceCapability(std::string_view proc_root) {
  const std::string status = ReadSmallFile(Join(proc_root, "self", "/status"));
  const std::size_t at = status.find("\nCapEff:");
  if (at == std::string::npos) return false;
  std::size_t begin = status.find_first_not_of(" \t", at + 8);
  if (begin == std::string::npos) return false;
  std::uint64_t caps = 0;
  const auto [end, ec] = std::from_chars(status.data() + begin, status.data() + status.size(), caps, 16);
  return ec == std::errc() && (caps >> 19 & 1) != 0;
}

// The mount tables a cgroup hierarchy is looked for in: the daemon's own, then that of
// process 1 through its root directory (a daemon started in a mount namespace without
// cgroup mounts, as `ip netns exec` makes one, still sees the host's that way when it may
// look at process 1). Read once, when first needed.
struct MountViews {
  bool read = false;
  std::string own;
  std::string first;  // "<proc_root>/1/mountinfo"
};

// Where the hierarchy of a cgroup file's line is mounted with its root at "/", as a path
// whose root the daemon can stat; empty when nowhere it can look.
std::string LineMount(std::string_view proc_root, MountViews& views, std::string_view hierarchy,
                      std::string_view controllers) {
  if (!views.read) {
    views.read = true;
    views.own = ReadSmallFile(Join(proc_root, "self", "/mountinfo"));
    views.first = ReadSmallFile(Join(proc_root, "1", "/mountinfo"));
  }
  // A hierarchy counts as seen only where its root can be looked at: below it, whatever
  // cannot be looked at is a user's doing (a directory of theirs closed to others).
  const auto seen = [](std::string mount) {
    struct stat st {};
    return ::stat(mount.c_str(), &st) == 0 ? mount : std::string();
  };
  if (std::string mount = seen(HierarchyMount(views.own, hierarchy, controllers)); !mount.empty()) return mount;
  if (std::string mount = HierarchyMount(views.first, hierarchy, controllers); !mount.empty()) {
    return seen(Join(proc_root, "1", "/root") + mount);
  }
  return {};
}

// TrustedContainerIds with the mount tables of `views`.
ContainerIds TrustedIds(std::string_view proc_root, std::string_view cgroup_file, MountViews& views) {
  CgroupFind find = FindInCgroup(cgroup_file);
  if (find.ids == ContainerIds{}) return {};
  for (const CgroupFind::Where& where : {find.container, find.pod}) {
    if (where.line.empty()) continue;
    const std::size_t first = where.line.find(':');
    const std::size_t second = where.line.find(':', first + 1);
    const std::string_view path = where.line.substr(second + 1);
    // A path outside the mounted part of the hierarchy cannot be looked at.
    if (path.find("/..") != std::string_view::npos || !path.starts_with("/")) continue;
    const std::string mount =
        LineMount(proc_root, views, where.line.substr(0, first), where.line.substr(first + 1, second - first - 1));
    if (mount.empty()) continue;
    struct stat st {};
    if (::stat((mount + std::string(where.parent)).c_str(), &st) != 0 || st.st_uid != 0) return {};
  }
  return std::move(find.ids);
}

// Whether network namespace `inode`, entered through `link`, is owned by a user namespace
// other than `own_user`, the daemon's: the kernel names the owner (NS_GET_USERNS) only
// when it is the caller's user namespace or one below it. False when the link is no
// longer that namespace (its process gone): the read that follows finds that out.
bool OwnedBelow(const std::string& link, std::uint64_t inode, std::uint64_t own_user) {
  const int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool below = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_ino == inode) {
    const int owner = ::ioctl(fd, NS_GET_USERNS);
    if (owner >= 0) {
      struct stat owner_st {};
      below = ::fstat(owner, &owner_st) == 0 && owner_st.st_ino != own_user;
      ::close(owner);
    }
  }
  ::close(fd);
  return below;
}

// The inode of the first PID namespace, which the kernel numbers alike on every host.
constexpr std::uint64_t kInitialPidNamespace = 4026531836;

}  // namespace

ContainerIds ContainerIdsFromCgroup(std::string_view cgroup_file) { return FindInCgroup(cgroup_file).ids; }

ContainerIds TrustedContainerIds(std::string_view proc_root, std::string_view cgroup_file) {
  MountViews views;
  return TrustedIds(proc_root, cgroup_file, views);
}


std::optional<std::uint64_t> NamespaceInode(std::string_view link_text) {
  constexpr std::string_view kPrefix = "net:[";
  if (!link_text.starts_with(kPrefix) || !link_text.ends_with(']')) return std::nullopt;
  const std::string_view digits = link_text.substr(kPrefix.size(), link_text.size() - kPrefix.size() - 1);
  std::uint64_t inode = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

std::optional<std::uint64_t> NetNamespaceOf(std::string_view proc_root, std::string_view pid_dir) {
  int error = 0;
  return LinkInode(Join(proc_root, pid_dir, "/ns/net"), &error);
}

Discovery DiscoverNetNamespaces(std::string_view proc_root, const NamespacePolicy& policy) {
  Discovery discovery;
  std::vector<NetNamespace>& found = discovery.namespaces;
  const std::string root(proc_root.empty() ? "/" : proc_root);
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return discovery;
  std::set<std::uint64_t> hidden;  // the tables' inodes of the processes not seen
  std::unordered_map<std::uint64_t, std::size_t> index;  // inode → place in found
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (name.empty() || ec != std::errc() || end != name.data() + name.size() || pid == 0) continue;
    int error = 0;
    const std::optional<std::uint64_t> inode = LinkInode(Join(proc_root, name, "/ns/net"), &error);
    if (!inode) {
      // A process that exited meanwhile is no loss; one whose link is refused is.
      if (error != 0 && error != ENOENT && error != ESRCH) {
        ++discovery.hidden_processes;
        if (const std::optional<std::uint64_t> tables = TablesInode(proc_root, name)) {
          hidden.insert(*tables);
        } else {
          ++discovery.unknown_processes;
        }
      }
      continue;
    }
    const auto [it, inserted] = index.try_emplace(*inode, found.size());
    if (inserted) {
      found.push_back({.inode = *inode, .pid = pid, .ids = {}});
    } else if (pid < found[it->second].pid) {
      found[it->second].pid = pid;
    }
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(), [](const NetNamespace& a, const NetNamespace& b) { return a.inode < b.inode; });
  // The own namespace is always served and takes the first place under the limit.
  const std::optional<std::uint64_t> own = NetNamespaceOf(proc_root, "self");
  std::optional<std::uint64_t> own_user;
  if (!policy.user_owned) {
    struct stat st {};
    if (::stat(Join(proc_root, "self", "/ns/user").c_str(), &st) == 0) own_user = st.st_ino;
  }
  std::size_t served = 1;
  MountViews views;
  for (NetNamespace& ns : found) {
    const std::string pid = std::to_string(ns.pid);
    if (ns.inode != own) {
      if (own_user && OwnedBelow(Join(proc_root, pid, "/ns/net"), ns.inode, *own_user)) {
        ns.left_out = LeftOut::kUserOwned;
        ++discovery.user_owned;
      } else if (policy.max_namespaces != 0 && served >= policy.max_namespaces) {
        ns.left_out = LeftOut::kLimit;
        ++discovery.over_limit;
      } else {
        ++served;
      }
    }
    if (ns.left_out == LeftOut::kNone) {
      ns.ids = TrustedIds(proc_root, ReadSmallFile(Join(proc_root, pid, "/cgroup")), views);
    }
    if (!hidden.empty()) {
      if (const std::optional<std::uint64_t> tables = TablesInode(proc_root, pid)) hidden.erase(*tables);
    }
  }
  discovery.hidden_namespaces = hidden.size();
  return discovery;
}

std::vector<NetNamespace> FindNetNamespaces(std::string_view proc_root) {
  return DiscoverNetNamespaces(proc_root).namespaces;
}

std::vector<std::string> DiscoveryLimits(std::string_view proc_root) {
  std::vector<std::string> limits;
  const std::string root(proc_root.empty() ? "/" : proc_root);
  const bool ptrace = HasPtraceCapability(proc_root);
  if (const Discovery found = DiscoverNetNamespaces(proc_root);
      found.hidden_namespaces > 0 || found.unknown_processes > 0) {
    limits.push_back(fmt::format(
        "the network namespace of {} processes cannot be read ({}/<pid>/ns/net needs ptrace read access to them), so "
        "{} namespaces are left out: grant the daemon CAP_SYS_PTRACE (the systemd drop-in all-netns.conf, "
        "SYS_PTRACE in a container) or run it as root",
        found.hidden_processes, root, found.hidden_namespaces));
  }
  if (const std::string hidepid = HidePid(proc_root); !hidepid.empty() && !ptrace) {
    limits.push_back(fmt::format(
        "{} is mounted with hidepid={}, which hides the processes of other users and with them their namespaces: "
        "grant the daemon CAP_SYS_PTRACE, which sees through it, or mount it without hidepid (ProtectProc=default "
        "in a systemd unit)",
        root, hidepid));
  }
  if (const std::string pid_ns = ReadLinkText(Join(proc_root, "self", "/ns/pid"));
      pid_ns.starts_with("pid:[") && pid_ns != fmt::format("pid:[{}]", kInitialPidNamespace)) {
    limits.push_back(
        "the daemon runs in a PID namespace of its own, which shows only its own processes: the namespaces of the "
        "rest of the host are not found; run it in the host's PID namespace (hostPID: true in a pod, --pid=host "
        "for a container)");
  }
  return limits;
}

}  // namespace conntally::sockets
