#include "sockets/net_namespaces.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/test_fake_proc.h"

namespace conntally::sockets {
namespace {

const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ContainerIdsTest, FromCgroupFiles) {
  const struct {
    std::string file;
    std::string container_id;
    std::string pod_uid;
  } cases[] = {
      // containerd under the systemd driver, cgroup v2.
      {"0::/kubepods.slice/kubepods-besteffort.slice/"
       "kubepods-besteffort-pod4f0c2a9e_6b1d_4c3e_9a7f_2d8e5b6c1a03.slice/cri-containerd-" + kId + ".scope\n",
       kId, "4f0c2a9e-6b1d-4c3e-9a7f-2d8e5b6c1a03"},
      // Guaranteed pods have no QoS slice; CRI-O's scope.
      {"0::/kubepods.slice/kubepods-pod4f0c2a9e_6b1d_4c3e_9a7f_2d8e5b6c1a03.slice/crio-" + kId + ".scope\n",
       kId, "4f0c2a9e-6b1d-4c3e-9a7f-2d8e5b6c1a03"},
      // The cgroupfs driver, cgroup v1, the path on every line.
      {"12:memory:/kubepods/burstable/pod4f0c2a9e-6b1d-4c3e-9a7f-2d8e5b6c1a03/" + kId +
           "\n0::/kubepods/burstable/pod4f0c2a9e-6b1d-4c3e-9a7f-2d8e5b6c1a03/" + kId + "\n",
       kId, "4f0c2a9e-6b1d-4c3e-9a7f-2d8e5b6c1a03"},
      // podman (a nested "container" cgroup below the scope), Docker both ways.
      {"0::/machine.slice/libpod-" + kId + ".scope/container\n", kId, ""},
      {"0::/system.slice/docker-" + kId + ".scope\n", kId, ""},
      {"4:memory:/process_api/x\n1:name=systemd:/docker/" + kId + "\n0::/\n", kId, ""},
      // The innermost ID wins.
      {"0::/docker/" + kId.substr(0, 63) + "0/kubepods/pod4f0c2a9e-6b1d-4c3e-9a7f-2d8e5b6c1a03/" + kId + "\n", kId,
       "4f0c2a9e-6b1d-4c3e-9a7f-2d8e5b6c1a03"},
      // A pod's sandbox-less path still gives its UID.
      {"0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod4f0c2a9e_6b1d_4c3e_9a7f_2d8e5b6c1a03.slice\n",
       "", "4f0c2a9e-6b1d-4c3e-9a7f-2d8e5b6c1a03"},
      // Not containers: the host, a monitor's scope, short or upper-case or non-hex IDs, a
      // service, a pod-like name outside kubepods, a malformed UID.
      {"0::/\n", "", ""},
      {"", "", ""},
      {"0::/machine.slice/libpod-conmon-" + kId + ".scope\n", "", ""},
      {"0::/system.slice/docker-" + kId.substr(1) + ".scope\n", "", ""},
      {"0::/system.slice/docker-0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef.scope\n", "", ""},
      {"0::/system.slice/docker-0123456789abcdeg0123456789abcdef0123456789abcdef0123456789abcdef.scope\n", "", ""},
      {"0::/system.slice/ssh.service\n", "", ""},
      {"0::/user.slice/pod4f0c2a9e-6b1d-4c3e-9a7f-2d8e5b6c1a03\n", "", ""},
      {"0::/kubepods/pod4f0c2a9e-6b1d-4c3e-9a7f2d8e5b6c1a03-/x\n", "", ""},
      {"0::/kubepods/apod4f0c2a9e-6b1d-4c3e-9a7f-2d8e5b6c1a03\n", "", ""},
      {"garbage without colons\n", "", ""},
      // Where every user names cgroups as they like: a user slice, a user manager's subtree.
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/kubepods-pod4f0c2a9e_6b1d_4c3e_9a7f_2d8e5b6c1a03"
       ".slice/docker-" + kId + ".scope\n", "", ""},
      {"0::/system.slice/user@1000.service/kubepods/pod4f0c2a9e-6b1d-4c3e-9a7f-2d8e5b6c1a03/" + kId + "\n", "", ""},
      {"0::/user.slice/docker-" + kId + ".scope\n", "", ""},
      // Names only like those: kept.
      {"0::/system.slice/user-data.slice/docker-" + kId + ".scope\n", kId, ""},
      {"0::/system.slice/user@.slice/docker-" + kId + ".scope\n", kId, ""},
  };
  for (const auto& c : cases) {
    const ContainerIds ids = ContainerIdsFromCgroup(c.file);
    EXPECT_EQ(ids.container_id, c.container_id) << c.file;
    EXPECT_EQ(ids.pod_uid, c.pod_uid) << c.file;
  }
}

