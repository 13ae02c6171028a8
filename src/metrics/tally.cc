#include "metrics/tally.h"

#include <algorithm>

#include "logging/log.h"
#include "sockets/endpoint.h"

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
  // The seen set with the connections counted on each endpoint. Sized for one endpoint in
  // two rows: outgoing connections each have a local endpoint of their own.
  Counts seen(std::min<std::size_t>(entries.size() / 2, 1 << 14));
  {
    std::lock_guard lock(first_seen.mu_);
    for (const ConnEntry& entry : entries) {
      if (entry.state != sockets::kStateEstablished) continue;
      if (!entry.localIP.IsV4() && !entry.localIP.IsV4Mapped()) {
        logging::Logf(logging::Level::kWarn, "无效的连接地址格式: {}", Endpoint::Local(entry));
        continue;
      }
      const std::uint64_t key = EndpointKey(entry.localIP.V4Value(), entry.localPort);
      auto [count, new_in_pass] = seen.TryEmplace(key, 0);
      ++*count;
      // Only the first row of an endpoint in a pass can find it missing from the table.
      if (new_in_pass && first_seen.times_.TryEmplace(key, pass_time).second) {
        logging::Logf(logging::Level::kDebug, "新连接首次出现: {}", KeyEndpoint(key));
      }
    }

    first_seen.times_.EraseIf([&](std::uint64_t key, FirstSeen::TimePoint) {
      if (seen.Contains(key)) return false;
      logging::Logf(logging::Level::kDebug, "连接已关闭，移除跟踪: {}", KeyEndpoint(key));
      return true;
    });
  }

  if (seen.size() != 0) logging::Logf(logging::Level::kInfo, "当前跟踪的连接数: {}", seen.size());

  Counts per_port(std::min<std::size_t>(seen.size(), 1 << 16));
  seen.ForEach([&](std::uint64_t key, std::uint64_t count) { *per_port.TryEmplace(KeyPort(key), 0).first += count; });
  Tally tally;
  tally.reserve(per_port.size());
  per_port.ForEach([&](std::uint64_t port, std::uint64_t count) {
    tally.emplace(TallyKey(static_cast<std::uint16_t>(port)), count);
  });
  return tally;
}

}  // namespace conntally::metrics
