#include "metrics/tally.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <memory>
#include <utility>

#include "logging/log.h"
#include "sockets/endpoint.h"
#include "util/object_pool.h"

namespace conntally::metrics {
namespace {

using sockets::ConnEntry;
using sockets::Endpoint;

// An endpoint with a one-colon text as one number: its IPv4 address above its port.
std::uint64_t EndpointKey(std::uint32_t v4, std::uint16_t port) {
  return static_cast<std::uint64_t>(v4) << 16 | port;
}
std::uint16_t KeyPort(std::uint64_t key) { return static_cast<std::uint16_t>(key & 0xffff); }
Endpoint KeyEndpoint(std::uint64_t key) {
  return Endpoint::V4(static_cast<std::uint32_t>(key >> 16), KeyPort(key));
}

using Counts = internal::KeyTable<std::uint64_t>;

// "0.0.0.0:<port>".
std::string TallyKey(std::uint16_t port) {
  char text[16] = "0.0.0.0:";
  char* end = text + 8;
  char digits[5];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + port % 10);
    port = static_cast<std::uint16_t>(port / 10);
  } while (port != 0);
  while (n > 0) *end++ = digits[--n];
  return std::string(text, static_cast<std::size_t>(end - text));
}

// Up to this many endpoints a pass sums and sorts its ports with small tables; beyond it
// with tables indexed by port.
constexpr std::size_t kFewPorts = 512;

// A number that orders ports as their decimal texts order byte by byte: the port's digits
// moved to the left of five places (22 → 22000, 219 → 21900), then its number of digits,
// so that a text comes right after its prefixes ("22" < "220" < "2200"). Computed, not
// looked up: a table of the 65,536 ports in text order would stay resident for good.
constexpr std::uint32_t kTextKeys = 100000 * 5;  // "9" moved left is 90000

std::uint32_t TextKey(std::uint16_t port) {
  const std::uint32_t p = port;
  if (p < 10) return p * 10000 * 5;
  if (p < 100) return p * 1000 * 5 + 1;
  if (p < 1000) return p * 100 * 5 + 2;
  if (p < 10000) return p * 10 * 5 + 3;
  return p * 5 + 4;
}

// The port whose TextKey is `key`.
std::uint16_t TextKeyPort(std::uint32_t key) {
  const std::uint32_t left = key / 5;
  switch (key % 5) {
    case 0:
      return static_cast<std::uint16_t>(left / 10000);
    case 1:
      return static_cast<std::uint16_t>(left / 1000);
    case 2:
      return static_cast<std::uint16_t>(left / 100);
    case 3:
      return static_cast<std::uint16_t>(left / 10);
    default:
      return static_cast<std::uint16_t>(left);
  }
}

// Sorts counts of distinct ports by the ports' texts.
void SortCountsByText(std::vector<PortCount>& counts) {
  std::vector<std::pair<std::uint32_t, PortCount>> keyed;
  keyed.reserve(counts.size());
  for (const PortCount& c : counts) keyed.emplace_back(TextKey(c.port), c);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = keyed[i].second;
}

// The key of an untracked row: its port, and above it whether its version is 6.
std::uint64_t UntrackedKey(std::uint16_t port, int version) {
  return (version == 6 ? std::uint64_t{1} << 16 : 0) | port;
}
int KeyVersion(std::uint64_t untracked_key) { return untracked_key >> 16 != 0 ? 6 : 4; }

// Sorts distinct ports by their texts: each marked at its TextKey, then the marks read in
// order.
void SortByText(std::vector<std::uint16_t>& ports) {
  std::vector<std::uint64_t> present(kTextKeys / 64 + 1, 0);
  for (std::uint16_t p : ports) {
    const std::uint32_t key = TextKey(p);
    present[key >> 6] |= std::uint64_t{1} << (key & 63);
  }
  ports.clear();
  for (std::size_t word = 0; word < present.size(); ++word) {
    for (std::uint64_t bits = present[word]; bits != 0; bits &= bits - 1) {
      ports.push_back(TextKeyPort(static_cast<std::uint32_t>(word * 64 + std::countr_zero(bits))));
    }
  }
}

}  // namespace

FirstSeen firstSeen;

std::map<std::string, FirstSeen::TimePoint> FirstSeen::Snapshot() const {
  std::lock_guard lock(mu_);
  std::map<std::string, TimePoint> copy;
  times_.ForEach([&](std::uint64_t key, TimePoint time) { copy.emplace(KeyEndpoint(key).Text(), time); });
  return copy;
}

std::size_t FirstSeen::Size() const {
  std::lock_guard lock(mu_);
  return times_.size();
}

Tally countSockInfo(const Tally& previous, std::span<const ConnEntry> entries) {
  return countSockInfo(previous, entries, firstSeen, FirstSeen::Clock::now());
}

