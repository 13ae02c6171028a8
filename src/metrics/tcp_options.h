// The tcp options: `tcp.tcpv6` (whether the connection monitor also scans the IPv6 socket
// table, default true); `tcp.simple` and `tcp.duration`, which are accepted and stored but
// drive nothing; and what a scrape counts and serves: `tcp.port` (only that port's
// samples; -1, the default, every port), `tcp.scrape-tcp6` (also count the IPv6 table,
// default off) and `tcp.inbound-only` (only the connections a listening socket accepted,
// judged by its address and port, default off); `tcp.all-netns` (also count every other
// network namespace of the host, each sample labelled with its namespace, default off)
// and its bounds: `tcp.netns-user-owned` (also the namespaces of user namespaces below the
// daemon's, default off), `tcp.netns-max` (namespaces read per scrape, default 256),
// `tcp.netns-max-series` (samples per other namespace, default 1000) and
// `tcp.netns-budget` (time after which a scrape reads no further namespace, default 5s),
// each 0 for no limit;
// and `tcp.source`, where a scrape gets its sockets: "proc" (the default, the socket
// tables) or "ebpf" (counts kept by a BPF program, ebpf::BpfSource; of every namespace
// with `tcp.all-netns`); and `tcp.listeners` (also serve the health of each listening
// port: accept queue, backlog limit, drops, half-open handshakes; default off).
//
// The values are process-wide and owned here, zero until the option set is parsed and
// written once by that parse. `tcp.tcpv6` is atomic: the monitor thread, started before
// the parse, reads false until then and the parsed value afterwards. The others are read
// after the parse only (scrapes begin once the server serves).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "flags/flag_set.h"
#include "sockets/count_source.h"
#include "util/error.h"

namespace conntally::metrics {

// Declares `tcp.tcpv6`, `tcp.simple`, `tcp.port`, `tcp.duration`, `tcp.scrape-tcp6`,
// `tcp.inbound-only`, `tcp.all-netns`, `tcp.netns-user-owned`, `tcp.netns-max`,
// `tcp.netns-max-series`, `tcp.netns-budget`, `tcp.source` and `tcp.listeners`, in that order. The bounds
// refuse a value below zero:
//   invalid value "<text>" for flag '<name>': must be 0 (no limit) or more
void DeclareTcpOptions(flags::FlagSet& set);

bool TcpV6Option();                // `tcp.tcpv6`; safe from any thread
bool TcpSimpleOption();            // `tcp.simple`
std::int64_t TcpPortOption();      // `tcp.port`
std::int64_t TcpDurationOption();  // `tcp.duration`
bool TcpScrapeTcp6Option();        // `tcp.scrape-tcp6`
bool TcpInboundOnlyOption();       // `tcp.inbound-only`
bool TcpAllNetnsOption();          // `tcp.all-netns`
bool TcpNetnsUserOwnedOption();    // `tcp.netns-user-owned`
std::int64_t TcpNetnsMaxOption();  // `tcp.netns-max`
std::int64_t TcpNetnsMaxSeriesOption();            // `tcp.netns-max-series`
std::chrono::nanoseconds TcpNetnsBudgetOption();  // `tcp.netns-budget`
bool TcpSourceEbpfOption();        // `tcp.source` is "ebpf"
bool TcpListenersOption();         // `tcp.listeners`

// The reader of `tcp.port`: an integer as every integer option reads it, that must be -1
// or from 1 to 65535. Error for any other number:
//   invalid value "<text>" for flag 'tcp.port': must be -1 (every port) or from 1 to 65535
util::Result<std::int64_t> ReadPortFilter(std::string_view text);

// What a scrape counts and serves.
struct ScrapeOptions {
  bool tcp6 = false;          // also count the ESTABLISHED rows of the IPv6 table
  bool inbound_only = false;  // only connections a LISTEN row of the tables read covers
  std::int64_t port = -1;     // only this port; -1 every port
  bool all_netns = false;     // also every other network namespace, samples labelled by it
  // With all_netns, its bounds (sockets::NamespacePolicy; 0: no limit).
  bool netns_user_owned = false;                 // also namespaces owned below our user namespace
  std::int64_t netns_max = 256;                  // namespaces read, the own one among them
  std::int64_t netns_max_series = 1000;          // samples served per other namespace
  std::chrono::nanoseconds netns_budget{5'000'000'000};  // reading namespaces stops past it
  bool listeners = false;  // also the listener health families
  // Where the sockets come from; null: the socket tables of the collector's proc root.
  // Not owned; lives as long as the process (or the test) that set it.
  sockets::CountSource* source = nullptr;
};

// Opens the source `tcp.source` names, once, after the parse and before serving: nothing
// for "proc"; for "ebpf" loads and attaches the BPF program (ebpf::Open), whose error names
// the cause; the connection monitor then counts from the same source. Not safe to call
// while scrapes run.
util::Status OpenScrapeSource();

// The source OpenScrapeSource opened, or null (the tables); safe from any thread.
sockets::CountSource* OpenedCountSource();

// The scrape options from the parsed command line.
ScrapeOptions ScrapeOptionsFromFlags();

}  // namespace conntally::metrics
