// CountSource: where a scrape gets the sockets it counts. The kernel's socket tables, read
// row by row, are one source; counts kept as the sockets change state are another. A
// source hands out groups: sockets of one table that share a state and a local endpoint,
// with how many there are. A table read gives every row as a group of one.
//
// A group's entry carries the local address, local port and state; its remote end, uid
// and inode are left empty by sources that do not know them. Implementations say whether
// they are safe to use from several threads; both of ours are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sockets/conn_entry.h"
#include "util/error.h"

namespace conntally::sockets {

// The socket tables a source serves: IPv4 ("/proc/net/tcp") and IPv6 ("/proc/net/tcp6",
// IPv4-mapped local addresses included).
enum class Table { kTcp4, kTcp6 };

// Called once per group; `count` is at least 1.
using GroupVisitor = std::function<void(const ConnEntry& entry, std::uint64_t count)>;

class CountSource {
 public:
  virtual ~CountSource() = default;
  // Visits the groups of `table`. On error the groups already visited are incomplete and
  // the error says why.
  virtual util::Status Visit(Table table, const GroupVisitor& visit) = 0;
};

// The tables "<proc_root>/net/tcp" and "<proc_root>/net/tcp6", each row a group of one,
// in file order. Safe from any number of threads.
class TableSource final : public CountSource {
 public:
  explicit TableSource(std::string proc_root = "/proc") : proc_root_(std::move(proc_root)) {}
  util::Status Visit(Table table, const GroupVisitor& visit) override;

 private:
  std::string proc_root_;
};

}  // namespace conntally::sockets
