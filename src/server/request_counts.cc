/*
 * Gives each route kind its metric label and keeps a fixed table of relaxed atomic counters: one
 * row per route in kRouteKinds order and one column per status from kFirst to kLast. Add and Get
 * share the same range check and index, and ForEach walks the whole table.
 */
#include "server/request_counts.h"

namespace conntally::server {

std::string_view RouteKindName(RouteKind kind) {
  switch (kind) {
    case RouteKind::kMetrics:
      return "metrics";
    case RouteKind::kHealthz:
      return "healthz";
    case RouteKind::kLanding:
      return "landing";
    case RouteKind::kFavicon:
      return "favicon";
    case RouteKind::kOther:
      break;
  }
  return "other";
}

void RequestCounts::Add(RouteKind kind, int status) {
  // Out-of-range statuses are dropped rather than indexed: 600 would land one past the last
  // column.
  if (status < kFirst || status > kLast) return;
  counts_[static_cast<std::size_t>(kind)][static_cast<std::size_t>(status - kFirst)].fetch_add(
      1, std::memory_order_relaxed);
}

std::uint64_t RequestCounts::Get(RouteKind kind, int status) const {
  if (status < kFirst || status > kLast) return 0;
  return counts_[static_cast<std::size_t>(kind)][static_cast<std::size_t>(status - kFirst)].load(
      std::memory_order_relaxed);
}

void RequestCounts::ForEach(const std::function<void(RouteKind, int, std::uint64_t)>& f) const {
  for (RouteKind kind : kRouteKinds) {
    const auto& row = counts_[static_cast<std::size_t>(kind)];
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::uint64_t n = row[i].load(std::memory_order_relaxed);
      // Column i maps back to status kFirst + i, so column 304 reports 404; empty cells are
      // skipped.
      if (n != 0) f(kind, kFirst + static_cast<int>(i), n);
    }
  }
}

}  // namespace conntally::server
