/*
 * Declares the three configuration options and owns the strings they parse into: each Declare
 * binds a leaked function-local string through Text, so parsing the flag set writes there, and the
 * accessors and CurrentOptionValues read those same objects afterwards.
 */
#include "config/options.h"

#include "config/config.h"

namespace conntally::config {
namespace {

// Never destroyed, so they stay valid until the very end of the process.
std::string& ConfigValue() {
  static auto* value = new std::string();
  return *value;
}
std::string& WebListenAddressValue() {
  static auto* value = new std::string();
  return *value;
}
std::string& WebTelemetryPathValue() {
  static auto* value = new std::string();
  return *value;
}

}  // namespace

void DeclareOptions(flags::FlagSet& set) {
  // The config option's default is the same constant Unpack compares against, which is how it
  // tells an untouched option from a chosen path.
  set.Declare("config", "Configuration file")
      .Short('c')
      .Default(std::string(kConfigOptionDefault))
      .Text(&ConfigValue());
  set.Declare("web.listen-address", "Address to listen on for web interface and telemetry")
      .Default("0.0.0.0:9669")
      .Text(&WebListenAddressValue());
  set.Declare("web.telemetry-path", "Path under which to expose metrics")
      .Default("/metrics")
      .Text(&WebTelemetryPathValue());
}

const std::string& ConfigOption() { return ConfigValue(); }
const std::string& WebListenAddressOption() { return WebListenAddressValue(); }
const std::string& WebTelemetryPathOption() { return WebTelemetryPathValue(); }

// The returned views alias the owned strings; reassigning any of those strings afterwards can
// leave a view dangling.
OptionValues CurrentOptionValues() {
  return OptionValues{
      .config = ConfigValue(), .listen_address = WebListenAddressValue(), .telemetry_path = WebTelemetryPathValue()};
}

}  // namespace conntally::config
