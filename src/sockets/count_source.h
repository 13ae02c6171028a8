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
#include <vector>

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

  // The IPv4 table's groups to `visit4`, then, when `visit6` is set, the IPv6 table's,
  // each table's status apart. The default visits one table after the other; a source
  // that keeps both tables in one place reads it once.
  struct TablesStatus {
    util::Status tcp4;
    util::Status tcp6;
  };
  virtual TablesStatus VisitTables(const GroupVisitor& visit4, const GroupVisitor* visit6);

  // Whether the counts of the last read are known whole: false while a source that keeps
  // counts knows that some sockets are missing from them.
  virtual bool Complete() const { return true; }

  // Whether the source holds the groups of every network namespace of the host, not its
  // own alone (then VisitNamespaces and SeedNamespace serve).
  virtual bool CountsEveryNamespace() const { return false; }

  // Called once per group of any namespace with that namespace's inode and the table.
  using NamespaceGroupVisitor =
      std::function<void(std::uint64_t netns, Table table, const ConnEntry& entry, std::uint64_t count)>;
  // From one read, every namespace's IPv4 groups, then, when `tcp6`, their IPv6 groups.
  // The default: an error, as a source of one namespace has no others.
  virtual util::Status VisitNamespaces(bool tcp6, const NamespaceGroupVisitor& visit);

  // The namespaces whose sockets the source needs walked again (SeedNamespace) before a
  // read serves them exactly: a listener there waits for the port the kernel chooses.
  // The own namespace is walked by the reads themselves. The default: none.
  virtual std::vector<std::uint64_t> NamespacesToWalk() { return {}; }

  // Takes in the sockets that namespace `inode` held before the source saw it, entering
  // it through `ns_link` ("<proc>/<pid>/ns/net" of one of its processes). Counting it
  // twice costs a walk and changes nothing. The default does nothing.
  virtual util::Status SeedNamespace(std::uint64_t inode, const std::string& ns_link);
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