TEST(NamespaceInodeTest, LinkTexts) {
  EXPECT_EQ(NamespaceInode("net:[4026531840]"), 4026531840u);
  EXPECT_EQ(NamespaceInode("net:[0]"), 0u);
  for (const char* bad : {"", "net:[]", "net:[12", "net:12]", "mnt:[4026531840]", "net:[-1]", "net:[1x]",
                          "net:[99999999999999999999]", "net:[ 1]"}) {
    EXPECT_EQ(NamespaceInode(bad), std::nullopt) << bad;
  }
}

using util::FakeProc;

TEST(FindNetNamespacesTest, OneLowestProcessPerNamespace) {
  FakeProc proc;
  proc.Process("1", "net:[100]", "0::/\n");
  proc.Process("300", "net:[200]", "0::/machine.slice/libpod-conmon-" + kId + ".scope\n");
  proc.Process("42", "net:[200]", "0::/machine.slice/libpod-" + kId + ".scope/container\n");
  proc.Process("4200", "net:[200]", "0::/\n");
  proc.Process("7", "net:[150]", "");
  // Not processes, or links that are not network namespaces: passed over.
  proc.Process("self", "net:[999]", "");
  proc.Process("8", "mnt:[300]", "");
  std::filesystem::create_directories(proc.Path() / "9");  // no link: a process gone meanwhile
  std::filesystem::create_directories(proc.Path() / "net");

  const std::vector<NetNamespace> found = FindNetNamespaces(proc.Root());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].inode, 100u);
  EXPECT_EQ(found[0].pid, 1u);
  EXPECT_EQ(found[0].ids, ContainerIds{});
  EXPECT_EQ(found[1].inode, 150u);
  EXPECT_EQ(found[1].pid, 7u);
  EXPECT_EQ(found[2].inode, 200u);
  EXPECT_EQ(found[2].pid, 42u);
  EXPECT_EQ(found[2].ids.container_id, kId);

  EXPECT_EQ(NetNamespaceOf(proc.Root(), "self"), 999u);
  EXPECT_EQ(NetNamespaceOf(proc.Root(), "9"), std::nullopt);
  EXPECT_TRUE(FindNetNamespaces(proc.Root() + "/missing").empty());
}

TEST(FindNetNamespacesTest, ProcessesNotSeenAreCountedByTheirTables) {
  FakeProc proc;
  proc.Process("1", "net:[100]", "0::/\n");
  proc.Process("2", "net:[200]", "0::/\n");
  std::filesystem::create_directories(proc.Path() / "1" / "net");
  std::ofstream(proc.Path() / "1" / "net" / "tcp") << "";
  // Two unseen processes in namespace 100, known already; three in two others; one whose
  // tables cannot be read either.
  proc.Hidden("10", "1");
  proc.Hidden("11", "1");
  proc.Hidden("20", "20");
  proc.Hidden("21", "20");
  proc.Hidden("30", "30");
  std::filesystem::create_directories(proc.Path() / "40" / "ns");
  std::ofstream(proc.Path() / "40" / "ns" / "net") << "";

  const Discovery found = DiscoverNetNamespaces(proc.Root());
  ASSERT_EQ(found.namespaces.size(), 2u);
  EXPECT_EQ(found.hidden_processes, 6u);
  EXPECT_EQ(found.hidden_namespaces, 2u);
  EXPECT_EQ(found.unknown_processes, 1u);
  // Root may be refused a link (a process of a more privileged user namespace) but never
  // a whole namespace of the machine's.
  if (::geteuid() == 0) {
    const Discovery real = DiscoverNetNamespaces("/proc");
    EXPECT_EQ(real.hidden_namespaces, 0u);
  }
}

