// The health check answered at "/healthz": a small JSON object saying the service runs.
//
// The body is `healthzResponse` encoded as one compact, HTML-safe JSON object with its
// members in field order ("status", then "message"), followed by one line feed; the
// reply is 200 with "Content-Type: application/json", for every method.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace conntally::server {

// The body of the health reply.
struct healthzResponse {
  std::string Status;   // JSON key "status"
  std::string Message;  // JSON key "message"
};

// `response` as compact HTML-safe JSON and a line feed.
std::string EncodeHealthz(const healthzResponse& response);

// The health reply of the service called `name`: status "ok" and the message
// "<name> is running normally.".
http::Response HealthzReply(std::string_view name);

}  // namespace conntally::server
