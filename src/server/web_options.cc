/*
 * Declares the web flags on a FlagSet, binds each to a process-wide variable held here, and
 * exposes getters for the values once parsing is done. The connection limit and the idle timeout
 * go through NotNegative, which parses with the usual reader into a private slot, rejects negative
 * values, and only then stores the result. Their default texts come from a default-constructed
 * http::ServerOptions, so these two flags start from the server's own defaults.
 */
#include "server/web_options.h"

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "flags/value.h"
#include "http/server_options.h"
#include "util/duration.h"

namespace conntally::server {
namespace {

// Never destroyed, so it stays valid until the very end of the process.
std::string& WebConfigFileValue() {
  // Initialized on the first call, so its address is ready by the time the flag declaration binds
  // to it.
  static auto* value = new std::string();
  return *value;
}

// Plain globals, written by the flag parse through the bindings below and read back by the
// getters.
bool exporter_metrics = false;
bool systemd_socket = false;
std::int64_t max_connections = 0;
std::chrono::nanoseconds idle_timeout{0};

// A value that reads `text` through its usual reader and refuses a negative one.
template <class T>
class NotNegative final : public flags::Value {
 public:
  // The inner reader is given the address of read_, not of the target, so a parsed value lands in
  // read_ first and reaches the target only after the sign check.
  NotNegative(std::string_view name, std::string_view zero, T* target, std::unique_ptr<flags::Value> (*reader)(T*))
      : name_(name), zero_(zero), target_(target), inner_(reader(&read_)) {}
  // With "-1s" for web.idle-timeout, the inner reader accepts the text, read_ is negative, and the
  // result is an error ending in "must be 0 (no limit) or more", with the target left unchanged.
  util::Status Set(std::string_view text) override {
    if (auto st = inner_->Set(text); !st) return st;
    // T{} is zero for both the integer and the duration, so zero itself is accepted.
    if (read_ < T{}) {
      return util::Fail(fmt::format("invalid value \"{}\" for flag '{}': must be 0 ({}) or more", text, name_, zero_));
    }
    *target_ = read_;
    return {};
  }
  // Resets the bound variable to zero, not to the declared default text.
  void Clear() override { *target_ = T{}; }

 private:
  std::string_view name_, zero_;
  T* target_;
  T read_{};
  std::unique_ptr<flags::Value> inner_;
};

}  // namespace

void DeclareWebOptions(flags::FlagSet& set) {
  set.Declare("web.config.file", "Path to a configuration file that can enable TLS or authentication")
      .Default("")
      .Text(&WebConfigFileValue());
  set.Declare("web.exporter-metrics",
              "Also serve the exporter's own metrics (build, process, scrapes, monitor, requests, log) on the metrics "
              "path")
      .Default("false")
      .Boolean(&exporter_metrics);
  set.Declare("web.systemd-socket",
              "Serve the listening sockets passed by the service manager (socket activation) instead of binding "
              "--web.listen-address")
      .Default("false")
      .Boolean(&systemd_socket);
  // Used only for the default texts of the two bounds, so a change to the server's defaults
  // carries over to these flags.
  const http::ServerOptions defaults;
  set.Declare("web.max-connections",
              "Connections served at once (0: as many as the open-file limit allows); at the limit a new connection "
              "is served and the least recently active one (idle, or stalled by a client that does not read) is "
              "closed")
      .Default(std::to_string(defaults.max_connections))
      .Bind(std::make_unique<NotNegative<std::int64_t>>("web.max-connections", "no limit but the open-file limit",
                                                        &max_connections, flags::IntegerValue));
  // The default is rendered with DurationText, so the flag shows its default in the same duration
  // notation it accepts.
  set.Declare("web.idle-timeout",
              "How long a kept-alive connection may wait for its next request before it is closed (0: no limit)")
      .Default(util::DurationText(defaults.idle_timeout))
      .Bind(std::make_unique<NotNegative<std::chrono::nanoseconds>>("web.idle-timeout", "no limit", &idle_timeout,
                                                                    flags::DurationValue));
}

// Returns the value stored by the parse, or empty before the parse has run.
const std::string& WebConfigFileOption() { return WebConfigFileValue(); }
bool ExporterMetricsOption() { return exporter_metrics; }
bool SystemdSocketOption() { return systemd_socket; }
std::int64_t MaxConnectionsOption() { return max_connections; }
std::chrono::nanoseconds IdleTimeoutOption() { return idle_timeout; }

}  // namespace conntally::server