Tally countSockInfo(const Tally& /*previous*/, std::span<const ConnEntry> entries, FirstSeen& first_seen,
                    FirstSeen::TimePoint pass_time) {
  TallyPass pass;
  for (const ConnEntry& entry : entries) pass.Add(entry);
  return ToTally(pass.Finish(first_seen, pass_time));
}

// About how many endpoints recent passes counted, whatever thread made them: the same
// tables are read again and again, so a pass starts with room for about as many and
// rarely has to grow. A small pass (of a small table read beside a large one) lowers it by
// an eighth, a larger one raises it at once.
std::atomic<std::size_t> endpoints_hint{0};

std::size_t EndpointsRoom() {
  const std::size_t hint = endpoints_hint.load(std::memory_order_relaxed);
  return hint + hint / 8;
}

TallyPass::TallyPass(Connections counted)
    : seen_(std::max<std::size_t>(64, EndpointsRoom())), inbound_only_(counted == Connections::kInbound) {
  order_.reserve(EndpointsRoom());
}

TallyPass::TallyPass(UntrackedOnly, Connections counted)
    : seen_(64), inbound_only_(counted == Connections::kInbound) {}

void TallyPass::Add(const ConnEntry& entry, std::uint64_t n) {
  if (entry.state != sockets::kStateEstablished) {
    if (inbound_only_ && entry.state == sockets::kStateListen) listeners_.Add(entry.localIP, entry.localPort);
    return;
  }
  if (!entry.localIP.IsV4() && !entry.localIP.IsV4Mapped()) {
    invalid_.push_back({order_.size(), entry.localIP, entry.localPort});
    return;
  }
  const std::uint64_t key = EndpointKey(entry.localIP.V4Value(), entry.localPort);
  auto [count, first] = seen_.TryEmplace(key, 0);
  *count += n;
  if (first) order_.push_back(key);
  if (inbound_only_) NoteUncovered(entry, n, listeners_, uncovered_);
}

void TallyPass::AddUntracked(const ConnEntry& entry, std::uint64_t n) {
  if (entry.state != sockets::kStateEstablished) {
    if (inbound_only_ && entry.state == sockets::kStateListen) {
      untracked_listeners_.Add(entry.localIP, entry.localPort);
    }
    return;
  }
  if (!untracked_) untracked_.emplace();
  const bool v4 = entry.localIP.IsV4() || entry.localIP.IsV4Mapped();
  *untracked_->TryEmplace(UntrackedKey(entry.localPort, v4 ? 4 : 6), 0).first += n;
  if (inbound_only_) NoteUncovered(entry, n, untracked_listeners_, untracked_uncovered_);
}

void TallyPass::DropUntracked() {
  untracked_.reset();
  untracked_listeners_.Clear();
  untracked_uncovered_.clear();
}

void TallyPass::NoteUncovered(const ConnEntry& entry, std::uint64_t n, const sockets::Listeners& listeners,
                              std::vector<Uncovered>& uncovered) {
  // Only the listeners of the row's own table settle it now: those of the other table
  // may still be dropped.
  if (!listeners.Covers(entry.localIP, entry.localPort)) uncovered.push_back({Endpoint::Local(entry), n});
}

bool TallyPass::Covered(const Endpoint& e) const {
  return listeners_.Covers(e.address, e.port) || untracked_listeners_.Covers(e.address, e.port);
}

void TallyPass::LeaveOutUncovered(std::vector<PortCount>& counts) const {
  // Per port and version, the counted rows that no listener covers.
  Counts outbound;
  for (const auto* rows : {&uncovered_, &untracked_uncovered_}) {
    for (const auto& [e, n] : *rows) {
      if (Covered(e)) continue;
      const bool v4 = e.address.IsV4() || e.address.IsV4Mapped();
      *outbound.TryEmplace(UntrackedKey(e.port, v4 ? 4 : 6), 0).first += n;
    }
  }
  if (outbound.size() == 0) return;
  for (PortCount& c : counts) {
    if (const std::uint64_t* n = outbound.Find(UntrackedKey(c.port, c.version))) c.count -= *n;
  }
  std::erase_if(counts, [](const PortCount& c) { return c.count == 0; });
}

