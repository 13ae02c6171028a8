/*
 * Declares the program's own `listen` option and the one-line man-page summary on the shared
 * option set, then has each module declare its options in help-listing order. The parsed port and
 * whether it was given are kept here and read back through two accessors.
 */
#include "app/options.h"

#include "config/options.h"
#include "metrics/tcp_options.h"
#include "server/ratelimit_options.h"
#include "server/web_options.h"

namespace conntally::app {
namespace {

std::int64_t listen = 0;
bool listen_given = false;

}  // namespace

void DeclareOptions(flags::FlagSet& set) {
  set.SetSummary("count established TCP connections per local port for Prometheus");
  set.HelpFlag().Short('h');
  set.Declare("listen", "监听端口").Default("9669").RecordGiven(&listen_given).Integer(&listen);
  config::DeclareOptions(set);
  metrics::DeclareTcpOptions(set);
  server::DeclareRateLimitOptions(set);
  server::DeclareWebOptions(set);
}

std::int64_t ListenOption() { return listen; }
bool ListenGiven() { return listen_given; }

}  // namespace conntally::app
