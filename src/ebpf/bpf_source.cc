#include "ebpf/bpf_source.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ebpf/conn_count.skel.h"
#include "ebpf/kernel_check.h"
#include "logging/log.h"

namespace conntally::ebpf {
namespace {

// The program's key and value, as its maps hold them.
struct alignas(8) CountKey {
  std::uint32_t netns;
  std::uint8_t family;
  std::uint8_t state;
  std::uint16_t port;
  std::uint8_t addr[16];
};
static_assert(sizeof(CountKey) == 24);

struct CountValue {
  std::uint32_t lock;  // the program's spin lock
  std::uint32_t walked_gen;
  std::int32_t count;
  std::int32_t walked;
  CountKey key;
  std::uint32_t dead;
  std::uint32_t unused;
};
static_assert(sizeof(CountValue) == 48);

constexpr std::uint8_t kAfInet = 2;
constexpr std::uint8_t kAfInet6 = 10;

// libbpf's own messages (the verifier's log among them) go to the debug log.
int LibbpfPrint(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char line[1024];
  const int n = std::vsnprintf(line, sizeof line, format, args);
  if (n <= 0) return 0;
  std::string_view text(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  logging::Logf(logging::Level::kDebug, "libbpf: {}", text);
  return 0;
}

std::string Cause(int err) {
  if (err < 0) err = -err;
  std::string text = std::strerror(err);
  if (err == EPERM || err == EACCES) {
    text += " (counting through eBPF needs CAP_BPF and CAP_PERFMON, or root)";
  }
  return text;
}

std::unexpected<util::Error> Failure(std::string_view stage, int err) {
  return util::Fail(fmt::format("--tcp.source=ebpf: {}: {}", stage, Cause(err)));
}

struct SkeletonDeleter {
  void operator()(conn_count* skel) const { conn_count__destroy(skel); }
};
using Skeleton = std::unique_ptr<conn_count, SkeletonDeleter>;

// Runs the iterator `walk` over the sockets of the calling thread's network namespace.
// The kernel hands out at most a million objects per read and then says EAGAIN even
// though the walk goes on, so reads go on until the end.
util::Status Walk(bpf_link* walk) {
  const int iter = bpf_iter_create(bpf_link__fd(walk));
  if (iter < 0) return Failure("walking the existing sockets", errno);
  char sink[256];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(iter, sink, sizeof sink);
    if (n == 0) break;
    if (n > 0 || errno == EINTR || errno == EAGAIN) continue;
    err = errno;
    break;
  }
  ::close(iter);
  if (err != 0) return Failure("walking the existing sockets", err);
  return {};
}

// Whether struct `type` of `vmlinux` has a member `member`.
bool HasMember(const btf* vmlinux, const char* type, const char* member) {
  const int id = btf__find_by_name_kind(vmlinux, type, BTF_KIND_STRUCT);
  if (id < 0) return false;
  const btf_type* t = btf__type_by_id(vmlinux, static_cast<__u32>(id));
  const btf_member* m = btf_members(t);
  for (int i = 0; i < btf_vlen(t); ++i, ++m) {
    if (std::strcmp(btf__name_by_offset(vmlinux, m->name_off), member) == 0) return true;
  }
  return false;
}

class Source final : public BpfSource {
 public:
  Source(Skeleton skel, std::uint32_t netns, bool every_namespace, std::uint32_t max_groups, bpf_link* walk)
      : skel_(std::move(skel)), netns_(netns), every_namespace_(every_namespace), max_groups_(max_groups), walk_(walk) {
    seen_ = CurrentLosses();
    next_period_ = std::chrono::steady_clock::now() + kMinPeriod;
    repairer_ = std::thread([this] { RepairInBackground(); });
  }
  ~Source() override {
    {
      std::lock_guard lock(stop_mu_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    repairer_.join();
    bpf_link__destroy(walk_);
  }

  MissedEvents Missed() const override {
    const Losses now = CurrentLosses();
    return MissedEvents{.map_full = now.full,
                        .no_memory = now.no_memory,
                        .recursion = now.recursion,
                        .busy = now.busy,
                        .waiting_listeners_full = now.waiting};
  }

  Repairs Repaired() const override {
    return Repairs{.walks = repair_walks_.load(std::memory_order_relaxed),
                   .removed = repaired_removed_.load(std::memory_order_relaxed),
                   .added = repaired_added_.load(std::memory_order_relaxed)};
  }

  bool Complete() const override { return complete_.load(std::memory_order_relaxed); }

  util::Status Visit(sockets::Table table, const sockets::GroupVisitor& visit) override {
    const bool v4 = table == sockets::Table::kTcp4;
    TablesStatus status = VisitTables(v4 ? visit : Ignore(), v4 ? nullptr : &visit);
    return v4 ? std::move(status.tcp4) : std::move(status.tcp6);
  }

  TablesStatus VisitTables(const sockets::GroupVisitor& visit4, const sockets::GroupVisitor* visit6) override {
    std::lock_guard lock(mu_);
    if (auto st = RepairIfDue(); !st) return {.tcp4 = st, .tcp6 = st};
    if (auto st = ReadAll(); !st) return {.tcp4 = st, .tcp6 = st};
    EachGroup(kAfInet, [&](const CountKey&, const sockets::ConnEntry& entry, std::uint64_t n) { visit4(entry, n); },
              /*own_only=*/true);
    if (visit6 != nullptr) {
      EachGroup(kAfInet6, [&](const CountKey&, const sockets::ConnEntry& entry, std::uint64_t n) { (*visit6)(entry, n); },
                /*own_only=*/true);
    }
    LogMissed();
    return {};
  }

  bool CountsEveryNamespace() const override { return every_namespace_; }

  util::Status VisitAccepted(const AcceptedVisitor& visit) override {
    struct Key {
      std::uint32_t netns;
      std::uint8_t family;
      std::uint8_t pad;
      std::uint16_t port;
    };
    const int fd = bpf_map__fd(skel_->maps.accepted);
    Key key{};
    const Key* previous = nullptr;
    for (;;) {
      Key next{};
      if (bpf_map_get_next_key(fd, previous, &next) != 0) break;
      std::uint64_t count = 0;
      if (bpf_map_lookup_elem(fd, &next, &count) == 0) visit(next.netns, next.family == 2 ? 4 : 6, next.port, count);
      key = next;
      previous = &key;
    }
    return {};
  }

  util::Status VisitNamespaces(bool tcp6, const NamespaceGroupVisitor& visit) override {
    if (!every_namespace_) return CountSource::VisitNamespaces(tcp6, visit);
    std::lock_guard lock(mu_);
    if (auto st = RepairIfDue(); !st) return st;
    if (auto st = ReadAll(); !st) return st;
    EachGroup(kAfInet, [&](const CountKey& key, const sockets::ConnEntry& entry, std::uint64_t n) {
      visit(key.netns, sockets::Table::kTcp4, entry, n);
    }, /*own_only=*/false);
    if (tcp6) {
      EachGroup(kAfInet6, [&](const CountKey& key, const sockets::ConnEntry& entry, std::uint64_t n) {
        visit(key.netns, sockets::Table::kTcp6, entry, n);
      }, /*own_only=*/false);
    }
    LogMissed();
    return {};
  }

  std::vector<std::uint64_t> NamespacesToWalk() override {
    std::set<std::uint64_t> found;
    for (const auto& [at, netns] : Waiting()) found.insert(netns);
    std::lock_guard lock(mu_);
    found.insert(due_.begin(), due_.end());
    return {found.begin(), found.end()};
  }

  util::Status SeedNamespace(std::uint64_t inode, const std::string& ns_link) override {
    std::lock_guard lock(mu_);
    if (inode == netns_) return RepairOwn();
    if (!every_namespace_) return {};
    links_[inode] = ns_link;
    due_.erase(inode);
    unwalkable_.erase(inode);
    return WalkOther(inode, ns_link);
  }

 private:
  // What the kernel and the program report lost: the program's runs the kernel skipped,
  // and additions that failed, by reason.
  struct Losses {
    std::uint64_t recursion = 0;
    std::uint64_t full = 0;
    std::uint64_t no_memory = 0;
    std::uint64_t busy = 0;
    std::uint64_t waiting = 0;
    bool operator==(const Losses&) const = default;
    std::uint64_t Failed() const { return full + no_memory + busy + waiting; }
  };

  Losses CurrentLosses() const {
    // The program adds to them atomically; their page is mapped into this process.
    const auto load = [](const std::uint64_t& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); };
    Losses losses{.full = load(skel_->bss->missed_full),
                  .no_memory = load(skel_->bss->missed_no_memory),
                  .busy = load(skel_->bss->missed_busy),
                  .waiting = load(skel_->bss->missed_waiting)};
    bpf_prog_info info{};
    __u32 size = sizeof info;
    if (bpf_obj_get_info_by_fd(bpf_program__fd(skel_->progs.on_state_change), &info, &size) == 0) {
      losses.recursion = info.recursion_misses;
    }
    return losses;
  }

  // Every second, and at once when stopped: repairs what is due.
  void RepairInBackground() {
    std::unique_lock stop_lock(stop_mu_);
    while (!stop_cv_.wait_for(stop_lock, kLossCheck, [this] { return stop_; })) {
      stop_lock.unlock();
      {
        std::lock_guard lock(mu_);
        if (auto st = RepairIfDue(); !st) {
          logging::Logf(logging::Level::kWarn, "eBPF counts: repairing them failed: {}", st.error());
        }
      }
      stop_lock.lock();
    }
  }

  static std::chrono::nanoseconds ProcessCpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  // Walks every namespace again when a loss was reported since the last walk, or the
  // period is over; the own namespace too when a listener there waits for its port.
  // Called with mu_ held.
  util::Status RepairIfDue() {
    const bool lost = CurrentLosses() != seen_;
    if (lost || std::chrono::steady_clock::now() >= next_period_) {
      const auto cpu_before = ProcessCpu();
      auto st = RepairOwn();
      for (const auto& [inode, link] : links_) {
        if (!st || unwalkable_.contains(inode)) continue;
        if (auto walked = WalkOther(inode, link); !walked) {
          // Its process may be gone: the next scrape walks it through another.
          due_.insert(inode);
        }
      }
      // The walks take at most a two-hundredth of a core: the process's CPU time while
      // they ran (the walks' own, in the kernel, and whatever else ran meanwhile).
      next_period_ = std::chrono::steady_clock::now() +
                     std::max<std::chrono::steady_clock::duration>(kMinPeriod, (ProcessCpu() - cpu_before) * 200);
      return st;
    }
    for (const auto& [at, netns] : Waiting()) {
      if (netns == netns_) return RepairOwn();
    }
    return {};
  }

  // Walks the own namespace (the calling thread's), counting what was missed and taking
  // out what is gone. Called with mu_ held.
  util::Status RepairOwn() {
    seen_ = CurrentLosses();
    if (auto st = WalkHere(netns_); !st) return st;
    own_complete_ = CurrentLosses().Failed() == seen_.Failed();
    complete_.store(own_complete_ && incomplete_.empty(), std::memory_order_relaxed);
    return {};
  }

  // Walks another namespace from a thread of its own that joins it, so that no other
  // thread of the process changes namespace. Called with mu_ held.
  util::Status WalkOther(std::uint64_t inode, const std::string& ns_link) {
    util::Status result;
    bool joined = false;
    bool refused = false;  // setns(2) said no
    const Losses before = CurrentLosses();
    std::thread helper([&] {
      const int fd = ::open(ns_link.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        result = util::Fail(fmt::format("opening {}: {}", ns_link, std::strerror(errno)));
        return;
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_ino != inode) {
        ::close(fd);
        result = util::Fail(fmt::format("{} is no longer network namespace {}", ns_link, inode));
        return;
      }
      if (::setns(fd, CLONE_NEWNET) != 0) {
        const int err = errno;
        refused = true;
        ::close(fd);
        result = util::Fail(fmt::format("joining network namespace {}: {}{}", inode, std::strerror(err),
                                        err == EPERM ? " (needs CAP_SYS_ADMIN)" : ""));
        return;
      }
      ::close(fd);
      joined = true;
      result = WalkHere(static_cast<std::uint32_t>(inode));
    });
    helper.join();
    if (!joined) unwalkable_.insert(inode);
    // Incomplete: it could not be joined, or its walk failed or could not count all.
    // A namespace whose process was gone is walked again through another.
    if (result ? CurrentLosses().Failed() != before.Failed() : refused || joined) {
      incomplete_.insert(inode);
    } else {
      incomplete_.erase(inode);
    }
    complete_.store(own_complete_ && incomplete_.empty(), std::memory_order_relaxed);
    return result;
  }

  // One walk of the calling thread's namespace `netns`: the program recounts it and sets
  // its counts to what it found. Walks after a namespace's first are counted as repairs.
  // Called with mu_ held.
  util::Status WalkHere(std::uint32_t netns) {
    auto& bss = *skel_->bss;
    const auto load = [](const std::uint64_t& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); };
    const std::uint64_t added = load(bss.settled_added), removed = load(bss.settled_removed);
    __atomic_store_n(&bss.walk_netns, netns, __ATOMIC_RELEASE);
    __atomic_store_n(&bss.gen, __atomic_load_n(&bss.gen, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
    __atomic_store_n(&bss.walking, 1u, __ATOMIC_SEQ_CST);
    auto walked = Walk(walk_);
    __atomic_store_n(&bss.walking, 0u, __ATOMIC_SEQ_CST);
    if (!walked) return walked;
    if (walked_.insert(netns).second) return {};
    repair_walks_.fetch_add(1, std::memory_order_relaxed);
    repaired_added_.fetch_add(load(bss.settled_added) - added, std::memory_order_relaxed);
    repaired_removed_.fetch_add(load(bss.settled_removed) - removed, std::memory_order_relaxed);
    return {};
  }

  static const sockets::GroupVisitor& Ignore() {
    static const sockets::GroupVisitor ignore = [](const sockets::ConnEntry&, std::uint64_t) {};
    return ignore;
  }

  // The listeners still waiting for their ports: (address, namespace inode) of each.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> Waiting() const {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> found;
    const int fd = bpf_map__fd(skel_->maps.waiting_listeners);
    std::uint64_t key = 0;
    const std::uint64_t* previous = nullptr;
    // Bounded by the map's size; an entry removed meanwhile restarts the walk at worst.
    for (std::size_t i = 0; i < kMaxWaitingListeners; ++i) {
      std::uint64_t next = 0;
      if (bpf_map_get_next_key(fd, previous, &next) != 0) break;
      std::uint32_t netns = 0;
      if (bpf_map_lookup_elem(fd, &next, &netns) == 0) found.emplace_back(next, netns);
      key = next;
      previous = &key;
    }
    return found;
  }

  // Calls `each` for every group read of `family`, of the own namespace alone when
  // `own_only`.
  template <typename Each>
  void EachGroup(std::uint8_t family, const Each& each, bool own_only) const {
    for (std::size_t i = 0; i < read_; ++i) {
      const CountKey& key = keys_[i];
      if ((own_only && key.netns != netns_) || key.family != family || values_[i].count <= 0 || values_[i].dead) {
        continue;
      }
      sockets::ConnEntry entry;
      entry.localIP.size = family == kAfInet ? 4 : 16;
      std::memcpy(entry.localIP.bytes.data(), key.addr, entry.localIP.size);
      entry.localPort = key.port;
      entry.state = key.state;
      each(key, entry, static_cast<std::uint64_t>(values_[i].count));
    }
  }

  // Each reason of Missed() is logged the first time a read finds it above zero.
  void LogMissed() {
    const MissedEvents missed = Missed();
    const auto once = [](std::atomic<bool>& logged, std::uint64_t n, std::string_view why) {
      if (n == 0 || logged.exchange(true)) return;
      logging::Logf(logging::Level::kWarn,
                    "eBPF counts: {} socket state changes could not be counted ({}); the sockets concerned are "
                    "counted again by a walk of their namespace",
                    n, why);
    };
    once(logged_full_, missed.map_full, fmt::format("the counts are full: {} groups", max_groups_));
    once(logged_no_memory_, missed.no_memory, "no kernel memory");
    once(logged_recursion_, missed.recursion, "the program could not run nested on a CPU");
    once(logged_busy_, missed.busy, "the counts were held by a run the program interrupted");
    once(logged_waiting_, missed.waiting_listeners_full,
         fmt::format("more than {} listeners waiting for their ports", kMaxWaitingListeners));
  }
  // Reads every entry of the counts into keys_ and values_ (read_ of them). While the
  // keys in use are few, each is looked up on its own: the keys are known from the last
  // sweep and from new_keys, where the program puts every key it adds, so the work
  // follows the groups. Else, or when new_keys overflowed, the whole map is swept (its
  // cost follows the map's buckets).
  util::Status ReadAll() {
    if (known_ready_ && known_.size() <= kLookUpBelow) {
      const std::uint64_t lost = __atomic_load_n(&skel_->bss->new_keys_lost, __ATOMIC_ACQUIRE);
      if (auto st = TakeNewKeys(); !st) return st;
      const int fd = bpf_map__fd(skel_->maps.counts);
      if (keys_.size() < known_.size()) {
        keys_.resize(known_.size());
        values_.resize(known_.size());
      }
      read_ = 0;
      for (auto it = known_.begin(); it != known_.end();) {
        if (bpf_map_lookup_elem_flags(fd, &*it, &values_[read_], BPF_F_LOCK) == 0) {
          keys_[read_++] = *it;
          ++it;
        } else if (errno == ENOENT) {
          it = known_.erase(it);  // removed; comes back through new_keys if added again
        } else {
          return Failure("reading the counts", errno);
        }
      }
      // A key that had no room in new_keys meanwhile is found by a sweep.
      if (__atomic_load_n(&skel_->bss->new_keys_lost, __ATOMIC_ACQUIRE) == lost && lost == lost_seen_) return {};
    }
    const std::uint64_t lost = __atomic_load_n(&skel_->bss->new_keys_lost, __ATOMIC_ACQUIRE);
    if (auto st = TakeNewKeys(); !st) return st;
    if (auto st = Sweep(); !st) return st;
    // With many keys the reads sweep anyway: known_ is kept only for few.
    known_.clear();
    known_ready_ = read_ <= kLookUpBelow;
    if (known_ready_) known_.insert(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(read_));
    lost_seen_ = lost;
    return {};
  }

  // Adds the keys the program put in new_keys since the last call to known_.
  util::Status TakeNewKeys() {
    if (new_keys_ == nullptr) {
      new_keys_.reset(ring_buffer__new(bpf_map__fd(skel_->maps.new_keys), &Source::NewKey, this, nullptr));
      if (new_keys_ == nullptr) return Failure("reading the new keys", errno);
    }
    if (int err = ring_buffer__consume(new_keys_.get()); err < 0) return Failure("reading the new keys", err);
    return {};
  }

  static int NewKey(void* self, void* data, std::size_t size) {
    if (size >= sizeof(CountKey) && static_cast<Source*>(self)->known_ready_) {
      CountKey key;
      std::memcpy(&key, data, sizeof key);
      static_cast<Source*>(self)->known_.insert(key);
    }
    return 0;
  }

  // Reads every entry of the counts into keys_ and values_ (read_ of them), bucket by bucket.
  util::Status Sweep() {
    const int fd = bpf_map__fd(skel_->maps.counts);
    if (keys_.empty()) {
      keys_.resize(kBatch);
      values_.resize(kBatch);
    }
    read_ = 0;
    std::uint32_t cursor = 0;
    bool first = true;
    bpf_map_batch_opts opts{};
    opts.sz = sizeof(opts);
    opts.elem_flags = BPF_F_LOCK;
    for (;;) {
      if (keys_.size() - read_ < kBatch) {
        keys_.resize(keys_.size() + kBatch);
        values_.resize(values_.size() + kBatch);
      }
      __u32 n = static_cast<__u32>(keys_.size() - read_);
      std::uint32_t next = 0;
      const int err = bpf_map_lookup_batch(fd, first ? nullptr : &cursor, &next, &keys_[read_], &values_[read_],
                                           &n, &opts);
      read_ += n;
      if (err != 0 && errno == ENOENT) return {};
      if (err != 0 && errno == ENOSPC) {
        // One bucket holds more entries than there was room for: make more and ask again.
        keys_.resize(keys_.size() * 2);
        values_.resize(values_.size() * 2);
        continue;
      }
      if (err != 0) return Failure("reading the counts", errno);
      cursor = next;
      first = false;
    }
  }

  static constexpr std::size_t kBatch = 4096;
  static constexpr std::size_t kMaxWaitingListeners = 4096;  // the map's size
  // Up to this many keys in use, reads look them up one by one (a system call each)
  // rather than sweep the map's kMaxCountKeys buckets.
  static constexpr std::size_t kLookUpBelow = 1024;
  // How often the program's losses are looked at, and the least time between two walks
  // that no loss asked for.
  static constexpr std::chrono::seconds kLossCheck{1};
  static constexpr std::chrono::seconds kMinPeriod{10};

  struct KeyHash {
    std::size_t operator()(const CountKey& key) const {
      return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(&key), sizeof key));
    }
  };
  struct KeyEqual {
    bool operator()(const CountKey& a, const CountKey& b) const { return std::memcmp(&a, &b, sizeof a) == 0; }
  };
  struct RingBufferDeleter {
    void operator()(ring_buffer* rb) const { ring_buffer__free(rb); }
  };

