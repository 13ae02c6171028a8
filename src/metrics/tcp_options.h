// The connection monitor's command-line options: `tcp.tcpv6` (whether the monitor also
// scans the IPv6 socket table, default true), and `tcp.simple`, `tcp.port` and
// `tcp.duration`, which are accepted and stored but drive nothing.
//
// The values are process-wide and owned here, zero until the option set is parsed and
// written once by that parse. `tcp.tcpv6` is atomic: the monitor thread, started before
// the parse, reads false until then and the parsed value afterwards. The other three
// are read on the start-up path only.
#pragma once

#include <cstdint>

#include "flags/flag_set.h"

namespace conntally::metrics {

// Declares `tcp.tcpv6`, `tcp.simple`, `tcp.port` and `tcp.duration`, in that order.
void DeclareTcpOptions(flags::FlagSet& set);

bool TcpV6Option();                // `tcp.tcpv6`; safe from any thread
bool TcpSimpleOption();            // `tcp.simple`
std::int64_t TcpPortOption();      // `tcp.port`
std::int64_t TcpDurationOption();  // `tcp.duration`

}  // namespace conntally::metrics
