/*
 * Tests the middleware that runs before the router. ServeWithMiddleware and Admit run HandlerFunc
 * middleware in order on one Request and stop at the first that sets Error or writes a reply.
 * Otherwise the headers the middleware set are added to the route's reply. Request::Fail turns the
 * Error into the whole reply. Chain builds three recording middleware and a stub route, and the
 * tests check call order, whether the route ran, and the reply's status, headers and body.
 */
#include "server/request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/test_requests.h"

namespace conntally::server {
namespace {

using test_support::GetRequest;

using Fields = std::vector<http::HeaderField>;

// Three middleware that note their turn; the one at `refuser` (if any) acts as told.
struct Chain {
  enum class Act { kPass, kFail, kErrorOnly, kReplyOnly };

  std::vector<int> order;
  bool next_called = false;

  std::vector<HandlerFunc> Build(int refuser, Act act) {
    std::vector<HandlerFunc> list;
    for (int i = 0; i < 3; ++i) {
      list.push_back([this, i, refuser, act](Request& r) {
        order.push_back(i);
        EXPECT_EQ(r.HttpRequest->path, "/x");
        // Each middleware overwrites the same header, so the value left shows the last one that
        // ran: X-Seen 2 means all three ran, 1 means the chain stopped at the second.
        r.ResponseWriter.SetHeader("X-Seen", std::to_string(i));
        // Only the middleware at index refuser acts, so -1 makes all three pass.
        if (i != refuser) return;
        switch (act) {
          case Act::kPass:
            break;
          case Act::kFail:
            r.Error = util::Error("go away");
            r.Fail(403);
            break;
          case Act::kErrorOnly:
            r.Error = util::Error("broken");
            break;
          case Act::kReplyOnly:
            r.ResponseWriter.WriteHeader(204);
            break;
        }
      });
    }
    return list;
  }

  http::Handler Next() {
    return [this](const http::Request&) {
      // Records that routing happened, so cases can assert that a refusal kept the route from
      // running.
      next_called = true;
      return http::Response{.status = 200, .headers = {{"content-type", "text/plain"}}, .body = "routed"};
    };
  }
};

TEST(ServeWithMiddlewareTest, RunsInOrderUntilTheFirstRefusal) {
  static const struct {
    int refuser;
    Chain::Act act;
    std::vector<int> order;
    bool routed;
    int status;
    Fields headers;
    std::string body;
  } cases[] = {
      // Every middleware passes: the route answers, fields it did not set are added.
      {1, Chain::Act::kPass, {0, 1, 2}, true, 200, {{"content-type", "text/plain"}, {"X-Seen", "2"}}, "routed"},
      {1, Chain::Act::kFail, {0, 1}, false, 403, {{"X-Seen", "1"}, {"Content-Type", "text/html"}}, "go away"},
      {0, Chain::Act::kFail, {0}, false, 403, {{"X-Seen", "0"}, {"Content-Type", "text/html"}}, "go away"},
      // A refusal that wrote nothing still gets a reply.
      {2, Chain::Act::kErrorOnly, {0, 1, 2}, false, 500, {{"X-Seen", "2"}, {"Content-Type", "text/html"}}, "broken"},
      // A middleware that wrote a reply has answered, even without an error.
      {0, Chain::Act::kReplyOnly, {0}, false, 204, {{"X-Seen", "0"}}, ""},
  };
  // One request serves every case; each case builds a fresh Chain so order and next_called start
  // empty.
  const http::Request request = GetRequest("/x");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "refuser " << c.refuser << ", act " << static_cast<int>(c.act));
    Chain chain;
    const std::vector<HandlerFunc> list = chain.Build(c.refuser, c.act);
    const http::Response reply = ServeWithMiddleware(list, request, chain.Next());
    EXPECT_EQ(chain.order, c.order);
    EXPECT_EQ(chain.next_called, c.routed);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers, c.headers);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST(ServeWithMiddlewareTest, EmptyListGoesStraightToTheRoute) {
  Chain chain;
  const http::Response reply = ServeWithMiddleware({}, GetRequest("/x"), chain.Next());
  EXPECT_TRUE(chain.next_called);
  EXPECT_EQ(reply.body, "routed");
}

TEST(AdmitTest, HandsTheServerTheRefusalOrThePassingFields) {
  const http::Request request = GetRequest("/x");
  {
    Chain chain;
    // With a refusal, Admit gives the reply and leaves headers empty. When all pass, it gives no
    // reply but the fields the middleware set, for the server to add to the route's reply.
    const http::Admission refused = Admit(chain.Build(1, Chain::Act::kFail), request);
    ASSERT_TRUE(refused.reply.has_value());
    EXPECT_EQ(refused.reply->status, 403);
    EXPECT_EQ(refused.reply->body, "go away");
    EXPECT_TRUE(refused.headers.empty());
    EXPECT_EQ(chain.order, (std::vector<int>{0, 1}));
  }
  {
    Chain chain;
    const http::Admission passed = Admit(chain.Build(-1, Chain::Act::kPass), request);
    EXPECT_FALSE(passed.reply.has_value());
    EXPECT_EQ(passed.headers, (Fields{{"X-Seen", "2"}}));
  }
  // An empty list neither refuses nor adds a field.
  const http::Admission empty = Admit({}, request);
  EXPECT_FALSE(empty.reply.has_value());
  EXPECT_TRUE(empty.headers.empty());
}

TEST(RequestTest, FailWritesTheErrorAsTheWholeReply) {
  Request r;
  r.ResponseWriter.SetHeader("content-type", "application/json");
  r.Error = util::Error("rate limited");
  // Fail replaces the content type set earlier with text/html and uses the error's text as the
  // body.
  r.Fail(429);
  EXPECT_TRUE(r.ResponseWriter.Written());
  EXPECT_EQ(r.ResponseWriter.Reply().status, 429);
  EXPECT_EQ(r.ResponseWriter.Reply().headers, (Fields{{"Content-Type", "text/html"}}));
  EXPECT_EQ(r.ResponseWriter.Reply().body, "rate limited");

  // The status sent first stands.
  Request late;
  late.ResponseWriter.Write("partial ");
  // Once a body is written the reply has begun with status 200, so Fail changes neither status nor
  // body.
  late.Fail(503);
  EXPECT_EQ(late.ResponseWriter.Reply().status, 200);
  EXPECT_EQ(late.ResponseWriter.Reply().body, "partial ");
}

}  // namespace
}  // namespace conntally::server
