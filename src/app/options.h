// The program's command-line options, declared on the one option set in the order of
// the help listing: the help option's short letter h and `listen` (here), then `config`,
// `web.listen-address` and `web.telemetry-path` (config/options.h), the four tcp.*
// options (metrics/tcp_options.h) and the three rate-limit options
// (server/ratelimit_options.h), each module declaring and owning its own.
//
// `listen` is the port given on the command line (default 9669). Whether it was given
// is recorded, so the server can let it replace the configured port only then.
//
// The values are process-wide, zero until the option set is parsed, written once by that
// parse and read afterwards on the start-up path only.
#pragma once

#include <cstdint>

#include "flags/flag_set.h"

namespace conntally::app {

// Declares every option of the program on `set`, in listing order, and the one-line
// summary of its man page. Call once, at process start, before the set is parsed.
void DeclareOptions(flags::FlagSet& set);

std::int64_t ListenOption();  // `listen`
bool ListenGiven();           // whether `listen` was on the command line

}  // namespace conntally::app