  Skeleton skel_;
  std::uint32_t netns_;
  bool every_namespace_;
  std::uint32_t max_groups_;
  bpf_link* walk_;  // the iterator's link
  std::mutex mu_;
  // Guarded by mu_: the losses when the own namespace's last walk began; when the next
  // walk is due without a loss; the namespaces walked at least once; every other
  // namespace's link, those to walk at the next scrape, those that could not be joined
  // and those whose last walk could not count everything.
  Losses seen_;
  std::chrono::steady_clock::time_point next_period_;
  std::set<std::uint32_t> walked_;
  std::map<std::uint64_t, std::string> links_;
  std::set<std::uint64_t> due_;
  std::set<std::uint64_t> unwalkable_;
  std::set<std::uint64_t> incomplete_;
  bool own_complete_ = true;
  std::atomic<bool> complete_{true};
  std::atomic<std::uint64_t> repair_walks_{0};
  std::atomic<std::uint64_t> repaired_added_{0};
  std::atomic<std::uint64_t> repaired_removed_{0};
  std::vector<CountKey> keys_;      // guarded by mu_
  std::vector<CountValue> values_;  // guarded by mu_
  std::size_t read_ = 0;            // guarded by mu_
  // The keys in use as far as the reads know (guarded by mu_): complete from the first
  // sweep on (known_ready_) as long as new_keys lost nothing since (lost_seen_).
  std::unordered_set<CountKey, KeyHash, KeyEqual> known_;
  bool known_ready_ = false;
  std::uint64_t lost_seen_ = 0;
  std::unique_ptr<ring_buffer, RingBufferDeleter> new_keys_;  // guarded by mu_
  std::atomic<bool> logged_full_{false};
  std::atomic<bool> logged_no_memory_{false};
  std::atomic<bool> logged_recursion_{false};
  std::atomic<bool> logged_busy_{false};
  std::atomic<bool> logged_waiting_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // guarded by stop_mu_
  std::thread repairer_;
};

std::atomic<BpfSource*> process_source{nullptr};

}  // namespace

