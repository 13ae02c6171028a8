// The program's options and the help option, as users meet them.
#include "app/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/options.h"
#include "flags/command_line.h"
#include "flags/completion.h"
#include "flags/usage.h"
#include "metrics/tcp_options.h"
#include "server/ratelimit_options.h"
#include "server/web_options.h"
#include "util/duration.h"

namespace conntally::app {
namespace {

// Every test gets a freshly declared option set named "conn_tally", the name used in error lines
// and in the help and man-page headers. The option values themselves are process-wide, not per
// fixture. Cases such as `--no-tcp.all-netns` come after `--tcp.all-netns` and still expect the
// defaults, so each evaluation must rewrite every bound value, not only the ones on the command
// line.
class OptionsTest : public ::testing::Test {
 protected:
  // Options are declared before the program name is set and before any evaluation. Every test
  // evaluates or renders this same set.
  OptionsTest() {
    DeclareOptions(set_);
    set_.SetProgramName("conn_tally");
  }

  // Every value as one line, or the exit status and what was written.
  std::string Outcome(const std::vector<std::string>& args) {
    // The width callback answers 80 for every descriptor, so any help or error text here is laid
    // out for 80 columns.
    const flags::Reply r = flags::Evaluate(set_, args, [](int) { return 80; });
    // When evaluation stops, the outcome is the exit status, a space, then standard error followed
    // by standard output. For example, `--foo` gives "1 conn_tally: error: unknown long flag
    // '--foo', try --help\n", with nothing after it.
    if (!r.proceed) return std::to_string(r.exit_status) + " " + r.err + r.out;
    // Booleans appear as 0 or 1 through std::to_string, durations in DurationText form (five
    // minutes is "5m0s"), and tcp.source as "ebpf" or "proc" from its boolean. The value of
    // tcp.ebpf-max-groups is left out, so a case that sets it validly expects the plain defaults.
    // A name is marked "(given)" only when ListenGiven is true.
    return "listen=" + std::to_string(ListenOption()) + (ListenGiven() ? "(given)" : "") +
           " config=" + config::ConfigOption() + " web.listen-address=" + config::WebListenAddressOption() +
           " web.telemetry-path=" + config::WebTelemetryPathOption() +
           " tcp.tcpv6=" + std::to_string(metrics::TcpV6Option()) +
           " tcp.simple=" + std::to_string(metrics::TcpSimpleOption()) +
           " tcp.port=" + std::to_string(metrics::TcpPortOption()) +
           " tcp.duration=" + std::to_string(metrics::TcpDurationOption()) +
           " tcp.scrape-tcp6=" + std::to_string(metrics::TcpScrapeTcp6Option()) +
           " tcp.inbound-only=" + std::to_string(metrics::TcpInboundOnlyOption()) +
           " tcp.all-netns=" + std::to_string(metrics::TcpAllNetnsOption()) +
           " tcp.netns-user-owned=" + std::to_string(metrics::TcpNetnsUserOwnedOption()) +
           " tcp.netns-max=" + std::to_string(metrics::TcpNetnsMaxOption()) +
           " tcp.netns-max-series=" + std::to_string(metrics::TcpNetnsMaxSeriesOption()) +
           " tcp.netns-budget=" + util::DurationText(metrics::TcpNetnsBudgetOption()) +
           " tcp.source=" + (metrics::TcpSourceEbpfOption() ? "ebpf" : "proc") +
           " tcp.listeners=" + std::to_string(metrics::TcpListenersOption()) +
           " rate_limit_interval=" + util::DurationText(server::RateLimitIntervalOption()) +
           " rate_limit_size=" + std::to_string(server::RateLimitSizeOption()) +
           " use_ratelimit=" + std::to_string(server::UseRateLimitOption()) +
           " web.config.file=" + server::WebConfigFileOption() +
           " web.exporter-metrics=" + std::to_string(server::ExporterMetricsOption()) +
           " web.systemd-socket=" + std::to_string(server::SystemdSocketOption()) +
           " web.max-connections=" + std::to_string(server::MaxConnectionsOption()) +
           " web.idle-timeout=" + util::DurationText(server::IdleTimeoutOption());
  }