std::vector<PortCount> TallyPass::Finish(FirstSeen& first_seen, FirstSeen::TimePoint pass_time,
                                         WarnedEndpoints* warned) {
  WarnedEndpoints seen_invalid;
  {
    std::lock_guard lock(first_seen.mu_);
    // The endpoints in the order their first rows came, the IPv6 ones among them.
    auto invalid = invalid_.begin();
    for (std::size_t i = 0;; ++i) {
      for (; invalid != invalid_.end() && invalid->before == i; ++invalid) {
        if (warned != nullptr) {
          const auto key = std::make_pair(invalid->address.bytes, invalid->port);
          if (!seen_invalid.insert(key).second || warned->contains(key)) continue;
        }
        logging::Logf(logging::Level::kWarn, "无效的连接地址格式: {}", Endpoint{invalid->address, invalid->port});
      }
      if (i == order_.size()) break;
      if (first_seen.times_.TryEmplace(order_[i], pass_time).second) {
        logging::Logf(logging::Level::kDebug, "新连接首次出现: {}", KeyEndpoint(order_[i]));
      }
    }
    // Every endpoint of this pass is in the table now; when it holds no more than those,
    // none of its entries has gone.
    if (first_seen.times_.size() != seen_.size()) {
      first_seen.times_.EraseIf([&](std::uint64_t key, FirstSeen::TimePoint) {
        if (seen_.Contains(key)) return false;
        logging::Logf(logging::Level::kDebug, "连接已关闭，移除跟踪: {}", KeyEndpoint(key));
        return true;
      });
    }
  }
  if (warned != nullptr) *warned = std::move(seen_invalid);
  const std::size_t hint = endpoints_hint.load(std::memory_order_relaxed);
  endpoints_hint.store(std::max(seen_.size(), hint - hint / 8), std::memory_order_relaxed);
  if (seen_.size() != 0) logging::Logf(logging::Level::kInfo, "当前跟踪的连接数: {}", seen_.size());
  return PortCounts();
}

std::vector<PortCount> TallyPass::FinishUntracked() { return PortCounts(); }

std::vector<PortCount> TallyPass::PortCounts() {
  // Per port, then in the order of the ports' texts: the IPv4 counts of the tracked
  // endpoints and of the untracked rows first, then the IPv6 ones merged in.
  const std::size_t untracked = untracked_ ? untracked_->size() : 0;
  const auto for_each_untracked = [&](int version, auto&& f) {
    if (untracked == 0) return;
    untracked_->ForEach([&](std::uint64_t key, std::uint64_t count) {
      if (KeyVersion(key) == version) f(KeyPort(key), count);
    });
  };
  std::vector<PortCount> counts;
  if (order_.size() + untracked > kFewPorts) {
    // Many endpoints: sums in a table indexed by port, kept for a later pass and left all
    // zero. One is kept, as for the read windows: the monitor's pass and a scrape's seldom
    // overlap.
    static auto* const per_port_pool = new util::ObjectPool<std::array<std::uint32_t, 1 << 16>>(
        1, [] { return std::make_unique<std::array<std::uint32_t, 1 << 16>>(); });
    auto lease = per_port_pool->Take();
    std::array<std::uint32_t, 1 << 16>& per_port = *lease;
    std::vector<std::uint16_t> ports;
    seen_.ForEach([&](std::uint64_t key, std::uint64_t count) {
      std::uint32_t& sum = per_port[KeyPort(key)];
      if (sum == 0) ports.push_back(KeyPort(key));
      // A table has far fewer than 2^32 rows.
      sum += static_cast<std::uint32_t>(count);
    });
    for_each_untracked(4, [&](std::uint16_t port, std::uint64_t count) {
      std::uint32_t& sum = per_port[port];
      if (sum == 0) ports.push_back(port);
      sum += static_cast<std::uint32_t>(count);
    });
    SortByText(ports);
    counts.reserve(ports.size());
    for (std::uint16_t port : ports) counts.push_back({port, std::exchange(per_port[port], 0)});
  } else {
    Counts per_port(order_.size() + untracked);
    const auto add = [&](std::uint16_t port, std::uint64_t count) {
      auto [sum, first] = per_port.TryEmplace(port, 0);
      if (first) counts.push_back({port, 0});
      *sum += count;
    };
    for (std::uint64_t key : order_) add(KeyPort(key), *seen_.Find(key));
    for_each_untracked(4, add);
    for (PortCount& c : counts) c.count = *per_port.Find(c.port);
    SortCountsByText(counts);
  }

  std::vector<PortCount> v6;
  for_each_untracked(6, [&](std::uint16_t port, std::uint64_t count) { v6.push_back({port, count, 6}); });
  if (!v6.empty()) {
    SortCountsByText(v6);
    std::vector<PortCount> merged;
    merged.reserve(counts.size() + v6.size());
    // On a tie the IPv4 count comes first.
    auto v4 = counts.begin();
    for (const PortCount& c : v6) {
      const std::uint32_t key = TextKey(c.port);
      for (; v4 != counts.end() && TextKey(v4->port) <= key; ++v4) merged.push_back(*v4);
      merged.push_back(c);
    }
    merged.insert(merged.end(), v4, counts.end());
    counts = std::move(merged);
  }
  if (inbound_only_) LeaveOutUncovered(counts);
  return counts;
}

Tally ToTally(const std::vector<PortCount>& counts) {
  Tally tally;
  tally.reserve(counts.size());
  for (const PortCount& c : counts) {
    if (c.version == 4) tally.emplace(TallyKey(c.port), c.count);
  }
  return tally;
}

}  // namespace conntally::metrics
