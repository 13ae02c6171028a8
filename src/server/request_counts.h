// RequestCounts: the replies the server sent, per route and status code, as plain
// counters that the exporter's own metrics read.
//
// The routes are a closed set, so a crafted path never makes a new series. Lock-free: one
// atomic per route and code, counted from any thread, read from any other.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

namespace conntally::server {

enum class RouteKind { kMetrics, kHealthz, kLanding, kFavicon, kOther };

inline constexpr std::array<RouteKind, 5> kRouteKinds = {RouteKind::kMetrics, RouteKind::kHealthz,
                                                         RouteKind::kLanding, RouteKind::kFavicon,
                                                         RouteKind::kOther};

// "metrics", "healthz", "landing", "favicon", "other".
std::string_view RouteKindName(RouteKind kind);

class RequestCounts {
 public:
  // Counts one reply; a status outside 100..599 is not counted.
  void Add(RouteKind kind, int status);
  std::uint64_t Get(RouteKind kind, int status) const;
  // Calls `f` for every route and status with a count above zero, routes in the order of
  // kRouteKinds and statuses rising.
  void ForEach(const std::function<void(RouteKind, int status, std::uint64_t count)>& f) const;

 private:
  static constexpr int kFirst = 100, kLast = 599;
  std::array<std::array<std::atomic<std::uint64_t>, kLast - kFirst + 1>, kRouteKinds.size()> counts_{};
};

}  // namespace conntally::server
