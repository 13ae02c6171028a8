// The web options: `web.config.file` (text, default empty), the path of the file that
// turns on TLS and basic authentication, empty serves plain HTTP to anyone; and
// `web.exporter-metrics` (boolean, default false), which adds the exporter's own metrics
// to the metrics path; `web.systemd-socket` (boolean, default false), which serves the
// listening sockets the service manager passes (socket activation) in place of binding
// the listen address; `web.max-connections` (integer, default 16384; 0: only the
// open-file limit) and `web.idle-timeout` (duration, default 5m; 0: none), the bounds on
// the connections the HTTP server holds (see http::ServerOptions).
//
// The value is process-wide and owned here, empty until the option set is parsed,
// written once by that parse and read afterwards on the start-up path only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "flags/flag_set.h"

namespace conntally::server {

void DeclareWebOptions(flags::FlagSet& set);

const std::string& WebConfigFileOption();  // `web.config.file`
bool ExporterMetricsOption();              // `web.exporter-metrics`
bool SystemdSocketOption();                // `web.systemd-socket`
std::int64_t MaxConnectionsOption();       // `web.max-connections`
std::chrono::nanoseconds IdleTimeoutOption();  // `web.idle-timeout`

}  // namespace conntally::server
