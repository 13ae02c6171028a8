// Router: maps a request path to the handler registered for it, to a redirect, or to
// nothing (the standard 404).
//
// A pattern is a path beginning with "/". A pattern without a final slash matches that
// exact path; one with a final slash ("/static/") matches that path and everything below
// it, and "/" therefore matches every path no other pattern takes. The longest matching
// pattern wins. Methods and hosts play no part. Before matching, a path that is not in
// its clean form (see CleanPath) is redirected with 301 to the clean form, and a path that
// names a subtree pattern without its final slash is redirected to it, unless an exact
// pattern for that path exists; both redirects keep the query.
//
// Handlers marked slow are run by the server on its worker pool instead of the threads
// that serve sockets. Registration is not thread-safe; once built, a Router is only read
// and may be shared by any number of threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "util/error.h"

namespace conntally::http {

struct HandleOptions {
  // Run on the worker pool: for handlers that may take long (large scans, encoding).
  bool slow = false;
};

// The router's decision for one path.
struct Route {
  enum class Kind { kHandler, kRedirect, kNotFound };
  Kind kind = Kind::kNotFound;
  const Handler* handler = nullptr;  // kHandler: owned by the router
  bool slow = false;                 // kHandler: the handler's option
  std::string pattern;               // kHandler: the pattern that matched
  std::string location;              // kRedirect: the Location value, query included
};

class Router {
 public:
  // Registers a handler. Fails on an empty pattern, one not beginning with "/", a pattern
  // already registered, or an empty handler.
  util::Status Handle(std::string pattern, Handler handler, HandleOptions options = {});

  // The decision for a request's path (as sent, not decoded) and query.
  Route Find(std::string_view path, std::string_view query) const;

 private:
  struct Entry {
    Handler handler;
    bool slow = false;
  };
  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<std::string> subtrees_;  // patterns ending in "/", longest first
};

// Carries out a decision: the handler's reply, the redirect, or the standard 404.
Response Respond(const Route& route, const Request& request);

}  // namespace conntally::http
