// Requests for handler tests: what the HTTP server hands a handler for one request line.
#pragma once

#include <string>
#include <utility>

#include "http/message.h"

namespace conntally::server::test_support {

inline http::Request MakeRequest(std::string method, std::string path, std::string query = "") {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
  return r;
}

inline http::Request GetRequest(const std::string& path) { return MakeRequest("GET", path); }

}  // namespace conntally::server::test_support
