// flags_demo: a few options of each kind on a FlagSet; prints the values it parsed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "flags/command_line.h"
#include "flags/flag_set.h"
#include "util/duration.h"

namespace {

// Targets at namespace scope, so they outlive both the parse and the printing.
std::int64_t listen = 0;
std::atomic<bool> tcpv6{false};
bool use_ratelimit = false;
std::chrono::nanoseconds interval{0};

}  // namespace

int main(int argc, char** argv) {
  using conntally::flags::FlagSet;
  // The printf below reads every target after ParseOrExit, casting listen to long long to match
  // %lld and reading tcpv6 through load.
  static std::string config;  // lives until exit
  FlagSet set;
  set.HelpFlag().Short('h');
  set.Declare("listen", "Port to listen on").Default("9669").Integer(&listen);
  set.Declare("config", "Configuration file").Short('c').Default("config/export.yaml").Text(&config);
  // It defaults to true, so only --no-tcp.tcpv6 changes it; use_ratelimit has no default and so
  // takes its zero value, false.
  set.Declare("tcp.tcpv6", "Also watch TCP over IPv6").Default("true").Boolean(&tcpv6);
  set.Declare("use_ratelimit", "use rate limit").Boolean(&use_ratelimit);
  set.Declare("rate_limit_interval", "rate limit interval").Default("1s").Duration(&interval);
  conntally::flags::ParseOrExit(set, argc, argv);
  std::printf("listen=%lld config=%s tcp.tcpv6=%d use_ratelimit=%d rate_limit_interval=%s\n",
              static_cast<long long>(listen), config.c_str(), tcpv6.load() ? 1 : 0, use_ratelimit ? 1 : 0,
              conntally::util::DurationText(interval).c_str());
  return 0;
}
