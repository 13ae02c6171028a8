// Fuzz target: arbitrary bytes as a request target, routed by the daemon's routes.
//
// The input's first line, when it has a line break, is registered as the metrics path
// (which the configuration sets); the rest is the request target. The target's path in
// clean form must be clean (one leading slash, no empty, "." or ".." segments) and clean
// itself again. The router must send a clean path to the longest pattern that takes it
// (never to nothing, as "/" takes every path), and anything else to a Location free of
// control bytes, spaces and (in its path) backslashes, from which it routes without a
// second redirect.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "http/clean_path.h"
#include "http/message.h"
#include "http/router.h"

namespace {

using namespace conntally::http;

Handler Named(std::string name) {
  return [name](const Request&) {
    Response r;
    r.body = name;
    return r;
  };
}

void CheckClean(const std::string& clean) {
  FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  FUZZ_CHECK(CleanPath(clean) == clean);
  std::string_view rest = std::string_view(clean).substr(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

bool Takes(const std::string& pattern, std::string_view path) {
  return pattern == path || (pattern.back() == '/' && path.starts_with(pattern));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string metrics_path = "/metrics";
  if (const std::size_t line_end = input.find('\n'); line_end != std::string_view::npos) {
    metrics_path = input.substr(0, line_end);
    input.remove_prefix(line_end + 1);
  }

  Router router;
  std::vector<std::string> patterns;
  for (const std::string& pattern : {metrics_path, std::string("/healthz"), std::string("/"),
                                     std::string("/favicon.ico"), std::string("/static/")}) {
    if (router.Handle(pattern, Named(pattern), {.slow = pattern == metrics_path})) patterns.push_back(pattern);
  }

  const auto target = ParseTarget(input);
  if (!target) return 0;
  const std::string clean = CleanPath(target->path);
  CheckClean(clean);

  Request request;
  request.method = "GET";
  request.target = std::string(input);
  request.path = target->path;
  request.query = target->query;
  const Route route = router.Find(target->path, target->query);
  const Response response = Respond(route, request);
  switch (route.kind) {
    case Route::Kind::kHandler: {
      FUZZ_CHECK(target->path == clean);
      FUZZ_CHECK(Takes(route.pattern, clean));
      for (const std::string& p : patterns) FUZZ_CHECK(!Takes(p, clean) || p.size() <= route.pattern.size());
      FUZZ_CHECK(response.status == 200 && response.body == route.pattern);
      break;
    }
    case Route::Kind::kRedirect: {
      const std::string& location = route.location;
      FUZZ_CHECK(!location.empty() && location.front() == '/');
      for (char c : location) {
        const auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(b > 0x20 && b != 0x7f);
      }
      const std::size_t query_at = location.find('?');
      const std::string_view location_path = std::string_view(location).substr(0, query_at);
      FUZZ_CHECK(location_path.find('\\') == std::string_view::npos);
      FUZZ_CHECK(response.status == 301 && response.Header("Location") == location);
      if (location.find('%') == std::string::npos) {
        const std::string_view location_query =
            query_at == std::string::npos ? std::string_view() : std::string_view(location).substr(query_at + 1);
        FUZZ_CHECK(location_query == target->query);
        FUZZ_CHECK(router.Find(location_path, location_query).kind == Route::Kind::kHandler);
      }
      break;
    }
    case Route::Kind::kNotFound:
      FUZZ_CHECK(false);  // "/" takes every path
      break;
  }
  return 0;
}
