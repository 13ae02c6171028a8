#include "server/web_options.h"

namespace conntally::server {
namespace {

// Never destroyed, so it stays valid until the very end of the process.
std::string& WebConfigFileValue() {
  static auto* value = new std::string();
  return *value;
}

}  // namespace

void DeclareWebOptions(flags::FlagSet& set) {
  set.Declare("web.config.file", "Path to a configuration file that can enable TLS or authentication")
      .Default("")
      .Text(&WebConfigFileValue());
}

const std::string& WebConfigFileOption() { return WebConfigFileValue(); }

}  // namespace conntally::server
