// conn_tally: counts ESTABLISHED TCP connections per local port and serves the counts
// to Prometheus.
//
// Process start, in order: the options are declared, the metric registry is created
// and its collector registered, the connection monitor and its start watcher are started,
// then Run takes the service through its life.
#include <unistd.h>

#include <cstdio>

#include "app/options.h"
#include "app/run.h"
#include "flags/flag_set.h"
#include "http/open_files.h"
#include "metrics/connection_metric.h"
#include "metrics/monitor.h"
#include "metrics/registry.h"

#ifndef CONNTALLY_VERSION
#define CONNTALLY_VERSION "1.0.0"
#endif

namespace {

// Ends the process without running static destructors: background tasks may still be
// using process-wide objects.
[[noreturn]] void Finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace conntally;

  // Every connection is a descriptor: take what the hard limit allows.
  (void)http::RaiseOpenFileLimit();

  flags::FlagSet options;
  app::DeclareOptions(options);

  metrics::defaultRegistry = metrics::NewRegistry();
  metrics::RegisterMetric(metrics::NewTCPConnectionDetailed());

  metrics::StartMonitor();

  const server::CommandLine command_line{
      .options = &options,
      .argc = argc,
      .argv = argv,
      .listen_given = [] { return app::ListenGiven(); },
      .listen = [] { return app::ListenOption(); },
  };
  auto st = app::Run("conn_tally", CONNTALLY_VERSION, command_line);
  if (!st) {
    const std::string line = st.error().Text() + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    Finish(1);
  }
  Finish(0);
}