TEST(DiscoveryLimitsTest, NamesWhatToGrant) {
  FakeProc proc;
  proc.Process("1", "net:[100]", "");
  std::filesystem::create_directories(proc.Path() / "self" / "ns");
  const auto limits = [&] {
    std::string all;
    for (const std::string& limit : DiscoveryLimits(proc.Root())) all += limit + "\n";
    return all;
  };
  EXPECT_EQ(limits(), "");
  // A hidden process in a namespace found through another is no loss.
  std::filesystem::create_directories(proc.Path() / "1" / "net");
  std::ofstream(proc.Path() / "1" / "net" / "tcp") << "";
  proc.Hidden("3", "1");
  EXPECT_EQ(limits(), "");
  proc.Hidden("2", "2");
  EXPECT_NE(limits().find("the network namespace of 2 processes cannot be read"), std::string::npos) << limits();
  EXPECT_NE(limits().find("1 namespaces are left out: grant the daemon CAP_SYS_PTRACE"), std::string::npos);
  // A mount with hidepid, without the capability.
  std::ofstream(proc.Path() / "self" / "mountinfo")
      << "21 27 0:20 / " << proc.Root() << " rw,relatime shared:12 - proc proc rw,hidepid=invisible\n";
  std::ofstream(proc.Path() / "self" / "status") << "Name:\tx\nCapEff:\t0000000000000000\n";
  EXPECT_NE(limits().find(proc.Root() + " is mounted with hidepid=invisible"), std::string::npos) << limits();
  std::ofstream(proc.Path() / "self" / "status") << "Name:\tx\nCapEff:\t0000000000080000\n";
  EXPECT_EQ(limits().find("hidepid"), std::string::npos) << limits();
  // A PID namespace other than the first one.
  std::filesystem::create_symlink("pid:[4026532999]", proc.Path() / "self" / "ns" / "pid");
  EXPECT_NE(limits().find("runs in a PID namespace of its own"), std::string::npos) << limits();
  std::filesystem::remove(proc.Path() / "self" / "ns" / "pid");
  std::filesystem::create_symlink("pid:[4026531836]", proc.Path() / "self" / "ns" / "pid");
  EXPECT_EQ(limits().find("PID namespace"), std::string::npos) << limits();
}

TEST(TrustedContainerIdsTest, OnlyFromDirectoriesRootOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "the directories must be root's, and one a user's";
  FakeProc proc;
  const std::filesystem::path v2 = proc.Path() / "unified", v1 = proc.Path() / "systemd";
  std::filesystem::create_directories(proc.Path() / "self");
  std::ofstream(proc.Path() / "self" / "mountinfo")
      << "30 25 0:26 / " << v2.string() << " rw,nosuid - cgroup2 cgroup2 rw\n"
      << "31 25 0:27 / " << v1.string() << " rw,nosuid - cgroup cgroup rw,xattr,name=systemd\n"
      << "32 25 0:28 /sub " << (proc.Path() / "elsewhere").string() << " rw - cgroup cgroup rw,memory\n"
      << "33 25 0:29 / " << (proc.Path() / "hidden").string() << " rw - cgroup cgroup rw,net_cls\n";
  const std::string pod = "4f0c2a9e-6b1d-4c3e-9a7f-2d8e5b6c1a03";
  const std::string pod_slice = "kubepods-burstable-pod4f0c2a9e_6b1d_4c3e_9a7f_2d8e5b6c1a03.slice";
  const std::string scope = "cri-containerd-" + kId + ".scope";
  const std::string kube = "kubepods.slice/kubepods-burstable.slice/" + pod_slice;
  std::filesystem::create_directories(v2 / kube / scope);
  std::filesystem::create_directories(v1 / "docker" / kId);
  // A subtree delegated to a user, and what they made in it.
  std::filesystem::create_directories(v2 / "delegated" / pod_slice / ("docker-" + kId + ".scope"));
  // A hierarchy mounted only where process 1 sees it, a user's directory in it.
  std::filesystem::create_directories(proc.Path() / "1" / "root" / "pids" / "docker");
  std::ofstream(proc.Path() / "1" / "mountinfo") << "40 1 0:29 / /pids rw - cgroup cgroup rw,pids\n";
  for (const auto& dir : {v2 / "delegated", v2 / "delegated" / pod_slice, proc.Path() / "1" / "root" / "pids" / "docker"}) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  }
  const struct {
    std::string file;
    ContainerIds want;
  } cases[] = {
      {"0::/" + kube + "/" + scope + "\n", {kId, pod}},
      {"0::/" + kube + "\n", {"", pod}},
      {"1:name=systemd:/docker/" + kId + "\n0::/\n", {kId, ""}},
      {"0::/delegated/" + pod_slice + "/docker-" + kId + ".scope\n", {}},
      {"0::/delegated/" + pod_slice + "\n", {}},
      // Gone meanwhile: nothing to vouch for it.
      {"0::/kubepods.slice/gone/" + scope + "\n", {}},
      // Where the daemon cannot look, the path decides: outside its cgroup namespace, a
      // hierarchy not mounted at its root, one not mounted at all.
      {"0::/../../" + kube + "/" + scope + "\n", {kId, pod}},
      {"5:memory:/docker/" + kId + "\n", {kId, ""}},
      {"6:cpu:/docker/" + kId + "\n", {kId, ""}},
      {"7:pids:/docker/" + kId + "\n", {}},
      // A mount whose root cannot be looked at is no view either.
      {"8:net_cls:/docker/" + kId + "\n", {kId, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrustedContainerIds(proc.Root(), c.file), c.want) << c.file;
  }
}