std::string MissingKernelFeature(const btf* vmlinux) {
  if (btf__find_by_name_kind(vmlinux, "btf_trace_inet_sock_set_state", BTF_KIND_TYPEDEF) < 0) {
    return "the tracepoint sock:inet_sock_set_state";
  }
  if (btf__find_by_name_kind(vmlinux, "bpf_iter__tcp", BTF_KIND_STRUCT) < 0) {
    return "the TCP socket iterator (struct bpf_iter__tcp, Linux 5.9)";
  }
  if (!HasMember(vmlinux, "bpf_prog_stats", "misses")) {
    return "per-program recursion statistics (bpf_prog_stats.misses, Linux 5.12)";
  }
  // Before it the iterator showed each socket without its lock, so a walk could count a
  // socket as it closed.
  if (btf__find_by_name_kind(vmlinux, "bpf_tcp_iter_state", BTF_KIND_STRUCT) < 0) {
    return "a TCP socket iterator that locks each socket (struct bpf_tcp_iter_state, Linux 5.15)";
  }
  return {};
}

bool Built() { return true; }

BpfSource* ProcessSource() { return process_source.load(std::memory_order_acquire); }

util::Result<BpfSource*> OpenProcessSource(bool every_namespace, std::uint32_t max_groups) {
  static std::shared_ptr<BpfSource> kept;
  if (kept != nullptr) return kept.get();
  auto opened = Open(every_namespace, max_groups);
  if (!opened) return std::unexpected(std::move(opened).error());
  kept = std::move(*opened);
  process_source.store(kept.get(), std::memory_order_release);
  return kept.get();
}

