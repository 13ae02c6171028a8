/*
 * Stores handlers in an ordered map keyed by pattern, and also lists the trailing-slash patterns
 * longest first. Find cleans the path and settles redirects first, then tries an exact match
 * before the longest subtree prefix. Respond carries out the resulting Route. A handler Route
 * points into the map, so the Router must outlive it.
 */
#include "http/router.h"

#include <algorithm>

#include <fmt/format.h>

#include "http/clean_path.h"

namespace conntally::http {
namespace {

// A Location value for a clean path and a query. Control bytes, spaces and DEL are
// percent-escaped everywhere, and a backslash in the path too: browsers read "/\host"
// as "//host", another site.
std::string LocationFor(std::string_view path, std::string_view query) {
  std::string out;
  out.reserve(path.size() + query.size() + 1);
  auto append = [&out](std::string_view text, bool escape_backslash) {
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      // For example, the path "/a b\c" becomes "/a%20b%5Cc", while a backslash in the query is
      // kept. Bytes from 0x80 up pass unchanged.
      if (b <= 0x20 || b == 0x7f || (escape_backslash && c == '\\')) {
        out += fmt::format("%{:02X}", b);
      } else {
        out += c;
      }
    }
  };
  append(path, true);
  // An empty query adds no "?", so a request ending in a bare "?" is redirected without it.
  if (!query.empty()) {
    out += '?';
    append(query, false);
  }
  return out;
}

Route Redirect(std::string_view path, std::string_view query) {
  Route r;
  r.kind = Route::Kind::kRedirect;
  r.location = LocationFor(path, query);
  return r;
}

}  // namespace

util::Status Router::Handle(std::string pattern, Handler handler, HandleOptions options) {
  if (pattern.empty() || pattern.front() != '/') {
    return util::Fail(fmt::format("invalid pattern \"{}\": a pattern must begin with \"/\"", pattern));
  }
  if (!handler) return util::Fail(fmt::format("pattern \"{}\": no handler given", pattern));
  if (entries_.contains(pattern)) {
    return util::Fail(fmt::format("pattern \"{}\" is already registered", pattern));
  }
  if (pattern.back() == '/') {
    subtrees_.push_back(pattern);
    // Re-sorting after each insert keeps the list longest first, so the first prefix Find meets is
    // the longest match.
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
  entries_.emplace(std::move(pattern), Entry{std::move(handler), options.slow});
  return {};
}

Route Router::Find(std::string_view path, std::string_view query) const {
  const std::string clean = CleanPath(path);
  // "/tree" where only "/tree/" is registered: send the client to the subtree.
  if (clean.back() != '/' && !entries_.contains(clean) && entries_.contains(clean + "/")) {
    return Redirect(clean + "/", query);
  }
  // Any difference from the path as sent redirects, so handlers only ever see clean paths.
  if (clean != path) return Redirect(clean, query);

  auto it = entries_.find(clean);
  if (it == entries_.end()) {
    for (const std::string& subtree : subtrees_) {
      if (clean.starts_with(subtree)) {
        it = entries_.find(subtree);
        break;
      }
    }
  }
  Route r;
  // No exact or subtree match leaves the default kNotFound.
  if (it == entries_.end()) return r;
  r.kind = Route::Kind::kHandler;
  // std::map nodes do not move when other patterns are added, so this pointer stays valid as long
  // as the Router and its entry do.
  r.handler = &it->second.handler;
  r.slow = it->second.slow;
  r.pattern = it->first;
  return r;
}

Response Respond(const Route& route, const Request& request) {
  switch (route.kind) {
    case Route::Kind::kHandler:
      return (*route.handler)(request);
    case Route::Kind::kRedirect:
      return RedirectResponse(request.method, route.location);
    case Route::Kind::kNotFound:
      break;
  }
  // Reached for kNotFound.
  return NotFoundResponse();
}

}  // namespace conntally::http
