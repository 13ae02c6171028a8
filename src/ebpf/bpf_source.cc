#include "ebpf/bpf_source.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ebpf/conn_count.skel.h"
#include "logging/log.h"

namespace conntally::ebpf {
namespace {

// The program's key and value, as its maps hold them.
struct CountKey {
  std::uint32_t netns;
  std::uint8_t family;
  std::uint8_t state;
  std::uint16_t port;
  std::uint8_t addr[16];
};
static_assert(sizeof(CountKey) == 24);

struct CountValue {
  std::uint32_t lock;  // the program's spin lock
  std::uint32_t dead;
  std::int64_t count;
};
static_assert(sizeof(CountValue) == 16);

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

class Source final : public BpfSource {
 public:
  Source(Skeleton skel, std::uint32_t netns) : skel_(std::move(skel)), netns_(netns) {}

  std::uint64_t Missed() const override {
    // The program adds to it atomically; its page is mapped into this process.
    return __atomic_load_n(&skel_->bss->missed, __ATOMIC_RELAXED);
  }

  util::Status Visit(sockets::Table table, const sockets::GroupVisitor& visit) override {
    const std::uint8_t family = table == sockets::Table::kTcp4 ? kAfInet : kAfInet6;
    std::lock_guard lock(mu_);
    if (auto st = ReadAll(); !st) return st;
    for (std::size_t i = 0; i < read_; ++i) {
      const CountKey& key = keys_[i];
      if (key.netns != netns_ || key.family != family || values_[i].count <= 0) continue;
      sockets::ConnEntry entry;
      entry.localIP.size = family == kAfInet ? 4 : 16;
      std::memcpy(entry.localIP.bytes.data(), key.addr, entry.localIP.size);
      entry.localPort = key.port;
      entry.state = key.state;
      visit(entry, static_cast<std::uint64_t>(values_[i].count));
    }
    if (const std::uint64_t missed = Missed(); missed != 0 && !missed_logged_.exchange(true)) {
      logging::Logf(logging::Level::kWarn,
                    "eBPF counts incomplete: {} sockets could not be counted (more than {} groups, or no kernel "
                    "memory); each stays uncounted while it lives",
                    missed, kMaxCountKeys);
    }
    return {};
  }

 private:
  // Reads every entry of the counts into keys_ and values_ (read_ of them).
  util::Status ReadAll() {
    const int fd = bpf_map__fd(skel_->maps.counts);
    if (keys_.empty()) {
      keys_.resize(kBatch);
      values_.resize(kBatch);
    }
    read_ = 0;
    std::uint32_t cursor = 0;
    bool first = true;
    LIBBPF_OPTS(bpf_map_batch_opts, opts, .elem_flags = BPF_F_LOCK);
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

  Skeleton skel_;
  std::uint32_t netns_;
  std::mutex mu_;
  std::vector<CountKey> keys_;      // guarded by mu_
  std::vector<CountValue> values_;  // guarded by mu_
  std::size_t read_ = 0;            // guarded by mu_
  std::atomic<bool> missed_logged_{false};
};

}  // namespace

bool Built() { return true; }

util::Result<std::shared_ptr<BpfSource>> Open() {
  libbpf_set_print(LibbpfPrint);
  struct stat ns {};
  if (::stat("/proc/self/ns/net", &ns) != 0) return Failure("reading /proc/self/ns/net", errno);
  if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) {
    return util::Fail("--tcp.source=ebpf: the kernel has no BTF (/sys/kernel/btf/vmlinux is missing), which the "
                      "BPF program needs");
  }
  Skeleton skel(conn_count__open());
  if (!skel) return Failure("opening the BPF program", errno);
  skel->rodata->target_netns = static_cast<std::uint32_t>(ns.st_ino);
  if (int err = bpf_map__set_max_entries(skel->maps.counts, kMaxCountKeys); err != 0) {
    return Failure("sizing the counts", err);
  }
  if (int err = conn_count__load(skel.get()); err != 0) return Failure("loading the BPF program", err);
  // Attach first, then walk the sockets that exist: a socket that changes state meanwhile
  // is seen both ways and counted once.
  if (int err = conn_count__attach(skel.get()); err != 0) {
    return Failure("attaching to the tracepoint inet_sock_set_state", err);
  }
  bpf_link* walk = bpf_program__attach_iter(skel->progs.seed, nullptr);
  if (walk == nullptr) return Failure("attaching the TCP socket iterator", errno);
  const int iter = bpf_iter_create(bpf_link__fd(walk));
  if (iter < 0) {
    const int err = errno;
    bpf_link__destroy(walk);
    return Failure("walking the existing sockets", err);
  }
  char sink[256];
  ssize_t n;
  while ((n = ::read(iter, sink, sizeof sink)) > 0 || (n < 0 && errno == EINTR)) {
  }
  const int err = n < 0 ? errno : 0;
  ::close(iter);
  bpf_link__destroy(walk);
  if (err != 0) return Failure("walking the existing sockets", err);
  return std::make_shared<Source>(std::move(skel), static_cast<std::uint32_t>(ns.st_ino));
}

}  // namespace conntally::ebpf
