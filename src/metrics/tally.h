// Established-connection tally: one pass over the rows of a socket table that counts the
// ESTABLISHED connections per local port, and `firstSeen`, the process-wide table of the
// local endpoints that the passes currently see.
//
// A pass (`countSockInfo`) counts every ESTABLISHED row whose local endpoint text has one
// ":" (an IPv4 or IPv4-mapped local address) under the key "0.0.0.0:<port>"; rows on one
// port at different local addresses add up under one key. A row with any other IPv6 local
// address is reported at warn and not counted. The pass also brings `firstSeen` up to date:
// an endpoint counted for the first time is added with the pass's start time and logged at
// debug; an endpoint no longer counted is removed and logged at debug. Every pass works on
// the same `firstSeen`, whichever table it read, and removes every entry it did not count
// itself.
//
// The tally a pass returns belongs to its caller. `firstSeen` is guarded by its own mutex,
// held from the pass's first look-up to the end of its sweep, so passes may run from any
// number of threads at once and their updates never interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/key_table.h"
#include "sockets/conn_entry.h"
#include "sockets/endpoint.h"
#include "sockets/listeners.h"

namespace conntally::metrics {

// "0.0.0.0:<port>" → number of ESTABLISHED connections on that local port. Holds a key only
// for ports with at least one counted connection; the keys are in no particular order.
using Tally = std::unordered_map<std::string, std::uint64_t>;

// The local endpoints currently seen, each with the start time of the pass that first
// counted it. Only endpoints with an IPv4 or IPv4-mapped address ever enter the table, and
// it holds them as (IPv4 address, port) numbers, which correspond one to one to their
// endpoint texts ("10.0.0.5:443"), so the passes never build a text to look one up. The
// one process-wide table is constructed before `main` runs; passes start from `main` on.
class FirstSeen {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;

  FirstSeen() = default;
  FirstSeen(const FirstSeen&) = delete;
  FirstSeen& operator=(const FirstSeen&) = delete;

  // Endpoint text → first-seen time, copied under the lock.
  std::map<std::string, TimePoint> Snapshot() const;
  std::size_t Size() const;

 private:
  friend class TallyPass;

  mutable std::mutex mu_;
  internal::KeyTable<TimePoint> times_;  // guarded by mu_
};

// The one table every pass of the process shares; empty at process start.
extern FirstSeen firstSeen;

// One local port and its number of counted connections of one IP version: 4 for IPv4 and
// IPv4-mapped local addresses, 6 for the other IPv6 ones.
struct PortCount {
  std::uint16_t port;
  std::uint64_t count;
  std::uint8_t version = 4;
  friend bool operator==(const PortCount&, const PortCount&) = default;
};

// The IPv6 local endpoints (address bytes, port) that a caller's passes have warned of and
// still see; see TallyPass::Finish.
using WarnedEndpoints = std::set<std::pair<std::array<std::uint8_t, 16>, std::uint16_t>>;

// One tally pass fed row by row, for a caller that counts the rows as a table is read and
// keeps none of them. `Add` every row in file order, then `Finish` once: it brings
// `firstSeen` up to date under its lock and writes the pass's log lines, in the order a
// pass over the same rows writes them. Until `Finish` nothing outside the object changes,
// so a read that fails half-way simply drops its TallyPass.
//
// A second table may be counted in the same pass without `firstSeen` following its
// endpoints (`AddUntracked`): its rows count per port and IP version alone, so a pass over
// the IPv4 and IPv6 tables serves both while the first-seen table and the log lines go
// exactly as for the IPv4 table alone.
//
// A pass made with Connections::kInbound counts only the inbound connections: those whose
// local endpoint a LISTEN row of either table covers (sockets::Listeners), wherever in the
// tables that row comes. The first-seen table and the log lines still follow every
// ESTABLISHED row, as in a pass that counts them all. Not safe for concurrent use; one
// thread after another may use it.
class TallyPass {
 public:
  enum class Connections { kAll, kInbound };