TEST(DiscoverNetNamespacesTest, AtMostSoManyTheOwnFirst) {
  FakeProc proc;
  for (const char* pid : {"1", "2", "3", "4"}) std::filesystem::create_directories(proc.Path() / pid / "net");
  proc.Process("1", "net:[100]", "0::/\n");
  proc.Process("2", "net:[200]", "0::/docker/" + kId + "\n");
  proc.Process("3", "net:[300]", "0::/docker/" + kId + "\n");
  proc.Process("4", "net:[400]", "0::/docker/" + kId + "\n");
  std::filesystem::create_directories(proc.Path() / "self" / "ns");
  std::filesystem::create_symlink("net:[300]", proc.Path() / "self" / "ns" / "net");
  using L = LeftOut;
  const struct {
    std::size_t max;
    std::vector<LeftOut> want;  // of 100, 200, 300 (own), 400
  } cases[] = {
      {0, {L::kNone, L::kNone, L::kNone, L::kNone}},
      {4, {L::kNone, L::kNone, L::kNone, L::kNone}},
      {3, {L::kNone, L::kNone, L::kNone, L::kLimit}},
      {2, {L::kNone, L::kLimit, L::kNone, L::kLimit}},
      {1, {L::kLimit, L::kLimit, L::kNone, L::kLimit}},
  };
  for (const auto& c : cases) {
    const Discovery found = DiscoverNetNamespaces(proc.Root(), {.user_owned = false, .max_namespaces = c.max});
    std::vector<LeftOut> got;
    std::size_t limited = 0;
    for (const NetNamespace& ns : found.namespaces) {
      got.push_back(ns.left_out);
      limited += ns.left_out == L::kLimit;
      // Labels are read for the namespaces served alone.
      EXPECT_EQ(ns.ids.container_id.empty(), ns.inode == 100 || ns.left_out != L::kNone) << ns.inode;
    }
    EXPECT_EQ(got, c.want) << c.max;
    EXPECT_EQ(found.over_limit, limited) << c.max;
    EXPECT_EQ(found.user_owned, 0u);
  }
}

// A child in a user namespace of its own and a network namespace that user namespace owns,
// as `unshare -rn` makes them; gone with the object.
class UserOwnedChild {
 public:
  UserOwnedChild() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const char ok = ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char ok = '0';
    if (pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1') {
      inode_ = NetNamespaceOf("/proc", std::to_string(pid_)).value_or(0);
    }
    ::close(ready[0]);
  }
  ~UserOwnedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint64_t inode() const { return inode_; }  // 0: could not be made

 private:
  pid_t pid_ = -1;
  std::uint64_t inode_ = 0;
};

TEST(DiscoverNetNamespacesTest, NamespacesOfUserNamespacesBelowOursOnlyWhenAskedFor) {
  UserOwnedChild child;
  if (child.inode() == 0) GTEST_SKIP() << "no user namespace can be made here";
  const auto of = [&](const Discovery& found) {
    const auto it = std::find_if(found.namespaces.begin(), found.namespaces.end(),
                                 [&](const NetNamespace& ns) { return ns.inode == child.inode(); });
    return it == found.namespaces.end() ? std::optional<LeftOut>() : it->left_out;
  };
  const Discovery without = DiscoverNetNamespaces("/proc");
  EXPECT_EQ(of(without), LeftOut::kUserOwned);
  EXPECT_GE(without.user_owned, 1u);
  // The daemon's own, owned by its own user namespace, is served.
  const std::optional<std::uint64_t> own = NetNamespaceOf("/proc", "self");
  for (const NetNamespace& ns : without.namespaces) {
    if (ns.inode == own) {
      EXPECT_EQ(ns.left_out, LeftOut::kNone);
    }
  }
  const Discovery with = DiscoverNetNamespaces("/proc", {.user_owned = true, .max_namespaces = 0});
  EXPECT_EQ(of(with), LeftOut::kNone);
  EXPECT_EQ(with.user_owned, 0u);
}

TEST(FindNetNamespacesTest, TheRealProcessFileSystemShowsOurOwn) {
  const std::optional<std::uint64_t> own = NetNamespaceOf("/proc", "self");
  ASSERT_TRUE(own.has_value());
  const std::vector<NetNamespace> found = FindNetNamespaces("/proc");
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const NetNamespace& ns) { return ns.inode == *own; }));
}

}  // namespace
}  // namespace conntally::sockets