  // Filled by the constructor; only Evaluate and the help, man-page and completion renderers read
  // it.
  flags::FlagSet set_;
};

// Each case pairs the arguments with the whole expected outcome: either the full line of values or
// the status and error text. A change to any default or message therefore shows up in many cases
// at once.
TEST_F(OptionsTest, ArgumentsToValuesOrErrors) {
  // The outcome line with no arguments. Each expected value is one of the defaults declared by the
  // modules, for example tcp.port=-1 for every port and web.idle-timeout=5m0s. Every `with` edit
  // below relies on its search text occurring in this string.
  const std::string defaults =
      "listen=9669 config=config/export.yaml web.listen-address=0.0.0.0:9669 web.telemetry-path=/metrics "
      "tcp.tcpv6=1 tcp.simple=0 tcp.port=-1 tcp.duration=6 tcp.scrape-tcp6=0 tcp.inbound-only=0 tcp.all-netns=0 tcp.netns-user-owned=0 tcp.netns-max=256 tcp.netns-max-series=1000 tcp.netns-budget=5s tcp.source=proc tcp.listeners=0 "
      "rate_limit_interval=1s rate_limit_size=100 use_ratelimit=0 web.config.file= web.exporter-metrics=0 "
      "web.systemd-socket=0 web.max-connections=16384 web.idle-timeout=5m0s";
  // Builds an expected line from the defaults by replacing the first occurrence of `from` with
  // `to`. With("=1s", "=250ms") changes rate_limit_interval, because no earlier value ends in
  // "=1s". tcp.netns-budget is "=5s".
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string s = defaults;
    // If `from` is not in the defaults, find gives npos and std::string::replace throws
    // std::out_of_range. A mistyped case therefore fails loudly instead of comparing against the
    // unchanged defaults.
    return s.replace(s.find(from), from.size(), to);
  };
  // Every rejected command line is expected to give exit status 1, the program name, "error:", the
  // message, ", try --help" and a newline on standard error, with standard output empty.
  const auto error = [](std::string_view message) {
    return "1 conn_tally: error: " + std::string(message) + ", try --help\n";
  };
  // Integer options accept fractional and exponent text and truncate it: "8080.7" gives 8080,
  // "9.669e3" gives 9669 and "65535.9" gives 65535. "0.5" for tcp.port is rejected by the range
  // check (-1, or 1 to 65535), and the message quotes the text as given. Non-numeric text such as
  // "many" or "http" fails with "invalid syntax". tcp.ebpf-max-groups accepts 64 to 16777216, and
  // its value is not part of the outcome.
  const struct {
    // A short flag takes an attached value literally, so "-c=/tmp/a.yaml" sets the config to
    // "=/tmp/a.yaml". "--tcp.port -1" fails for lack of an argument, because "-1" is not taken as
    // the value. After "--", everything is a positional argument, and any positional argument is
    // rejected. An unknown flag after --help is an error instead of a help request.
    std::vector<std::string> args;
    // Boolean flags take only the bare form or the no- prefix; "=true" or "=false" gives
    // "unexpected true" or "unexpected false". Repeating a flag is an error, and `listen` has no
    // negated form. A duration needs a unit except for a bare 0 (idle-timeout "0" gives 0s, while
    // "5" fails). "1d" reads as 24h0m0s and "90s" is shown as 1m30s.
    std::string want;
  } cases[] = {
      {{}, defaults},
      {{"--listen=9669"}, with("listen=9669", "listen=9669(given)")},
      {{"--listen", "8080.7"}, with("listen=9669", "listen=8080(given)")},
      {{"--listen=9.669e3"}, with("listen=9669", "listen=9669(given)")},
      {{"-c", "/tmp/a.yaml"}, with("config/export.yaml", "/tmp/a.yaml")},
      {{"-c/tmp/a.yaml"}, with("config/export.yaml", "/tmp/a.yaml")},
      {{"--config", "/tmp/a.yaml"}, with("config/export.yaml", "/tmp/a.yaml")},
      {{"--config=/tmp/a.yaml"}, with("config/export.yaml", "/tmp/a.yaml")},
      {{"-c=/tmp/a.yaml"}, with("config/export.yaml", "=/tmp/a.yaml")},
      {{"--web.listen-address="}, with("0.0.0.0:9669", "")},
      {{"--web.telemetry-path="}, with("/metrics", "")},
      {{"--web.listen-address", ":8080", "--web.telemetry-path", "/m"},
       "listen=9669 config=config/export.yaml web.listen-address=:8080 web.telemetry-path=/m tcp.tcpv6=1 "
       "tcp.simple=0 tcp.port=-1 tcp.duration=6 tcp.scrape-tcp6=0 tcp.inbound-only=0 tcp.all-netns=0 tcp.netns-user-owned=0 tcp.netns-max=256 tcp.netns-max-series=1000 tcp.netns-budget=5s tcp.source=proc tcp.listeners=0 rate_limit_interval=1s "
       "rate_limit_size=100 use_ratelimit=0 web.config.file= web.exporter-metrics=0 web.systemd-socket=0 "
       "web.max-connections=16384 web.idle-timeout=5m0s"},
      {{"--no-tcp.tcpv6", "--tcp.simple", "--tcp.port=-1", "--tcp.duration=60"},
       with("tcp.tcpv6=1 tcp.simple=0 tcp.port=-1 tcp.duration=6",
            "tcp.tcpv6=0 tcp.simple=1 tcp.port=-1 tcp.duration=60")},
      {{"--tcp.port=443", "--tcp.scrape-tcp6", "--tcp.inbound-only"},
       with("tcp.port=-1 tcp.duration=6 tcp.scrape-tcp6=0 tcp.inbound-only=0",
            "tcp.port=443 tcp.duration=6 tcp.scrape-tcp6=1 tcp.inbound-only=1")},
      {{"--tcp.all-netns"}, with("tcp.all-netns=0", "tcp.all-netns=1")},
      {{"--no-tcp.all-netns"}, defaults},
      {{"--tcp.netns-user-owned", "--tcp.netns-max=0", "--tcp.netns-max-series", "20", "--tcp.netns-budget=1.5s"},
       with("tcp.netns-user-owned=0 tcp.netns-max=256 tcp.netns-max-series=1000 tcp.netns-budget=5s",
            "tcp.netns-user-owned=1 tcp.netns-max=0 tcp.netns-max-series=20 tcp.netns-budget=1.5s")},
      {{"--tcp.netns-budget=0s"}, with("tcp.netns-budget=5s", "tcp.netns-budget=0s")},
      {{"--tcp.netns-max=-1"}, error("invalid value \"-1\" for flag 'tcp.netns-max': must be 0 (no limit) or more")},
      {{"--tcp.netns-max-series=-5"},
       error("invalid value \"-5\" for flag 'tcp.netns-max-series': must be 0 (no limit) or more")},
      {{"--tcp.netns-budget=-1s"},
       error("invalid value \"-1s\" for flag 'tcp.netns-budget': must be 0 (no limit) or more")},
      {{"--tcp.netns-max=many"}, error("parsing \"many\": invalid syntax")},
      {{"--tcp.netns-budget=5"}, error("time: missing unit in duration \"5\"")},
      {{"--tcp.port=1"}, with("tcp.port=-1", "tcp.port=1")},
      {{"--tcp.port", "65535.9"}, with("tcp.port=-1", "tcp.port=65535")},
      {{"--tcp.port=0"},
       error("invalid value \"0\" for flag 'tcp.port': must be -1 (every port) or from 1 to 65535")},
      {{"--tcp.port=65536"},
       error("invalid value \"65536\" for flag 'tcp.port': must be -1 (every port) or from 1 to 65535")},
      {{"--tcp.port=-2"},
       error("invalid value \"-2\" for flag 'tcp.port': must be -1 (every port) or from 1 to 65535")},
      {{"--tcp.port=0.5"},
       error("invalid value \"0.5\" for flag 'tcp.port': must be -1 (every port) or from 1 to 65535")},
      {{"--tcp.port=http"}, error("parsing \"http\": invalid syntax")},
      {{"--tcp.source=ebpf"}, with("tcp.source=proc", "tcp.source=ebpf")},
      {{"--tcp.listeners"}, with("tcp.listeners=0", "tcp.listeners=1")},
      {{"--no-tcp.listeners"}, defaults},
      {{"--tcp.listeners=true"}, error("unexpected true")},
      {{"--tcp.source", "proc"}, defaults},
      {{"--tcp.source=kernel"}, error("invalid value \"kernel\" for flag 'tcp.source': must be proc or ebpf")},
      {{"--tcp.source="}, error("invalid value \"\" for flag 'tcp.source': must be proc or ebpf")},
      {{"--tcp.source=EBPF"}, error("invalid value \"EBPF\" for flag 'tcp.source': must be proc or ebpf")},
      {{"--tcp.ebpf-max-groups=63"},
       error("invalid value \"63\" for flag 'tcp.ebpf-max-groups': must be from 64 to 16777216")},
      {{"--tcp.ebpf-max-groups=16777217"},
       error("invalid value \"16777217\" for flag 'tcp.ebpf-max-groups': must be from 64 to 16777216")},
      {{"--tcp.ebpf-max-groups=64"}, defaults},
      {{"--rate_limit_interval=1d", "--rate_limit_size=5", "--use_ratelimit"},
       with("1s rate_limit_size=100 use_ratelimit=0", "24h0m0s rate_limit_size=5 use_ratelimit=1")},
      {{"--rate_limit_interval=250ms"}, with("=1s", "=250ms")},
      {{"--web.config.file=/etc/web.yml"}, with("web.config.file=", "web.config.file=/etc/web.yml")},
      {{"--web.exporter-metrics"}, with("web.exporter-metrics=0", "web.exporter-metrics=1")},
      {{"--web.systemd-socket"}, with("web.systemd-socket=0", "web.systemd-socket=1")},
      {{"--no-web.systemd-socket"}, defaults},
      {{"--web.systemd-socket", "--web.systemd-socket"}, error("flag 'web.systemd-socket' cannot be repeated")},
      {{"--web.systemd-socket=true"}, error("unexpected true")},
      {{"--web.max-connections=0"}, with("web.max-connections=16384", "web.max-connections=0")},
      {{"--web.max-connections", "100"}, with("web.max-connections=16384", "web.max-connections=100")},
      {{"--web.max-connections=-1"},
       error("invalid value \"-1\" for flag 'web.max-connections': must be 0 (no limit but the open-file limit) or "
             "more")},
      {{"--web.idle-timeout=0"}, with("web.idle-timeout=5m0s", "web.idle-timeout=0s")},
      {{"--web.idle-timeout=90s"}, with("web.idle-timeout=5m0s", "web.idle-timeout=1m30s")},
      {{"--web.idle-timeout=-1s"},
       error("invalid value \"-1s\" for flag 'web.idle-timeout': must be 0 (no limit) or more")},
      {{"--web.idle-timeout=5"}, error("time: missing unit in duration \"5\"")},
      {{"--foo"}, error("unknown long flag '--foo'")},
      {{"-x"}, error("unknown short flag '-x'")},
      {{"--config"}, error("expected argument for flag '--config'")},
      {{"--tcp.port", "-1"}, error("expected argument for flag '--tcp.port'")},
      {{"--tcp.tcpv6=false"}, error("unexpected false")},
      {{"--use_ratelimit=false"}, error("unexpected false")},
      {{"--no-listen"}, error("unknown long flag '--no-listen'")},
      {{"--listen=80", "--listen=81"}, error("flag 'listen' cannot be repeated")},
      {{"--listen=abc"}, error("parsing \"abc\": invalid syntax")},
      {{"--rate_limit_interval=5"}, error("time: missing unit in duration \"5\"")},
      {{"--rate_limit_interval=7y"}, error("time: unknown unit \"y\" in duration \"7y\"")},
      {{"extra"}, error("unexpected extra")},
      {{"--", "--listen=1"}, error("unexpected --listen=1")},
      {{"--help", "--foo"}, error("unknown long flag '--foo'")},
  };
  // The cases share the one fixture, so the values parsed by one case are still in place when the
  // next case is evaluated.
  for (const auto& c : cases) {
    // The failing case is named by its arguments, printed as a list.
    EXPECT_EQ(Outcome(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

// Help is not an error. Evaluation stops with status 0, nothing goes to standard output, and the
// help text goes to standard error.
TEST_F(OptionsTest, HelpGoesToStandardErrorWithStatusZero) {
  // The third list puts -h before an invalid `listen` value and still expects help with status 0.
  // By contrast, "--help --foo" in the table above ends in the unknown-flag error.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}, {"-h", "--listen=abc"}}) {
    // The width callback answers 80 only for descriptor 2 and 0 for the others, so matching the
    // 80-column text ties the help layout to standard error's width.
    const flags::Reply r = flags::Evaluate(set_, args, [](int fd) { return fd == 2 ? 80 : 0; });
    EXPECT_FALSE(r.proceed);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, flags::HelpText(set_, 80)) << ::testing::PrintToString(args);
  }
}

// Help texts start in column 33. A flag whose name and default reach that column ends its line
// with two spaces, and its text starts on the next line. Texts wrap at the total width less those
// 33 columns: at 80, the 47 characters "Also count every other network namespace with a" fill one
// line exactly. The SetSummary text is not part of the help.
TEST_F(OptionsTest, HelpText) {
  // At 52 columns, 19 are left for text, as in "tcp_version 4, IPv6". A word longer than that,
  // such as "--web.listen-address", is kept whole past the edge. CJK characters count two columns
  // each, and a line may break between them without a space: "是否监控 TCPV6 套接" already fills 19, so
  // "字" moves to the next line.
  EXPECT_EQ(flags::HelpText(set_, 80),
            "usage: conn_tally [<flags>]\n"
            "\n"
            "\n"
            "Flags:\n"
            "  -h, --[no-]help                Show context-sensitive help (also try\n"
            "                                 --help-long and --help-man).\n"
            "      --listen=9669              监听端口\n"
            "  -c, --config=\"config/export.yaml\"  \n"
            "                                 Configuration file\n"
            "      --web.listen-address=\"0.0.0.0:9669\"  \n"
            "                                 Address to listen on for web interface and\n"
            "                                 telemetry\n"
            "      --web.telemetry-path=\"/metrics\"  \n"
            "                                 Path under which to expose metrics\n"
            "      --[no-]tcp.tcpv6           是否监控 TCPV6 套接字\n"
            "      --[no-]tcp.simple          是否只创建一个简单的指标\n"
            "      --tcp.port=-1              要监控的端口，-1 表示监控所有端口\n"
            "      --tcp.duration=6           连接被视为长期连接的最小持续时间（秒）\n"
            "      --[no-]tcp.scrape-tcp6     Also count /proc/net/tcp6: IPv4 clients of IPv6\n"
            "                                 listeners as tcp_version 4, IPv6 clients as 6\n"
            "      --[no-]tcp.inbound-only    Count only connections on ports with a\n"
            "                                 listening socket (no client ends of outbound\n"
            "                                 connections)\n"
            "      --[no-]tcp.all-netns       Also count every other network namespace with a\n"
            "                                 process, samples labelled netns, container_id\n"
            "                                 and pod_uid\n"
            "      --[no-]tcp.netns-user-owned  \n"
            "                                 With --tcp.all-netns, also count the namespaces\n"
            "                                 owned by a user namespace other than the\n"
            "                                 daemon's (rootless containers, unshare -r),\n"
            "                                 which any user can make\n"
            "      --tcp.netns-max=256        With --tcp.all-netns, the most network\n"
            "                                 namespaces a scrape reads, the daemon's own\n"
            "                                 among them; 0: no limit\n"
            "      --tcp.netns-max-series=1000  \n"
            "                                 With --tcp.all-netns, the most samples served\n"
            "                                 per other network namespace (its lowest ports);\n"
            "                                 0: no limit\n"
            "      --tcp.netns-budget=5s      With --tcp.all-netns, the time after which a\n"
            "                                 scrape reads no further network namespace; 0s:\n"
            "                                 no limit\n"
            "      --tcp.source=proc          Where scrapes get the sockets they count: proc\n"
            "                                 (read the socket tables) or ebpf (counts kept\n"
            "                                 by a BPF program as connections change state;\n"
            "                                 needs CAP_BPF and CAP_PERFMON)\n"
            "      --tcp.ebpf-max-groups=262144  \n"
            "                                 With --tcp.source=ebpf: how many groups\n"
            "                                 (namespace, local address, port and state in\n"
            "                                 use at once) the counts hold; kernel memory of\n"
            "                                 about 120 bytes each is taken at start\n"
            "      --[no-]tcp.listeners       Also serve per listening port its accept queue\n"
            "                                 length and limit, dropped connection attempts\n"
            "                                 and half-open handshakes (socket diagnostics;\n"
            "                                 other namespaces need CAP_SYS_ADMIN)\n"
            "      --rate_limit_interval=1s   rate limit interval\n"
            "      --rate_limit_size=100      rate limit size\n"
            "      --[no-]use_ratelimit       use rate limit\n"
            "      --web.config.file=\"\"       Path to a configuration file that can enable\n"
            "                                 TLS or authentication\n"
            "      --[no-]web.exporter-metrics  \n"
            "                                 Also serve the exporter's own metrics (build,\n"
            "                                 process, scrapes, monitor, requests, log) on\n"
            "                                 the metrics path\n"
            "      --[no-]web.systemd-socket  Serve the listening sockets passed by the\n"
            "                                 service manager (socket activation) instead of\n"
            "                                 binding --web.listen-address\n"
            "      --web.max-connections=16384  \n"
            "                                 Connections served at once (0: as many as the\n"
            "                                 open-file limit allows); at the limit a new\n"
            "                                 connection is served and the least recently\n"
            "                                 active one (idle, or stalled by a client that\n"
            "                                 does not read) is closed\n"
            "      --web.idle-timeout=5m0s    How long a kept-alive connection may wait for\n"
            "                                 its next request before it is closed (0: no\n"
            "                                 limit)\n"
            "\n");
  // 20 columns for help texts.
  EXPECT_EQ(flags::HelpText(set_, 52),
            "usage: conn_tally [<flags>]\n"
            "\n"
            "\n"
            "Flags:\n"
            "  -h, --[no-]help                Show\n"
            "                                 context-sensitive\n"
            "                                 help (also try\n"
            "                                 --help-long and\n"
            "                                 --help-man).\n"
            "      --listen=9669              监听端口\n"
            "  -c, --config=\"config/export.yaml\"  \n"
            "                                 Configuration file\n"
            "      --web.listen-address=\"0.0.0.0:9669\"  \n"
            "                                 Address to listen\n"
            "                                 on for web\n"
            "                                 interface and\n"
            "                                 telemetry\n"
            "      --web.telemetry-path=\"/metrics\"  \n"
            "                                 Path under which to\n"
            "                                 expose metrics\n"
            "      --[no-]tcp.tcpv6           是否监控 TCPV6 套接\n"
            "                                 字\n"
            "      --[no-]tcp.simple          是否只创建一个简单\n"
            "                                 的指标\n"
            "      --tcp.port=-1              要监控的端口，-1 表\n"
            "                                 示监控所有端口\n"
            "      --tcp.duration=6           连接被视为长期连接\n"
            "                                 的最小持续时间\n"
            "                                 （秒）\n"
            "      --[no-]tcp.scrape-tcp6     Also count\n"
            "                                 /proc/net/tcp6:\n"
            "                                 IPv4 clients of\n"
            "                                 IPv6 listeners as\n"
            "                                 tcp_version 4, IPv6\n"
            "                                 clients as 6\n"
            "      --[no-]tcp.inbound-only    Count only\n"
            "                                 connections on\n"
            "                                 ports with a\n"
            "                                 listening socket\n"
            "                                 (no client ends of\n"
            "                                 outbound\n"
            "                                 connections)\n"
            "      --[no-]tcp.all-netns       Also count every\n"
            "                                 other network\n"
            "                                 namespace with a\n"
            "                                 process, samples\n"
            "                                 labelled netns,\n"
            "                                 container_id and\n"
            "                                 pod_uid\n"
            "      --[no-]tcp.netns-user-owned  \n"
            "                                 With\n"
            "                                 --tcp.all-netns,\n"
            "                                 also count the\n"
            "                                 namespaces owned by\n"
            "                                 a user namespace\n"
            "                                 other than the\n"
            "                                 daemon's (rootless\n"
            "                                 containers, unshare\n"
            "                                 -r), which any user\n"
            "                                 can make\n"
            "      --tcp.netns-max=256        With\n"
            "                                 --tcp.all-netns,\n"
            "                                 the most network\n"
            "                                 namespaces a scrape\n"
            "                                 reads, the daemon's\n"
            "                                 own among them; 0:\n"
            "                                 no limit\n"
            "      --tcp.netns-max-series=1000  \n"
            "                                 With\n"
            "                                 --tcp.all-netns,\n"
            "                                 the most samples\n"
            "                                 served per other\n"
            "                                 network namespace\n"
            "                                 (its lowest ports);\n"
            "                                 0: no limit\n"
            "      --tcp.netns-budget=5s      With\n"
            "                                 --tcp.all-netns,\n"
            "                                 the time after\n"
            "                                 which a scrape\n"
            "                                 reads no further\n"
            "                                 network namespace;\n"
            "                                 0s: no limit\n"
            "      --tcp.source=proc          Where scrapes get\n"
            "                                 the sockets they\n"
            "                                 count: proc (read\n"
            "                                 the socket tables)\n"
            "                                 or ebpf (counts\n"
            "                                 kept by a BPF\n"
            "                                 program as\n"
            "                                 connections change\n"
            "                                 state; needs\n"
            "                                 CAP_BPF and\n"
            "                                 CAP_PERFMON)\n"
            "      --tcp.ebpf-max-groups=262144  \n"
            "                                 With\n"
            "                                 --tcp.source=ebpf:\n"
            "                                 how many groups\n"
            "                                 (namespace, local\n"
            "                                 address, port and\n"
            "                                 state in use at\n"
            "                                 once) the counts\n"
            "                                 hold; kernel memory\n"
            "                                 of about 120 bytes\n"
            "                                 each is taken at\n"
            "                                 start\n"
            "      --[no-]tcp.listeners       Also serve per\n"
            "                                 listening port its\n"
            "                                 accept queue length\n"
            "                                 and limit, dropped\n"
            "                                 connection attempts\n"
            "                                 and half-open\n"
            "                                 handshakes (socket\n"
            "                                 diagnostics; other\n"
            "                                 namespaces need\n"
            "                                 CAP_SYS_ADMIN)\n"
            "      --rate_limit_interval=1s   rate limit interval\n"
            "      --rate_limit_size=100      rate limit size\n"
            "      --[no-]use_ratelimit       use rate limit\n"
            "      --web.config.file=\"\"       Path to a\n"
            "                                 configuration file\n"
            "                                 that can enable TLS\n"
            "                                 or authentication\n"
            "      --[no-]web.exporter-metrics  \n"
            "                                 Also serve the\n"
            "                                 exporter's own\n"
            "                                 metrics (build,\n"
            "                                 process, scrapes,\n"
            "                                 monitor, requests,\n"
            "                                 log) on the metrics\n"
            "                                 path\n"
            "      --[no-]web.systemd-socket  Serve the listening\n"
            "                                 sockets passed by\n"
            "                                 the service manager\n"
            "                                 (socket activation)\n"
            "                                 instead of binding\n"
            "                                 --web.listen-address\n"
            "      --web.max-connections=16384  \n"
            "                                 Connections served\n"
            "                                 at once (0: as many\n"
            "                                 as the open-file\n"
            "                                 limit allows); at\n"
            "                                 the limit a new\n"
            "                                 connection is\n"
            "                                 served and the\n"
            "                                 least recently\n"
            "                                 active one (idle,\n"
            "                                 or stalled by a\n"
            "                                 client that does\n"
            "                                 not read) is closed\n"
            "      --web.idle-timeout=5m0s    How long a\n"
            "                                 kept-alive\n"
            "                                 connection may wait\n"
            "                                 for its next\n"
            "                                 request before it\n"
            "                                 is closed (0: no\n"
            "                                 limit)\n"
            "\n");
}

TEST_F(OptionsTest, ManPageAndCompletionListTheVisibleOptions) {
  const std::string page = flags::ManPage(set_);
  const std::string summary = "count established TCP connections per local port for Prometheus";
  // The prefix check pins the title, the section number and the summary on the NAME line. In roff,
  // the hyphen before the summary is written as "\-".
  EXPECT_TRUE(page.starts_with(".TH \"conn_tally\" 1\n.SH \"NAME\"\nconn_tally \\- " + summary +
                               "\n.SH \"SYNOPSIS\"\n"))
      << page;
  // The help flag comes first under OPTIONS, with its short form and the negatable "[no-]" spelled
  // with escaped hyphens inside bold markers.
  EXPECT_NE(page.find("\n.SH \"DESCRIPTION\"\n" + summary + "\n.SH \"OPTIONS\"\n.TP\n\\fB\\-h, \\-\\-[no\\-]help\\fR\n"),
            std::string::npos)
      << page;
  // A flag with a default shows it quoted inside the bold term, and its help text follows on the
  // next line.
  EXPECT_NE(page.find("\n.TP\n\\fB\\-c, \\-\\-config=\"config/export.yaml\"\\fR\nConfiguration file\n"),
            std::string::npos);
  std::size_t entries = 0;
  // Each search restarts one byte past the last match, so every ".TP\n" is counted exactly once.
  // The count equals the entries only if no help text itself contains ".TP\n".
  for (std::size_t at = page.find(".TP\n"); at != std::string::npos; at = page.find(".TP\n", at + 1)) ++entries;
  // 27 is the number of long flags in the completion list below. --help-long and --help-man, named
  // in the help text, are not among the visible options.
  EXPECT_EQ(entries, 27u);

  // With nothing typed yet, every visible long flag is a candidate, one per line, in declaration
  // order. Short forms such as -h and -c are not listed.
  EXPECT_EQ(flags::CompletionCandidates(set_, {}),
            "--help\n--listen\n--config\n--web.listen-address\n--web.telemetry-path\n--tcp.tcpv6\n--tcp.simple\n"
            "--tcp.port\n--tcp.duration\n--tcp.scrape-tcp6\n--tcp.inbound-only\n--tcp.all-netns\n--tcp.netns-user-owned\n"
            "--tcp.netns-max\n--tcp.netns-max-series\n--tcp.netns-budget\n--tcp.source\n--tcp.ebpf-max-groups\n--tcp.listeners\n--rate_limit_interval\n--rate_limit_size\n"
            "--use_ratelimit\n--web.config.file\n--web.exporter-metrics\n--web.systemd-socket\n--web.max-connections\n"
            "--web.idle-timeout\n");
}

}  // namespace
}  // namespace conntally::app