  explicit TallyPass(Connections counted = Connections::kAll);
  // A pass given AddUntracked rows alone and ended by FinishUntracked: it starts small
  // and leaves the room later passes start with as it was.
  struct UntrackedOnly {};
  TallyPass(UntrackedOnly, Connections counted);
  TallyPass(const TallyPass&) = delete;
  TallyPass& operator=(const TallyPass&) = delete;

  // Counts the row when it is ESTABLISHED; notes its endpoint when it is LISTEN. `count`
  // rows alike at once when a source hands out groups (see sockets::CountSource).
  void Add(const sockets::ConnEntry& entry, std::uint64_t count = 1);

  // Counts the row when it is ESTABLISHED under its port and version (4 for an IPv4 or
  // IPv4-mapped local address, 6 for any other): no endpoint text, no warn line, no
  // first-seen entry. Notes its endpoint when it is LISTEN.
  void AddUntracked(const sockets::ConnEntry& entry, std::uint64_t count = 1);
  // Forgets every row given to AddUntracked, their LISTEN rows too: for a table whose
  // read failed half-way.
  void DropUntracked();

  // Ends the pass: updates `first_seen` (endpoints counted now for the first time get
  // `pass_time`) and logs. The counts, one per port and version with at least one counted
  // connection, ordered by the ports' decimal texts byte by byte ("10000" < "22" < "443" <
  // "80"), version 4 before 6 on one port.
  //
  // Without `warned`, every row with an IPv6 local address is warned of. With it, an
  // endpoint is warned of once, in the pass it first appears in; `warned` then holds this
  // pass's IPv6 endpoints, so one that goes and comes back is warned of again.
  std::vector<PortCount> Finish(FirstSeen& first_seen, FirstSeen::TimePoint pass_time,
                                WarnedEndpoints* warned = nullptr);

  // Ends a pass that was given AddUntracked rows alone: the counts as Finish orders them,
  // with no first-seen table and no log line.
  std::vector<PortCount> FinishUntracked();

 private:
  std::vector<PortCount> PortCounts();

  // An IPv6 endpoint met after the first `before` endpoints of `order_`.
  struct Invalid {
    std::size_t before;
    sockets::IpAddress address;
    std::uint16_t port;
  };
  internal::KeyTable<std::uint64_t> seen_;  // endpoint key → connections counted on it
  std::vector<std::uint64_t> order_;        // endpoint keys in the order first counted
  std::vector<Invalid> invalid_;
  // Untracked rows: (version 6 ? 1 << 16 : 0) | port → connections counted; made by the
  // first such row.
  std::optional<internal::KeyTable<std::uint64_t>> untracked_;

  // Connections::kInbound: the LISTEN rows given to Add and AddUntracked, and the counted
  // rows no listener of their own table covered when they came, judged again once every
  // listener is known. Listeners usually come first in a table, so only the outbound rows
  // wait here.
  struct Uncovered {
    sockets::Endpoint endpoint;
    std::uint64_t count;  // connections on it
  };
  static void NoteUncovered(const sockets::ConnEntry& entry, std::uint64_t n, const sockets::Listeners& listeners,
                            std::vector<Uncovered>& uncovered);
  bool Covered(const sockets::Endpoint& endpoint) const;
  void LeaveOutUncovered(std::vector<PortCount>& counts) const;
  bool inbound_only_;
  sockets::Listeners listeners_, untracked_listeners_;
  std::vector<Uncovered> uncovered_, untracked_uncovered_;
};

// The tally form of a pass's IPv4 counts: "0.0.0.0:<port>" → count.
Tally ToTally(const std::vector<PortCount>& counts);

// Counts the ESTABLISHED rows of `entries` per local port and updates `firstSeen`, with
// the current wall-clock time as the pass time. `previous` is not read: the result depends
// on `entries` and `firstSeen` alone. Cannot fail.
Tally countSockInfo(const Tally& previous, std::span<const sockets::ConnEntry> entries);

// The same pass over a table of the caller's and at a given pass time.
Tally countSockInfo(const Tally& previous, std::span<const sockets::ConnEntry> entries,
                    FirstSeen& first_seen, FirstSeen::TimePoint pass_time);

}  // namespace conntally::metrics
