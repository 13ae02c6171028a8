/*
 * Renders the landing page through NewLandingPage and checks it against a stored file byte for
 * byte. It also checks the handler's routing, the blocks left out for empty lists, verbatim
 * insertion and the choice of stylesheet.
 */
#include "server/landing_page.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "server/test_requests.h"

namespace conntally::server {
namespace {

// With the default stylesheet, these inputs must reproduce the stored default page.
const std::vector<LandingPageLinks> kLinks = {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}};
const std::vector<LandingPageParameter> kParameters = {
    {"TCPv6", "true"}, {"Simple", "false"}, {"Port", "-1"}, {"Duration", "6"}};

// Binary mode keeps the bytes exact for the comparison. A missing file yields an empty string,
// which the caller asserts against.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

http::Request Get(std::string method, std::string path, std::string query = "") {
  return test_support::MakeRequest(std::move(method), std::move(path), std::move(query));
}

// Every page here uses version "1.0.0". A render error is reported as a non-fatal failure and
// yields an empty page.
std::string Render(std::string_view css, std::string_view name, std::vector<LandingPageLinks> links,
                   std::vector<LandingPageParameter> parameters) {
  auto handler = NewLandingPage(css, name, std::move(links), "1.0.0", std::move(parameters));
  EXPECT_TRUE(handler.has_value()) << handler.error().Text();
  return handler ? handler->landingPage() : "";
}

// The page the service shows with its default configuration, default stylesheet included.
TEST(LandingPageTest, DefaultPageMatchesFile) {
  const std::string want = ReadFile(std::string(CONNTALLY_SOURCE_DIR) + "/tests/testdata/landing/default.html");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(Render("", "conn_tally", kLinks, kParameters), want);
}

// Every method on "/", with any query, gets the page. Any other path, including trailing-slash
// variants and the empty path, gets the standard 404.
TEST(LandingPageTest, ServesRootAndNotFoundElsewhere) {
  auto handler = NewLandingPage("", "conn_tally", kLinks, "1.0.0", kParameters);
  ASSERT_TRUE(handler.has_value());
  static const struct {
    const char* method;
    const char* path;
    const char* query;
    bool page;
  } cases[] = {
      {"GET", "/", "", true},
      {"GET", "/", "x=1&y", true},
      {"POST", "/", "", true},
      {"HEAD", "/", "", true},
      {"GET", "/index.html", "", false},
      {"GET", "/healthz/", "", false},
      {"GET", "/favicon.ico/", "", false},
      {"DELETE", "/metrics/", "", false},
      {"GET", "", "", false},
  };
  for (const auto& c : cases) {
    const http::Response r = handler->ServeHTTP(Get(c.method, c.path, c.query));
    if (c.page) {
      EXPECT_EQ(r.status, 200) << c.method << " " << c.path;
      EXPECT_EQ(r.headers, (std::vector<http::HeaderField>{{"Content-Type", "text/html; charset=UTF-8"}}));
      EXPECT_EQ(r.body, handler->landingPage());
    } else {
      EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
      EXPECT_EQ(r.headers, (std::vector<http::HeaderField>{{"Content-Type", "text/plain; charset=utf-8"},
                                                          {"X-Content-Type-Options", "nosniff"}}));
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

// With no links and no parameters, the links container is left empty. The whole parameters block,
// heading and table included, disappears.
TEST(LandingPageTest, EmptyListsLeaveTheirBlocksOut) {
  const std::string page = Render("", "svc", {}, {});
  // The expected tail fixes the exact whitespace the template leaves when both loops and the
  // conditional render nothing.
  EXPECT_NE(page.find("<div class=\"links-container\">\n        </div>\n    </div>\n</body>\n</html>\n"),
            std::string::npos)
      << page.substr(page.find("<body>"));
  for (const char* absent : {"parameters-container", "<h2>", "<table", "<a "}) {
    EXPECT_EQ(page.find(absent), std::string::npos) << absent;
  }
}

// Markup, quotes and ampersands in every field, including the stylesheet and a link address, must
// reach the page exactly as given. Inside the parameter loop, Name means the row's name, not the
// page's.
TEST(LandingPageTest, ValuesAreInsertedWithoutEscaping) {
  const std::string page = Render("p { content: \"</style>&\"; }", "<b>a&b</b>", {{"/x?a=1&b=\"2\"", "<i>open</i>"}},
                                  {{"<k>", "'v' & \"w\""}});
  for (const char* want : {
           "<title><b>a&b</b></title>",
           "<h1><b>a&b</b></h1>",
           "<style>p { content: \"</style>&\"; }</style>",
           "<a href=\"/x?a=1&b=\"2\"\" class=\"link-button\"><i>open</i></a>",
           "<td><k></td>",
           "<td>'v' & \"w\"</td>",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
}

// A given stylesheet fully replaces the default, so the default's @keyframes rules do not appear.
// An empty one embeds the default text unchanged.
TEST(LandingPageTest, GivenStylesheetReplacesTheDefault) {
  const std::string page = Render("body{}", "svc", kLinks, kParameters);
  EXPECT_NE(page.find("<style>body{}</style>"), std::string::npos);
  EXPECT_EQ(page.find("@keyframes"), std::string::npos);
  EXPECT_NE(Render("", "svc", kLinks, kParameters).find(DefaultLandingPageCSS()), std::string::npos);
}

}  // namespace
}  // namespace conntally::server
