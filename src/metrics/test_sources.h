// A count source for tests: the rows of a crafted /proc root's tables handed out as groups,
// one per local endpoint and state with its number of rows, the way a source that keeps
// counts hands them out. It counts how often both tables were read. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sockets/count_source.h"

namespace conntally::metrics::fakes {

class GroupedSource final : public sockets::CountSource {
 public:
  enum class Order { kFirstRow, kReversed };  // of each group's first row

  explicit GroupedSource(std::string proc_root, Order order = Order::kFirstRow)
      : tables_(std::move(proc_root)), order_(order) {}

  util::Status Visit(sockets::Table table, const sockets::GroupVisitor& visit) override {
    std::vector<std::pair<sockets::ConnEntry, std::uint64_t>> groups;
    auto st = tables_.Visit(table, [&](const sockets::ConnEntry& row, std::uint64_t n) {
      sockets::ConnEntry local;
      local.localIP = row.localIP;
      local.localPort = row.localPort;
      local.state = row.state;
      auto same = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == local; });
      if (same == groups.end()) {
        groups.emplace_back(local, n);
      } else {
        same->second += n;
      }
    });
    if (!st) return st;
    if (order_ == Order::kReversed) std::reverse(groups.begin(), groups.end());
    for (const auto& [entry, n] : groups) visit(entry, n);
    return {};
  }

  TablesStatus VisitTables(const sockets::GroupVisitor& visit4, const sockets::GroupVisitor* visit6) override {
    ++reads;
    return CountSource::VisitTables(visit4, visit6);
  }

  int reads = 0;  // calls of VisitTables

 private:
  sockets::TableSource tables_;
  Order order_;
};

}  // namespace conntally::metrics::fakes
