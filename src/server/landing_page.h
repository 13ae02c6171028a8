// The landing page: the HTML page served at "/" with the service name, its version,
// links to the metrics path and the health check, and a table of the tcp settings.
//
// `NewLandingPage` renders the page once, from a fixed template named "landingPage",
// into bytes; `ServeHTTP` of `LandingPageHandler` then answers "/" with those bytes and
// every other path with the standard 404 reply (the handler sits on the router's
// catch-all pattern). Values are inserted exactly as given, without escaping of any
// kind: the caller passes trusted text. An empty stylesheet selects the built-in one.
//
// A LandingPageHandler owns its rendered page, never changes it, and may serve any
// number of requests at once from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "util/error.h"

namespace conntally::server {

// One link of the page: its target and its caption.
struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

// One row of the parameters table.
struct LandingPageParameter {
  std::string Name;
  std::string Value;
};

// The values the page template is rendered with.
struct LandingPageConfig {
  std::string CSS;  // the stylesheet placed in the page
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
  std::vector<LandingPageParameter> Parameters;
};

class LandingPageHandler {
 public:
  // "/" (whatever the query): 200, "Content-Type: text/html; charset=UTF-8" and the page.
  // Any other path: the standard 404 reply. Every method is answered alike.
  http::Response ServeHTTP(const http::Request& request) const;

  // The rendered page.
  const std::string& landingPage() const { return landingPage_; }

 private:
  friend util::Result<LandingPageHandler> NewLandingPage(std::string_view, std::string_view,
                                                         std::vector<LandingPageLinks>, std::string_view,
                                                         std::vector<LandingPageParameter>);
  explicit LandingPageHandler(std::string page) : landingPage_(std::move(page)) {}

  std::string landingPage_;
};

// Renders the page. An empty `css` selects the default stylesheet. A template parse or
// execution error is returned unchanged.
util::Result<LandingPageHandler> NewLandingPage(std::string_view css, std::string_view name,
                                                std::vector<LandingPageLinks> links, std::string_view version,
                                                std::vector<LandingPageParameter> parameters);

// The built-in stylesheet used when `NewLandingPage` is given none.
std::string_view DefaultLandingPageCSS();

}  // namespace conntally::server
