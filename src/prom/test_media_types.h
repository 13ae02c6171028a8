// The protobuf exposition's media type, as the tests of negotiation and of the handler
// write it in Accept headers and expect it in Content-Type.
#pragma once

namespace conntally::prom {

inline constexpr char kDelimited[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";

}  // namespace conntally::prom
