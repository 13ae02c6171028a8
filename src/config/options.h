// The configuration's command-line options: `config` (short -c), the fallback path of
// the configuration file; `web.listen-address` and `web.telemetry-path`, which replace
// the file's listen address and port and its metrics path when their text is not empty.
//
// The values are process-wide texts owned here, empty until the option set is parsed,
// written by that one parse and read afterwards on the start-up path only.
#pragma once

#include <string>

#include "config/load_config.h"
#include "flags/flag_set.h"

namespace conntally::config {

// Declares `config`, `web.listen-address` and `web.telemetry-path`, in that order.
void DeclareOptions(flags::FlagSet& set);

const std::string& ConfigOption();            // `config`, default "config/export.yaml"
const std::string& WebListenAddressOption();  // `web.listen-address`, default "0.0.0.0:9669"
const std::string& WebTelemetryPathOption();  // `web.telemetry-path`, default "/metrics"

// The three values as loadConfig takes them; they view the texts above.
OptionValues CurrentOptionValues();

}  // namespace conntally::config
