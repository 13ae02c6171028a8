#include "server/web_options.h"

namespace conntally::server {
namespace {

// Never destroyed, so it stays valid until the very end of the process.
std::string& WebConfigFileValue() {
  static auto* value = new std::string();
  return *value;
}

bool exporter_metrics = false;
bool systemd_socket = false;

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
}

const std::string& WebConfigFileOption() { return WebConfigFileValue(); }
bool ExporterMetricsOption() { return exporter_metrics; }
bool SystemdSocketOption() { return systemd_socket; }

}  // namespace conntally::server
