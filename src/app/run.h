// Run: the whole life of the service, from the console logger to the stop.
#pragma once

#include <string>

#include "server/server.h"
#include "util/error.h"

namespace conntally::app {

// Sets up a Server from the defaults, the command line and the configuration file, serves
// until a signal or a serving failure, stops it, and returns the error that ended
// serving, if any. An empty version reads as "1.0.0".
// `revision` is the commit the binary was built from, for the build metric.
util::Status Run(std::string name, std::string version, const server::CommandLine& command_line,
                 std::string revision = "unknown");

}  // namespace conntally::app
