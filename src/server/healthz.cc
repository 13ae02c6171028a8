/*
 * Builds the health reply: a JSON body written by hand with two escaped string members, wrapped in
 * a 200 response.
 */
#include "server/healthz.h"

#include <fmt/format.h>

#include "util/json.h"

namespace conntally::server {

std::string EncodeHealthz(const healthzResponse& response) {
  std::string out = R"({"status":)";
  util::AppendJsonString(out, response.Status);
  out += R"(,"message":)";
  util::AppendJsonString(out, response.Message);
  out += "}\n";
  return out;
}

http::Response HealthzReply(std::string_view name) {
  http::Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/json");
  // The name is only formatted in here; AppendJsonString does all escaping.
  r.body = EncodeHealthz({.Status = "ok", .Message = fmt::format("{} is running normally.", name)});
  return r;
}

}  // namespace conntally::server
