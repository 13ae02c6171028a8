/*
 * Tests the router's pattern table, its redirects to subtree and cleaned paths, and its refusals
 * of bad registrations. It also tests the helpers beside it: redirect replies, request-target
 * parsing, case-insensitive header lookup and HTTP date formatting. Each table test registers a
 * handler whose body echoes its pattern, so a reply's body shows which pattern answered. Find is
 * given the path and query already split, the form ParseTarget yields.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/message.h"

namespace conntally::http {
namespace {

// A handler whose reply names the pattern it was registered for.
Handler Named(std::string name) {
  // The name is captured by value, so each handler keeps its own copy after the loop's pattern
  // pointer moves on. Only the body is set; status and headers keep Response's defaults.
  return [name](const Request&) {
    Response r;
    r.body = name;
    return r;
  };
}

TEST(Router, FindTable) {
  Router router;
  // Both "/both" and "/both/" are registered, so the table can check that an exact pattern
  // outranks the redirect its subtree twin would cause. "/a/b/" has no "/a/" parent, so "/a" falls
  // to the catch-all.
  for (const char* pattern : {"/", "/metrics", "/healthz", "/static/", "/static/img/", "/both", "/both/", "/a/b/"}) {
    // Handle returns a Status whose has_value() means success; the pattern is streamed into the
    // failure message to name which registration was refused.
    ASSERT_TRUE(router.Handle(pattern, Named(pattern)).has_value()) << pattern;
  }
  // One row per lookup. For kHandler rows `want` is checked twice: as Route::pattern and as the
  // handler's body, which Named set to the same text. For kRedirect rows it is the whole Location,
  // query included.
  static const struct {
    const char* path;
    const char* query;
    Route::Kind kind;
    const char* want;  // the matched pattern, or the Location
  } cases[] = {
      {"/", "", Route::Kind::kHandler, "/"},
      {"/metrics", "", Route::Kind::kHandler, "/metrics"},
      {"/healthz", "x=1", Route::Kind::kHandler, "/healthz"},
      // Exact patterns take nothing below them: the rest falls to "/".
      {"/healthz/", "", Route::Kind::kHandler, "/"},
      {"/metrics/x", "", Route::Kind::kHandler, "/"},
      {"/nowhere", "", Route::Kind::kHandler, "/"},
      // Subtrees: the longest pattern wins.
      {"/static/", "", Route::Kind::kHandler, "/static/"},
      {"/static/a.css", "", Route::Kind::kHandler, "/static/"},
      {"/static/img/", "", Route::Kind::kHandler, "/static/img/"},
      {"/static/img/x.png", "", Route::Kind::kHandler, "/static/img/"},
      {"/static/imgx", "", Route::Kind::kHandler, "/static/"},
      // A subtree without its final slash is sent to the subtree, query kept...
      {"/static", "", Route::Kind::kRedirect, "/static/"},
      {"/static", "v=2&w", Route::Kind::kRedirect, "/static/?v=2&w"},
      {"/static/img", "", Route::Kind::kRedirect, "/static/img/"},
      {"/a/b", "", Route::Kind::kRedirect, "/a/b/"},
      {"/a", "", Route::Kind::kHandler, "/"},  // "/a/" is no pattern
      // ...unless the path has an exact pattern of its own.
      {"/both", "", Route::Kind::kHandler, "/both"},
      {"/both/", "", Route::Kind::kHandler, "/both/"},
      // Unclean paths go to their clean form, query kept, in one step.
      {"//healthz", "", Route::Kind::kRedirect, "/healthz"},
      {"//x", "q=1&r=%2F", Route::Kind::kRedirect, "/x?q=1&r=%2F"},
      {"/static/../metrics", "", Route::Kind::kRedirect, "/metrics"},
      {"/./healthz", "", Route::Kind::kRedirect, "/healthz"},
      {"/healthz/.", "", Route::Kind::kRedirect, "/healthz"},
      {"//static", "a", Route::Kind::kRedirect, "/static/?a"},
      {"", "", Route::Kind::kRedirect, "/"},
      // Neither form ever starts "//" or "/\": a browser would read either as another host.
      {"//evil.example/x", "", Route::Kind::kRedirect, "/evil.example/x"},
      {"//\\evil.example", "", Route::Kind::kRedirect, "/%5Cevil.example"},
      {"/./\\\\evil", "", Route::Kind::kRedirect, "/%5C%5Cevil"},
      {"/\\evil", "", Route::Kind::kHandler, "/"},  // clean, so no redirect at all
  };
  for (const auto& c : cases) {
    const Route r = router.Find(c.path, c.query);
    // The rows have no index, so SCOPED_TRACE names the path and query in every failure below.
    SCOPED_TRACE(std::string("path \"") + c.path + "\" query \"" + c.query + "\"");
    // ASSERT ends the row at a wrong kind, so each branch below reads only the fields its kind
    // expects.
    ASSERT_EQ(r.kind, c.kind);
    if (c.kind == Route::Kind::kHandler) {
      EXPECT_EQ(r.pattern, c.want);
      Request req;
      // The handler gets an empty Request, which Named ignores; the body equals `want` only if
      // that very pattern's handler answered.
      EXPECT_EQ((*r.handler)(req).body, c.want);
    } else {
      EXPECT_EQ(r.location, c.want);
      // Checked for every redirect, not only the rows that start with "//": no cleaned Location
      // may begin with two slashes.
      EXPECT_FALSE(r.location.starts_with("//"));
    }
  }
}

TEST(Router, WithoutCatchAllUnmatchedIsNotFound) {
  Router router;
  ASSERT_TRUE(router.Handle("/healthz", Named("h")).has_value());
  // With no "/" registered, nothing catches what the exact pattern misses, its own trailing-slash
  // form included.
  EXPECT_EQ(router.Find("/", "").kind, Route::Kind::kNotFound);
  EXPECT_EQ(router.Find("/healthz/", "").kind, Route::Kind::kNotFound);

  Request req;
  req.method = "GET";
  // Respond turns a Route into a reply; for kNotFound it gives the standard 404, with exactly
  // these two fields in this order.
  const Response r = Respond(router.Find("/other", ""), req);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers, (std::vector<HeaderField>{{"Content-Type", "text/plain; charset=utf-8"},
                                                 {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST(Router, SlowOptionIsReported) {
  Router router;
  // The slow flag given at registration comes back on the Route that Find returns; a route
  // registered without options reports false.
  ASSERT_TRUE(router.Handle("/metrics", Named("m"), {.slow = true}).has_value());
  ASSERT_TRUE(router.Handle("/healthz", Named("h")).has_value());
  EXPECT_TRUE(router.Find("/metrics", "").slow);
  EXPECT_FALSE(router.Find("/healthz", "").slow);
}

TEST(Router, RefusesBadRegistrations) {
  Router router;
  ASSERT_TRUE(router.Handle("/metrics", Named("m")).has_value());
  static const struct {
    const char* pattern;
    const char* error;
  } cases[] = {
      {"", "invalid pattern \"\": a pattern must begin with \"/\""},
      {"metrics", "invalid pattern \"metrics\": a pattern must begin with \"/\""},
      {"/metrics", "pattern \"/metrics\" is already registered"},
  };
  for (const auto& c : cases) {
    // Each refusal's Text() quotes the pattern; the duplicate row works only because "/metrics"
    // was registered just above.
    const util::Status s = router.Handle(c.pattern, Named("x"));
    ASSERT_FALSE(s.has_value()) << c.pattern;
    EXPECT_EQ(s.error().Text(), c.error);
  }
  // An empty Handler is refused even though its pattern is well formed.
  EXPECT_FALSE(router.Handle("/empty", Handler()).has_value());
  // The refused registrations left the router as it was.
  EXPECT_EQ(router.Find("/metrics", "").pattern, "/metrics");
  // "/empty" was refused, so it cannot be found; with no catch-all it is kNotFound.
  EXPECT_EQ(router.Find("/empty", "").kind, Route::Kind::kNotFound);
}

TEST(Redirect, ReplyEscapesTheLinkAndSkipsTheBodyForOtherMethods) {
  // Location carries the target verbatim, while the HTML link escapes it: quote as &#34;,
  // apostrophe as &#39;, and <, > and & as entities.
  const Response get = RedirectResponse("GET", "/a\"><script>alert('x')</script>&b");
  EXPECT_EQ(get.status, 301);
  // The field was set as "Location" but is found as "location": Header ignores case.
  EXPECT_EQ(get.Header("location"), "/a\"><script>alert('x')</script>&b");
  EXPECT_EQ(get.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body,
            "<a href=\"/a&#34;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;b\">Moved Permanently</a>.\n\n");

  // HEAD keeps the link body, as GET does; only the other methods, POST below, get neither a body
  // nor a Content-Type.
  EXPECT_EQ(RedirectResponse("HEAD", "/x").body, "<a href=\"/x\">Moved Permanently</a>.\n\n");
  const Response post = RedirectResponse("POST", "/x");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.headers, (std::vector<HeaderField>{{"Location", "/x"}}));
  EXPECT_EQ(post.body, "");
}

// ParseTarget takes origin-form paths and http or https absolute URLs, whose scheme matches in any
// case, and keeps only the path and query. The first '?' splits them, so any later '?' stays in
// the query; a URL with no path gives an empty path.
TEST(ParseTarget, Table) {
  static const struct {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/", "/", ""},
      {"/metrics?name[]=a&x", "/metrics", "name[]=a&x"},
      {"/a?b?c", "/a", "b?c"},
      {"/a?", "/a", ""},
      {"//x?q", "//x", "q"},
      {"http://host:9669/healthz?x=1", "/healthz", "x=1"},
      {"HTTPS://host/a/b", "/a/b", ""},
      {"http://host", "", ""},
      {"http://host?q", "", "q"},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.target);
    ASSERT_TRUE(t.has_value()) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->query, c.query) << c.target;
  }
  // Refused: empty, asterisk form, authority form, another scheme, a path without a leading slash
  // and a bare query.
  for (const char* bad : {"", "*", "host:443", "ftp://host/x", "metrics", "?q"}) {
    EXPECT_FALSE(ParseTarget(bad).has_value()) << bad;
  }
}

TEST(Headers, LookupIgnoresCaseAndJoinsRepeats) {
  // Names that differ only in case count as repeats. Get joins their values with ", " in order,
  // and an absent name reads as empty, so only Has tells absent from empty.
  Headers h{{"Accept", "text/plain"}, {"X-Tag", "a"}, {"x-tag", "b"}};
  EXPECT_EQ(h.Get("accept"), "text/plain");
  EXPECT_EQ(h.Get("X-TAG"), "a, b");
  EXPECT_TRUE(h.Has("ACCEPT"));
  EXPECT_FALSE(h.Has("Accept-Encoding"));
  EXPECT_EQ(h.Get("Accept-Encoding"), "");
}

TEST(HttpDate, Format) {
  // HttpDate takes seconds since the Unix epoch and writes the IMF-fixdate form; the last case
  // lands on a leap day.
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(1709164800), "Thu, 29 Feb 2024 00:00:00 GMT");
}

}  // namespace
}  // namespace conntally::http
