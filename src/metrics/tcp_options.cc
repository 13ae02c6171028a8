/*
 * Declares the `tcp.*` options on a flag set and binds each one to a file-local variable. Custom
 * flags::Value classes check ranges and names before they write to their variable, so a refused
 * value leaves the variable as it was. After the parse, the getters read those variables, and
 * ScrapeOptionsFromFlags gathers them into one ScrapeOptions. The expected order is
 * DeclareTcpOptions, then the parse, then OpenScrapeSource, and only then the getters and
 * ScrapeOptionsFromFlags.
 */
#include "metrics/tcp_options.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "ebpf/bpf_source.h"
#include "flags/value.h"

namespace conntally::metrics {
namespace {

// Atomic because TcpV6Option loads it with acquire ordering; every other variable here is a plain
// read.
std::atomic<bool> tcpv6{false};
bool simple = false;
// Stays 0 until the flag set writes it. A value written through PortFilterValue is always -1 or in
// 1..65535.
std::int64_t port = 0;
std::int64_t duration = 0;
bool scrape_tcp6 = false;
bool inbound_only = false;
bool all_netns = false;
bool netns_user_owned = false;
std::int64_t netns_max = 0;
std::int64_t netns_max_series = 0;
std::chrono::nanoseconds netns_budget{0};
bool source_ebpf = false;
bool listeners = false;
// Starts at ebpf::kMaxCountKeys, the same value that Clear restores and that the flag's default
// text spells out.
std::int64_t ebpf_max_groups = ebpf::kMaxCountKeys;

// The eBPF counts' size: from 64 groups to 16 Mi.
class MaxGroupsValue final : public flags::Value {
 public:
  explicit MaxGroupsValue(std::int64_t* target) : target_(target) {}
  // Parses into a local first, so a refused value leaves *target_ unchanged. Both bounds are
  // inclusive: "63" and "16777217" fail, while "64" and "16777216" are stored.
  util::Status Set(std::string_view text) override {
    auto value = flags::ReadInteger(text);
    if (!value) return std::unexpected(std::move(value).error());
    if (*value < 64 || *value > (std::int64_t{1} << 24)) {
      return util::Fail(
          fmt::format("invalid value \"{}\" for flag 'tcp.ebpf-max-groups': must be from 64 to 16777216", text));
    }
    *target_ = *value;
    return {};
  }
  // Resets to kMaxCountKeys rather than zero, matching the variable's initial value.
  void Clear() override { *target_ = ebpf::kMaxCountKeys; }

 private:
  std::int64_t* target_;
};

class PortFilterValue final : public flags::Value {
 public:
  explicit PortFilterValue(std::int64_t* target) : target_(target) {}
  // Range checks are left to ReadPortFilter, so the flag and direct callers refuse the same values
  // with the same message.
  util::Status Set(std::string_view text) override {
    auto value = ReadPortFilter(text);
    if (!value) return std::unexpected(std::move(value).error());
    *target_ = *value;
    return {};
  }
  // Clear gives 0, not -1, the same as the variable's initial value.
  void Clear() override { *target_ = 0; }

 private:
  std::int64_t* target_;
};

class SourceValue final : public flags::Value {
 public:
  explicit SourceValue(bool* ebpf) : ebpf_(ebpf) {}
  util::Status Set(std::string_view text) override {
    // The match is exact and case-sensitive, so "EBPF" or " proc" is refused.
    if (text != "proc" && text != "ebpf") {
      return util::Fail(fmt::format("invalid value \"{}\" for flag 'tcp.source': must be proc or ebpf", text));
    }
    *ebpf_ = text == "ebpf";
    return {};
  }
  void Clear() override { *ebpf_ = false; }

