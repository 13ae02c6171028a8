#include "sockets/net_namespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_map>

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

ContainerIds PathIds(std::string_view path) {
  ContainerIds ids;
  std::vector<std::string_view> components;
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    if (end > begin) components.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  for (auto it = components.rbegin(); it != components.rend() && ids.container_id.empty(); ++it) {
    ids.container_id = std::string(ComponentContainerId(*it));
  }
  if (path.find("kubepods") != std::string_view::npos) {
    for (auto it = components.rbegin(); it != components.rend() && ids.pod_uid.empty(); ++it) {
      ids.pod_uid = ComponentPodUid(*it);
    }
  }
  return ids;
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

}  // namespace

ContainerIds ContainerIdsFromCgroup(std::string_view cgroup_file) {
  ContainerIds found;
  while (!cgroup_file.empty()) {
    const std::size_t end = std::min(cgroup_file.find('\n'), cgroup_file.size());
    const std::string_view line = cgroup_file.substr(0, end);
    cgroup_file.remove_prefix(std::min(end + 1, cgroup_file.size()));
    // "<id>:<controllers>:<path>"; the path may itself hold ":".
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    ContainerIds ids = PathIds(line.substr(second + 1));
    if (!ids.container_id.empty()) return ids;
    if (found.pod_uid.empty()) found.pod_uid = std::move(ids.pod_uid);
  }
  return found;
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
  const std::string link = Join(proc_root, pid_dir, "/ns/net");
  char text[64];
  const ssize_t n = ::readlink(link.c_str(), text, sizeof text);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return std::nullopt;
  return NamespaceInode(std::string_view(text, static_cast<std::size_t>(n)));
}

std::vector<NetNamespace> FindNetNamespaces(std::string_view proc_root) {
  std::vector<NetNamespace> found;
  const std::string root(proc_root.empty() ? "/" : proc_root);
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return found;
  std::unordered_map<std::uint64_t, std::size_t> index;  // inode → place in found
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (name.empty() || ec != std::errc() || end != name.data() + name.size() || pid == 0) continue;
    const std::optional<std::uint64_t> inode = NetNamespaceOf(proc_root, name);
    if (!inode) continue;
    const auto [it, inserted] = index.try_emplace(*inode, found.size());
    if (inserted) {
      found.push_back({.inode = *inode, .pid = pid, .ids = {}});
    } else if (pid < found[it->second].pid) {
      found[it->second].pid = pid;
    }
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(), [](const NetNamespace& a, const NetNamespace& b) { return a.inode < b.inode; });
  for (NetNamespace& ns : found) {
    ns.ids = ContainerIdsFromCgroup(ReadSmallFile(Join(proc_root, std::to_string(ns.pid), "/cgroup")));
  }
  return found;
}

}  // namespace conntally::sockets