util::Result<std::shared_ptr<BpfSource>> Open(bool every_namespace, std::uint32_t max_groups) {
  libbpf_set_print(LibbpfPrint);
  struct stat ns {};
  if (::stat("/proc/self/ns/net", &ns) != 0) return Failure("reading /proc/self/ns/net", errno);
  if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) {
    return util::Fail("--tcp.source=ebpf: the kernel has no BTF (/sys/kernel/btf/vmlinux is missing), which the "
                      "BPF program needs");
  }
  btf* vmlinux = btf__load_vmlinux_btf();
  if (vmlinux == nullptr) return Failure("reading the kernel's BTF", errno);
  const std::string missing = MissingKernelFeature(vmlinux);
  btf__free(vmlinux);
  if (!missing.empty()) {
    return util::Fail(fmt::format("--tcp.source=ebpf: the kernel lacks {}, which the BPF program needs", missing));
  }
  Skeleton skel(conn_count__open());
  if (!skel) return Failure("opening the BPF program", errno);
  skel->rodata->target_netns = every_namespace ? 0 : static_cast<std::uint32_t>(ns.st_ino);
  skel->rodata->own_netns = static_cast<std::uint32_t>(ns.st_ino);
  // Another namespace may hold a quarter of the groups, all others together seven eighths.
  skel->rodata->namespace_share = std::max<std::int64_t>(1, max_groups / 4);
  skel->rodata->others_share = std::max<std::int64_t>(1, max_groups - max_groups / 8);
  if (int err = bpf_map__set_max_entries(skel->maps.counts, max_groups); err != 0) {
    return Failure("sizing the counts", err);
  }
  if (int err = conn_count__load(skel.get()); err != 0) return Failure("loading the BPF program", err);
  if (bpf_link* link = bpf_program__attach(skel->progs.on_state_change); link == nullptr) {
    return Failure("attaching to the tracepoint inet_sock_set_state", errno);
  } else {
    skel->links.on_state_change = link;
  }
  // Attached first, then walk the sockets that exist: a socket that changes state
  // meanwhile is seen both ways and counted once.
  bpf_link* walk = bpf_program__attach_iter(skel->progs.walk, nullptr);
  if (walk == nullptr) return Failure("attaching the TCP socket iterator", errno);
  const auto inode = static_cast<std::uint32_t>(ns.st_ino);
  auto source = std::make_shared<Source>(std::move(skel), inode, every_namespace, max_groups, walk);
  if (auto walked = source->SeedNamespace(inode, "/proc/self/ns/net"); !walked) {
    return std::unexpected(std::move(walked).error());
  }
  return source;
}

}  // namespace conntally::ebpf