 private:
  bool* ebpf_;
};

// An integer or a duration that must not be below zero (zero: no limit).
template <typename T>
class NoLimitOrMoreValue final : public flags::Value {
 public:
  // `reader` makes a flags::Value bound to a given T*, such as flags::IntegerValue or
  // flags::DurationValue. `name` is kept only as a view, and the callers here pass string
  // literals, which last for the whole program.
  NoLimitOrMoreValue(std::string_view name, T* target, std::unique_ptr<flags::Value> (*reader)(T*))
      : name_(name), target_(target), reader_(reader) {}
  util::Status Set(std::string_view text) override {
    T value{};
    // A fresh reader parses into the local `value` on every Set. That way a syntax error or a
    // negative number never reaches *target_. For example, "-3s" for `tcp.netns-budget` parses to
    // negative nanoseconds and is then refused by the next check.
    if (auto st = reader_(&value)->Set(text); !st) return st;
    // T{} is zero for both int64_t and nanoseconds, so 0 is accepted and means no limit.
    if (value < T{}) {
      return util::Fail(fmt::format("invalid value \"{}\" for flag '{}': must be 0 (no limit) or more", text, name_));
    }
    *target_ = value;
    return {};
  }
  void Clear() override { *target_ = T{}; }

 private:
  std::string_view name_;
  T* target_;
  std::unique_ptr<flags::Value> (*reader_)(T*);
};

}  // namespace

// A parse error is returned as it is. "-1" and "443" pass, while "0", "-2" and "65536" fail with
// the port message.
util::Result<std::int64_t> ReadPortFilter(std::string_view text) {
  auto value = flags::ReadInteger(text);
  if (!value) return value;
  if (*value != -1 && (*value < 1 || *value > 65535)) {
    return util::Fail(
        fmt::format("invalid value \"{}\" for flag 'tcp.port': must be -1 (every port) or from 1 to 65535", text));
  }
  return value;
}

// Each Default is handed over as text, so it goes through the same Value as a command-line value.
// For example, "-1" for `tcp.port` passes ReadPortFilter.
void DeclareTcpOptions(flags::FlagSet& set) {
  set.Declare("tcp.tcpv6", "是否监控 TCPV6 套接字").Default("true").Boolean(&tcpv6);
  set.Declare("tcp.simple", "是否只创建一个简单的指标").Default("false").Boolean(&simple);
  set.Declare("tcp.port", "要监控的端口，-1 表示监控所有端口")
      .Default("-1")
      .Bind(std::make_unique<PortFilterValue>(&port));
  set.Declare("tcp.duration", "连接被视为长期连接的最小持续时间（秒）").Default("6").Integer(&duration);
  set.Declare("tcp.scrape-tcp6",
              "Also count /proc/net/tcp6: IPv4 clients of IPv6 listeners as tcp_version 4, IPv6 clients as 6")
      .Default("false")
      .Boolean(&scrape_tcp6);
  set.Declare("tcp.inbound-only",
              "Count only connections on ports with a listening socket (no client ends of outbound connections)")
      .Default("false")
      .Boolean(&inbound_only);
  set.Declare("tcp.all-netns",
              "Also count every other network namespace with a process, samples labelled netns, container_id "
              "and pod_uid")
      .Default("false")
      .Boolean(&all_netns);
  set.Declare("tcp.netns-user-owned",
              "With --tcp.all-netns, also count the namespaces owned by a user namespace other than the daemon's "
              "(rootless containers, unshare -r), which any user can make")
      .Default("false")
      .Boolean(&netns_user_owned);
  set.Declare("tcp.netns-max",
              "With --tcp.all-netns, the most network namespaces a scrape reads, the daemon's own among them; 0: no "
              "limit")
      .Default("256")
      .Bind(std::make_unique<NoLimitOrMoreValue<std::int64_t>>("tcp.netns-max", &netns_max, &flags::IntegerValue));
  set.Declare("tcp.netns-max-series",
              "With --tcp.all-netns, the most samples served per other network namespace (its lowest ports); 0: no "
              "limit")
      .Default("1000")
      .Bind(std::make_unique<NoLimitOrMoreValue<std::int64_t>>("tcp.netns-max-series", &netns_max_series,
                                                               &flags::IntegerValue));
  set.Declare("tcp.netns-budget",
              "With --tcp.all-netns, the time after which a scrape reads no further network namespace; 0s: no limit")
      .Default("5s")
      .Bind(std::make_unique<NoLimitOrMoreValue<std::chrono::nanoseconds>>("tcp.netns-budget", &netns_budget,
                                                                           &flags::DurationValue));
  set.Declare("tcp.source",
              "Where scrapes get the sockets they count: proc (read the socket tables) or ebpf (counts kept by a BPF "
              "program as connections change state; needs CAP_BPF and CAP_PERFMON)")
      .Default("proc")
      .Bind(std::make_unique<SourceValue>(&source_ebpf));
  // The default text comes from ebpf::kMaxCountKeys, so it cannot drift from the initial value or
  // from Clear.
  set.Declare("tcp.ebpf-max-groups",
              "With --tcp.source=ebpf: how many groups (namespace, local address, port and state in use at once) the "
              "counts hold; kernel memory of about 120 bytes each is taken at start")
      .Default(std::to_string(ebpf::kMaxCountKeys))
      .Bind(std::make_unique<MaxGroupsValue>(&ebpf_max_groups));
  set.Declare("tcp.listeners",
              "Also serve per listening port its accept queue length and limit, dropped connection attempts and "
              "half-open handshakes (socket diagnostics; other namespaces need CAP_SYS_ADMIN)")
      .Default("false")
      .Boolean(&listeners);
}

// The acquire load pairs with the variable being atomic. The remaining getters are plain reads,
// meaningful only after the parse.
bool TcpV6Option() { return tcpv6.load(std::memory_order_acquire); }
bool TcpSimpleOption() { return simple; }
std::int64_t TcpPortOption() { return port; }
std::int64_t TcpDurationOption() { return duration; }
bool TcpScrapeTcp6Option() { return scrape_tcp6; }
bool TcpInboundOnlyOption() { return inbound_only; }
bool TcpAllNetnsOption() { return all_netns; }
bool TcpNetnsUserOwnedOption() { return netns_user_owned; }
std::int64_t TcpNetnsMaxOption() { return netns_max; }
std::int64_t TcpNetnsMaxSeriesOption() { return netns_max_series; }
std::chrono::nanoseconds TcpNetnsBudgetOption() { return netns_budget; }
bool TcpSourceEbpfOption() { return source_ebpf; }
bool TcpListenersOption() { return listeners; }

ScrapeOptions ScrapeOptionsFromFlags() {
  // `source` is left null for "proc", which means scrapes read the socket tables. For "ebpf" it
  // takes whatever ebpf::ProcessSource returns at the time of the call.
  return ScrapeOptions{.tcp6 = scrape_tcp6,
                       .inbound_only = inbound_only,
                       .port = port,
                       .all_netns = all_netns,
                       .netns_user_owned = netns_user_owned,
                       .netns_max = netns_max,
                       .netns_max_series = netns_max_series,
                       .netns_budget = netns_budget,
                       .listeners = listeners,
                       .source = source_ebpf ? ebpf::ProcessSource() : nullptr};
}

// Does not look at `source_ebpf`; it returns ebpf::ProcessSource directly.
sockets::CountSource* OpenedCountSource() { return ebpf::ProcessSource(); }

util::Status OpenScrapeSource() {
  // "proc" has nothing to open, so this succeeds without touching the eBPF code.
  if (!source_ebpf) return {};
  // With `tcp.all-netns` the program counts every namespace.
  auto opened = ebpf::OpenProcessSource(all_netns, static_cast<std::uint32_t>(ebpf_max_groups));
  // Only the error is forwarded. The opened value is dropped here and reached later through
  // ebpf::ProcessSource.
  if (!opened) return std::unexpected(std::move(opened).error());
  return {};
}

}  // namespace conntally::metrics
