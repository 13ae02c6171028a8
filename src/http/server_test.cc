/*
 * Drives a real Server over loopback sockets to check its HTTP behaviour end to end. It covers
 * keep-alive, HEAD, standard and error replies, limits on headers, fields, bodies, memory and
 * time, the before-route hook and its late decisions, TLS, the connection limit, idle closing and
 * Shutdown. The plain and TLS clients block on reads bounded by socket timeouts, so a server that
 * never answers fails a test instead of hanging it. The ServerTest fixture builds one router,
 * listens on a free port and runs Serve on its own thread. TearDown opens the gate first so held
 * slow handlers can return, then shuts down and joins that thread.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/open_files.h"
#include "http/test_certs.h"

namespace conntally::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking loopback client that reads replies byte-exactly. Every wait is bounded by
// the socket timeouts.
class Client {
 public:
  // One parsed reply; a repeated header name keeps only its last value, since each line overwrites
  // the map entry.
  struct Reply {
    std::string status_line;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // A missing name reads as empty, which tests use to assert that the server sent no such field.
    std::string Header(const std::string& lower_name) const {
      auto it = headers.find(lower_name);
      return it == headers.end() ? "" : it->second;
    }
  };

  // A descriptor passed in is used as it is, so options set on it before connecting (a small
  // receive buffer, say) still apply. The connect result is kept, not asserted, since some tests
  // expect it to fail.
  explicit Client(std::uint16_t port, int fd = -1) : fd_(fd >= 0 ? fd : ::socket(AF_INET, SOCK_STREAM, 0)) {
    // Five-second send and receive timeouts bound every blocking call, so a silent server makes
    // Read return nullopt instead of hanging.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
      // send may take fewer bytes than asked, so the loop resends the rest; an error or a
      // zero-byte write gives false.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One reply; for a reply to HEAD no body is read whatever Content-Length says.
  std::optional<Reply> Read(bool head = false) {
    std::size_t end;
    // Bytes left over from an earlier read are searched first, so pipelined replies that arrived
    // in one segment are split correctly.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Reply r;
    std::string block = pending_.substr(0, end);
    // Drops the head and its blank line (4 bytes past `end`), leaving the body and any later
    // replies buffered.
    pending_.erase(0, end + 4);
    std::size_t line_end = block.find("\r\n");
    r.status_line = block.substr(0, line_end);
    // Walks the lines after the status line. The last one has no CRLF inside `block`, so npos
    // means "to the end" for it and also ends the loop.
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = block.find("\r\n", start);
      const std::string line = block.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      // A line without a colon is skipped, not treated as a failed parse.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Only spaces after the colon are skipped; trailing whitespace stays in the value.
      const std::size_t value = line.find_first_not_of(' ', colon + 1);
      r.headers[name] = value == std::string::npos ? "" : line.substr(value);
    }
    // A HEAD reply carries a Content-Length for a body that is never sent, so reading it would
    // wait for bytes that will not come.
    if (head) return r;
    // No Content-Length means an empty body. This client reads no chunked replies; the server
    // frames every body by length.
    const std::size_t length = std::stoul(r.Header("content-length").empty() ? "0" : r.Header("content-length"));
    while (pending_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return r;
  }

  // True when the server closed (or reset) the connection with nothing more to read.
  bool SeesClose() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    // Reads one byte and is true only on end of stream or a reset with nothing buffered from
    // earlier reads. A byte that does arrive is lost, so this is called only where no more data is
    // expected.
    return pending_.empty() && (n == 0 || (n < 0 && errno == ECONNRESET));
  }

  int fd() const { return fd_; }

 private:
  // One recv of up to 4 KiB. False on end of stream, an error or the receive timeout, which every
  // caller treats as a failed read.
  bool Fill() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string pending_;
};

// Holds slow handlers until opened; each wait is bounded.
class Gate {
 public:
  // Counts the entry and wakes WaitEntered before blocking. The 10-second bound lets a handler
  // return even if the gate is never opened.
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [this] { return open_; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  // True once at least `n` handlers have entered; false after five seconds.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  // Once open, the gate stays open, so later Enter calls pass straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Nullopt if the send fails or no whole reply arrives.
std::optional<Client::Reply> Exchange(Client& c, std::string_view request) {
  if (!c.Send(request)) return std::nullopt;
  return c.Read();
}

// Every route names text/plain, so tests can tell a route's Content-Type from one the server or a
// hook supplies.
Response Text(std::string body) {
  Response r;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = std::move(body);
  return r;
}

// Connects a client whose receive buffer is as small as the kernel allows, so that the
// server's writes to it stall after a few replies.
std::unique_ptr<Client> NonReadingClient(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before the Client connects on this descriptor, so the small buffer is in force from the
  // handshake on; the kernel may raise 1024 to its own minimum.
  const int small = 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  return std::make_unique<Client>(port, fd);
}

// True once the server has closed (or reset) the connection, whatever the client still
// holds unread; false after `limit`. `reset_only`: only a reset counts.
bool ClosedWithin(int fd, std::chrono::milliseconds limit, bool reset_only = false) {
  // POLLRDHUP reports the peer's half-close even while unread data is queued, which POLLIN alone
  // would not separate from data. POLLHUP and POLLERR are reported without being asked for, so
  // `reset_only` requests no events and waits for those alone.
  const short wanted = reset_only ? short{POLLHUP | POLLERR} : short{POLLRDHUP | POLLHUP | POLLERR};
  pollfd p{.fd = fd, .events = reset_only ? short{0} : short{POLLRDHUP}, .revents = 0};
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The extra millisecond keeps a sub-millisecond remainder from becoming a zero timeout and a
    // busy loop. A wake for other events just loops until the deadline.
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) > 0 && (p.revents & wanted) != 0) return true;
  }
  return false;
}

class ServerTest : public ::testing::Test {
 protected:
  // Exact routes "/fast", "/page", "/slow" (on the worker pool, held by the gate), "/throw",
  // "/big" (256 KiB); no catch-all, so everything else is the standard 404.
  void Start(ServerOptions options = {}) {
    Router router;
    // ASSERT_TRUE on a Status: a route that fails to register makes Start return before any server
    // exists, and TearDown then skips Shutdown.
    ASSERT_TRUE(router.Handle("/big", [](const Request&) { return Text(std::string(256 * 1024, 'b')); }));
    ASSERT_TRUE(router.Handle("/fast", [](const Request& r) { return Text("fast " + r.method + " " + r.query); }));
    ASSERT_TRUE(router.Handle("/page", [](const Request&) { return Text("the same for every method"); }));
    // gate_ is declared before server_, so it is destroyed after the server, whose destructor
    // waits for running handlers.
    ASSERT_TRUE(router.Handle("/slow", [this](const Request&) {
      gate_.Enter();
      return Text("slow");
    }, {.slow = true}));
    ASSERT_TRUE(router.Handle("/throw", [](const Request&) -> Response { throw std::runtime_error("boom"); }));
    server_ = std::make_unique<Server>(std::move(router), std::move(options));
    // Port 0 takes any free port; Port() then gives the one bound, which every Client connects to.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    port_ = server_->Port();
    // Serve blocks until Shutdown, so it runs on its own thread. `served_` records its return,
    // which one test reads to show serving never stopped.
    serve_thread_ = std::thread([this] {
      serve_result_ = server_->Serve();
      served_ = true;
    });
  }

  void TearDown() override {
    // The gate opens before Shutdown. Otherwise a held /slow handler would sit out its 10-second
    // wait, its connection would be cut at the 2-second deadline, and the server's destructor
    // would still wait for the handler.
    gate_.Open();
    // Safe after a test's own Shutdown: later calls return kCompleted at once.
    if (server_) server_->Shutdown(Clock::now() + 2s);
    if (serve_thread_.joinable()) serve_thread_.join();
  }

  // Checks the status line and body only; headers are left to each test.
  static void ExpectOk(const std::optional<Client::Reply>& r, const std::string& body) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, body);
  }

  Gate gate_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread serve_thread_;
  util::Status serve_result_;
  std::atomic<bool> served_{false};
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnectionWithDateAndLength) {
  Start();
  Client c(port_);
  ASSERT_TRUE(c.connected());
  // Two requests in one write: the second is parsed from what the first read left over.
  ASSERT_TRUE(c.Send("GET /fast?a=1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /fast HTTP/1.1\r\nHost: x\r\n"
                     "Content-Length: 5\r\n\r\nhello"));
  // "fast GET a=1" is 12 bytes, hence the Content-Length of 12 checked below.
  const auto first = c.Read();
  ExpectOk(first, "fast GET a=1");
  EXPECT_EQ(first->Header("content-length"), "12");
  EXPECT_EQ(first->Header("content-type"), "text/plain");
  // A kept-alive HTTP/1.1 reply carries no Connection field at all.
  EXPECT_EQ(first->Header("connection"), "");
  // Only the Date's shape is checked, since its value is the current time.
  EXPECT_TRUE(std::regex_match(first->Header("date"),
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << first->Header("date");
  ExpectOk(c.Read(), "fast POST ");  // every method routed alike, the body dropped
  // A third request, written after the first two replies were read, goes on the same connection.
  ASSERT_TRUE(c.Send("DELETE /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ExpectOk(c.Read(), "fast DELETE ");
}

TEST_F(ServerTest, ConnectionPersistenceFollowsTheClient) {
  Start();
  {  // HTTP/1.0 closes after the reply...
    Client c(port_);
    // HTTP/1.0 needs no Host field, unlike the 1.1 requests elsewhere; the reply's version follows
    // the request's.
    ASSERT_TRUE(c.Send("GET /fast HTTP/1.0\r\n\r\n"));
    const auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->body, "fast GET ");
    EXPECT_TRUE(c.SeesClose());
  }
  {  // ...unless it asks for keep-alive.
    Client c(port_);
    ASSERT_TRUE(c.Send("GET /fast HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    // A kept-alive HTTP/1.0 reply says so in Connection. The second request, sent without that
    // field, closes the connection after its reply.
    EXPECT_EQ(r->Header("connection"), "keep-alive");
    ASSERT_TRUE(c.Send("GET /fast?2 HTTP/1.0\r\n\r\n"));
    const auto second = c.Read();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->body, "fast GET 2");
    EXPECT_TRUE(c.SeesClose());
  }
  {  // HTTP/1.1 asking to close.
    Client c(port_);
    // An HTTP/1.1 request asking to close gets Connection: close back, and the connection ends
    // after the reply.
    ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(c.SeesClose());
  }
}

TEST_F(ServerTest, HeadGetsTheGetHeadersAndNoBody) {
  Start();
  Client c(port_);
  // An exact route, the standard 404 and a redirect ("//page" cleans to "/page"): each kind of
  // reply must look the same to HEAD as to GET.
  for (const char* target : {"/page", "/nothing", "//page?q"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(c.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto get = c.Read();
    ASSERT_TRUE(c.Send(std::string("HEAD ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto head = c.Read(/*head=*/true);
    ASSERT_TRUE(get && head);
    EXPECT_EQ(head->status_line, get->status_line);
    // HEAD's Content-Length equals the length of the body GET actually received.
    EXPECT_EQ(head->Header("content-length"), std::to_string(get->body.size()));
    EXPECT_EQ(head->Header("content-type"), get->Header("content-type"));
    EXPECT_EQ(head->Header("location"), get->Header("location"));
  }
  // No body bytes followed any HEAD reply: the next reply parses cleanly.
  ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ExpectOk(c.Read(), "fast GET ");
}

TEST_F(ServerTest, StandardRepliesForUnknownPathsRedirectsAndFailingHandlers) {
  Start();
  Client c(port_);
  // "/fast" is an exact pattern, so "/fast/" is not below it and, with no catch-all, gets the
  // standard 404.
  ASSERT_TRUE(c.Send("GET /fast/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r->body, "404 page not found\n");

  // The Location keeps the query exactly as sent, %2F included; only the HTML link escapes its &
  // as &amp;.
  ASSERT_TRUE(c.Send("GET //x?q=1&r=%2F HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status_line, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(r->Header("location"), "/x?q=1&r=%2F");
  EXPECT_EQ(r->Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->body, "<a href=\"/x?q=1&amp;r=%2F\">Moved Permanently</a>.\n\n");

  // An absolute-form target is reduced to its path and query before routing, as ParseTarget's own
  // table shows.
  ASSERT_TRUE(c.Send("GET http://host/fast?abs HTTP/1.1\r\nHost: x\r\n\r\n"));
  ExpectOk(c.Read(), "fast GET abs");

  // A handler that throws gets 500, and that connection closes after the reply.
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(c.SeesClose());
}

TEST_F(ServerTest, RequestsOverTheLimitsOrMalformedGetAnErrorAndClose) {
  // The reply observer hears of every reply before it is written, with the path once the
  // head was read and its target understood.
  std::mutex mu;
  std::vector<std::pair<int, std::optional<std::string>>> notes;
  ServerOptions options;
  // The observer runs on I/O threads, so `notes` is guarded. Each case clears it, so the last note
  // belongs to the reply just read.
  options.on_reply = [&](int status, std::optional<std::string_view> path) {
    std::lock_guard lock(mu);
    notes.emplace_back(status, path ? std::optional<std::string>(*path) : std::nullopt);
  };
  Start(std::move(options));
  const std::string big(std::size_t{1} << 20, 'a');
  // `none` is an empty optional: the note expected when the request line or target could not be
  // understood.
  const std::optional<std::string> fast = "/fast", none;
  const struct {
    std::string request;
    const char* status_line;
    const char* body;
    std::optional<std::string> path;  // as the observer hears it: once the request line was read
  } cases[] = {
      // The header limit is 1 MiB: far beyond 8 KiB is still served...
      {"GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + big.substr(0, 100000) + "\r\n\r\n", "HTTP/1.1 200 OK", "fast GET ",
       fast},
      // ...beyond 1 MiB is refused.
      {"GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + big + big.substr(0, 16384) + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large", fast},
      {"POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", "HTTP/1.1 413 Payload Too Large",
       "413 Payload Too Large", fast},
      {"POST /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + big + "\r\n200\r\n" +
           big.substr(0, 512) + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "413 Payload Too Large", fast},
      {"GET /fast HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request", fast},
      {"GET fast HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request", none},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request", none},
      {"GET /fast HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", "505 HTTP Version Not Supported",
       none},
      // A version the parser refuses is a malformed line unless it is well-formed.
      {"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request", none},
      {"GET /fast HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request", "400 Bad Request", none},
      {"GET /fast HTTP/1.1x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request", none},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 40));
    // A fresh connection per case, because every error reply closes its connection.
    Client c(port_);
    ASSERT_TRUE(c.Send(tc.request));
    const auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status_line, tc.status_line);
    EXPECT_EQ(r->body, tc.body);
    {
      std::lock_guard lock(mu);
      ASSERT_FALSE(notes.empty());
      // Characters 9 to 11 of a status line such as "HTTP/1.1 431 ..." are the code, compared with
      // what the observer was told.
      EXPECT_EQ(notes.back().first, std::stoi(std::string(tc.status_line).substr(9, 3)));
      // Nullopt for rows whose request line or target failed; "/fast" once the target was
      // understood, even if the head then failed (431, 413, 400).
      EXPECT_EQ(notes.back().second, tc.path);
      notes.clear();
    }
    // Every row other than the one 200 gets the server's own text/plain with charset and
    // Connection: close, then the close itself.
    if (r->status_line != "HTTP/1.1 200 OK") {
      EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->Header("connection"), "close");
      EXPECT_TRUE(c.SeesClose());
    }
  }
}

TEST_F(ServerTest, EveryReplyGetsTheConfiguredFieldsAndHeadNoBody) {
  ServerOptions options;
  // The configured fields include Content-Type, which must lose to the reply's own.
  // X-Frame-Options must reach every reply, even the 400 for an unreadable request.
  options.reply_headers = [] { return std::vector<HeaderField>{{"X-Frame-Options", "deny"}, {"Content-Type", "no"}}; };
  Start(std::move(options));
  const std::string big(std::size_t{1} << 20, 'a');
  const struct {
    std::string request;
    bool head;
    const char* status_line;
  } cases[] = {
      {"GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.1 200 OK"},
      {"GET /none HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.1 404 Not Found"},
      {"\x01 garbage\r\n\r\n", false, "HTTP/1.1 400 Bad Request"},
      {"GET /fast HTTP/2.0\r\n\r\n", false, "HTTP/1.1 505 HTTP Version Not Supported"},
      {"HEAD /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", true, "HTTP/1.1 413 Payload Too Large"},
      {"HEAD /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + big + big + "\r\n\r\n", true,
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"HEAD /fast HTTP/1.1\r\n\r\n", true, "HTTP/1.1 400 Bad Request"},
      // A redirect whose Location cannot be a header field.
      {"GET //" + big.substr(0, 70000) + " HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.1 414 URI Too Long"},
      {"HEAD //" + big.substr(0, 70000) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true,
       "HTTP/1.1 414 URI Too Long"},
      {"GET //" + big.substr(0, 60000) + " HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.1 301 Moved Permanently"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 40));
    Client c(port_);
    ASSERT_TRUE(c.Send(tc.request));
    // HEAD rows skip the body, so the Client does not wait for Content-Length bytes that never
    // come.
    const auto r = c.Read(tc.head);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status_line, tc.status_line);
    EXPECT_EQ(r->Header("x-frame-options"), "deny");
    EXPECT_NE(r->Header("content-type"), "no");  // the reply's own fields win
    if (tc.head) {
      EXPECT_TRUE(c.SeesClose());  // nothing after the head
    }
  }
}

TEST_F(ServerTest, HeadsBeyondTheRequestMemoryGet503WhileSmallRequestsAreServed) {
  ServerOptions options;
  // Large heads may take two thirds of it, 200 KiB: room for one buffer of 128 KiB beside
  // one of 64 KiB, not for two of 128 KiB.
  options.request_memory = 300 * 1024;
  Start(std::move(options));
  // About 100 KiB of head with no closing blank line, so both connections go on holding their read
  // buffers while the server waits for the rest.
  const std::string head = "GET /fast?big HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n";
  Client first(port_), second(port_);
  ASSERT_TRUE(first.Send(head));
  ASSERT_TRUE(second.Send(head));
  // One of them cannot grow its buffer far enough.
  pollfd fds[] = {{first.fd(), POLLIN, 0}, {second.fd(), POLLIN, 0}};
  // Exactly one socket becomes readable: the refused one, whose 503 arrives while the other is
  // still waiting for its head to end.
  ASSERT_EQ(::poll(fds, 2, 5000), 1);
  // revents tells which client got the reply, since either may lose the race for memory.
  Client& refused = fds[0].revents ? first : second;
  Client& kept = fds[0].revents ? second : first;
  const auto r = refused.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r->Header("connection"), "close");
  // Small requests still have their share.
  Client small(port_);
  // A small head needs only the share every request may use, so it is served while the large one
  // still holds its buffer.
  ExpectOk(Exchange(small, "GET /fast?small HTTP/1.1\r\nHost: x\r\n\r\n"), "fast GET small");
  // The final CRLF completes the kept connection's head, which the server had buffered whole.
  ASSERT_TRUE(kept.Send("\r\n"));
  ExpectOk(kept.Read(), "fast GET big");
}

TEST_F(ServerTest, FieldsBeyondTheCapGet431) {
  Start();
  std::string many;
  // 101 fields of 6 bytes each, plus Host, exceed the default cap of 100.
  for (int i = 0; i < 101; ++i) many += "a: b\r\n";
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: x\r\n" + many + "\r\n"));
  const auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  Client fine(port_);
  // Dropping five fields (30 bytes) leaves 96 plus Host, 97 in all, within the cap.
  ExpectOk(Exchange(fine, "GET /fast HTTP/1.1\r\nHost: x\r\n" + many.substr(5 * 6) + "\r\n"), "fast GET ");
}

TEST_F(ServerTest, FramingByTransferEncodingAndHost) {
  Start();
  const struct {
    std::string request;
    const char* status_line;
    bool closes;
  } cases[] = {
      {"POST /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"POST /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n", "HTTP/1.1 400 Bad Request",
       true},
      {"POST /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"POST /fast HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.0 200 OK", true},
      {"GET /fast HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET /fast HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET /fast HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET /fast HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", false},
  };
  // A row that does not close is checked with a second request on the same connection. That also
  // shows the first body, a zero-length final chunk included, was read in full.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 60));
    Client c(port_);
    ASSERT_TRUE(c.Send(tc.request));
    const auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status_line, tc.status_line);
    if (tc.closes) {
      EXPECT_TRUE(c.SeesClose());
    } else {
      ExpectOk(Exchange(c, "GET /fast?again HTTP/1.1\r\nHost: x\r\n\r\n"), "fast GET again");
    }
  }
}

TEST_F(ServerTest, SlowHandlersDoNotHoldUpOtherConnections) {
  Start();
  // Occupy every worker with a held request; the socket threads must stay free.
  Client slow1(port_), slow2(port_);
  ASSERT_TRUE(slow1.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(slow2.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waiting until both handlers are inside the gate proves both workers are busy before the fast
  // requests go out.
  ASSERT_TRUE(gate_.WaitEntered(2));
  // These must be answered while the gate is shut, so they cannot be waiting on the worker pool.
  for (int i = 0; i < 3; ++i) {
    Client fast(port_);
    ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    ExpectOk(fast.Read(), "fast GET ");
  }
  gate_.Open();
  ExpectOk(slow1.Read(), "slow");
  ExpectOk(slow2.Read(), "slow");
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAtOnce) {
  Start();
  // `used` has finished a request and sits kept-alive; `silent` never sent a byte. Both are idle,
  // so neither may delay Shutdown.
  Client used(port_), silent(port_);
  ASSERT_TRUE(used.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ExpectOk(used.Read(), "fast GET ");

  const auto start = Clock::now();
  EXPECT_EQ(server_->Shutdown(start + 20s), ShutdownResult::kCompleted);
  EXPECT_LT(Clock::now() - start, 10s);  // it did not sit out the deadline
  serve_thread_.join();
  EXPECT_TRUE(serve_result_.has_value());
  EXPECT_TRUE(used.SeesClose());
  EXPECT_TRUE(silent.SeesClose());
  // The listener is closed, so a new connection is refused.
  EXPECT_FALSE(Client(port_).connected());
  EXPECT_EQ(server_->Shutdown(Clock::now()), ShutdownResult::kCompleted);  // again: nothing to do
}

TEST_F(ServerTest, ShutdownLetsARequestInProgressFinish) {
  Start();
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate_.WaitEntered(1));
  std::optional<ShutdownResult> result;
  // Shutdown blocks until the request ends or the deadline passes, so it runs on its own thread
  // while the test opens the gate.
  std::thread stopper([&] { result = server_->Shutdown(Clock::now() + 20s); });
  serve_thread_.join();  // the listener closed at once: Serve is back while the request runs
  EXPECT_TRUE(serve_result_.has_value());
  gate_.Open();
  const auto r = c.Read();
  ExpectOk(r, "slow");
  // A reply written during Shutdown says Connection: close.
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(c.SeesClose());
  ::shutdown(c.fd(), SHUT_WR);  // ends the server's linger at once
  stopper.join();
  // The request ended well before the 20-second deadline.
  EXPECT_EQ(result, ShutdownResult::kCompleted);
}

TEST_F(ServerTest, ShutdownCutsARequestStillRunningAtTheDeadline) {
  Start();
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate_.WaitEntered(1));
  // The handler is still inside the closed gate at the 100 ms deadline, so its connection is cut
  // and Shutdown reports it. TearDown's Open later lets the handler return.
  EXPECT_EQ(server_->Shutdown(Clock::now() + 100ms), ShutdownResult::kDeadlineExceeded);
  EXPECT_TRUE(c.SeesClose());
  serve_thread_.join();
  EXPECT_TRUE(serve_result_.has_value());
}

TEST_F(ServerTest, BeforeRouteHookSeesEveryRequestAndMayAnswerIt) {
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD path"
  ServerOptions options;
  // The hook runs on I/O threads, possibly several at once, so `seen` is guarded.
  options.before_route = [&](const Request& r) -> Admission {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.method + " " + r.path);
    }
    // A reply from the hook is sent whole and no route runs, so even a /slow path needs no worker.
    if (r.method == "DELETE") return {.reply = Text("refused " + r.path), .headers = {}, .later = {}};
    // A throwing hook gets 500 and the connection closes.
    if (r.method == "PUT") throw std::runtime_error("hook failed");
    // Fields for the router's reply, each added unless the reply already has one of that name. The
    // lower-case "content-type" shows the name match ignores case.
    return {.reply = std::nullopt, .headers = {{"X-Hook", "1"}, {"content-type", "hook/own"}}, .later = {}};
  };
  Start(std::move(options));

  // Both workers held: a refusal of a slow route must not need one.
  Client slow1(port_), slow2(port_);
  ASSERT_TRUE(slow1.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(slow2.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate_.WaitEntered(2));

  static const struct {
    const char* request;
    const char* status_line;
    const char* body;          // null: not checked
    const char* x_hook;        // the hook's field as received
    const char* content_type;  // the route's own field wins over the hook's
    bool closes;
  } cases[] = {
      {"DELETE /slow HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "refused /slow", "", "text/plain", false},
      {"DELETE //slow/../x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "refused //slow/../x", "", "text/plain", false},
      {"GET /fast?q HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "fast GET q", "1", "text/plain", false},
      // Redirects and the standard 404 pass the hook too and carry its fields.
      {"GET //fast HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 301 Moved Permanently", nullptr, "1", "text/html; charset=utf-8",
       false},
      {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n", "1",
       "text/plain; charset=utf-8", false},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "", "1", "hook/own", false},
      {"PUT /fast HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500 Internal Server Error", nullptr, "", "text/plain; charset=utf-8",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // A new connection per case, so the case that closes leaves the others untouched.
    Client client(port_);
    ASSERT_TRUE(client.Send(c.request));
    const auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status_line, c.status_line);
    if (c.body) {
      EXPECT_EQ(r->body, c.body);
    }
    // Empty for the hook's own reply and for the 500: the hook's fields join only replies the
    // router gave.
    EXPECT_EQ(r->Header("x-hook"), c.x_hook);
    EXPECT_EQ(r->Header("content-type"), c.content_type);
    if (c.closes) {
      EXPECT_TRUE(client.SeesClose());
    }
  }
  gate_.Open();
  ExpectOk(slow1.Read(), "slow");
  ExpectOk(slow2.Read(), "slow");
  std::lock_guard lock(mu);
  // The hook saw every request in order, held /slow ones first, with the path as sent:
  // "//slow/../x" uncleaned and "*" for OPTIONS.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /slow", "GET /slow", "DELETE /slow", "DELETE //slow/../x",
                                            "GET /fast", "GET //fast", "GET /nothing", "OPTIONS *", "PUT /fast"}));
}

TEST_F(ServerTest, HookDecisionsDeliveredLaterHoldNoThread) {
  // Decisions for "/fast?defer..." come from a thread of the test's own, in the order asked.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::function<void(Admission)>>> waiting;
  ServerOptions options;
  // One I/O thread: if a waiting decision held it, the third client could not be served.
  options.io_threads = 1;
  options.before_route = [&](const Request& r) -> Admission {
    // An empty Admission sends the request straight to the router.
    if (!r.query.starts_with("defer")) return {};
    // The query is captured by value, so the later call does not read the Request.
    return {.reply = std::nullopt, .headers = {}, .later = [&, query = r.query](std::function<void(Admission)> done) {
              std::lock_guard lock(mu);
              // Keeps the server's completion function; calling it later from another thread
              // delivers the decision.
              waiting.emplace_back(query, std::move(done));
              cv.notify_all();
            }};
  };
  Start(std::move(options));

  Client pass(port_), refuse(port_), other(port_);
  ASSERT_TRUE(pass.Send("GET /fast?defer-pass HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(refuse.Send("GET /fast?defer-refuse HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock lock(mu);
    // Both requests have reached the hook and handed over their completions before the third
    // request is sent.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return waiting.size() == 2; }));
  }
  // The one I/O thread is free while both wait.
  ASSERT_TRUE(other.Send("GET /fast?now HTTP/1.1\r\nHost: x\r\n\r\n"));
  ExpectOk(other.Read(), "fast GET now");

  // The decisions come from a thread that is neither an I/O thread nor a worker, as Admission
  // allows.
  std::thread decider([&] {
    std::lock_guard lock(mu);
    for (auto& [query, done] : waiting) {
      if (query == "defer-pass") {
        // A decision without a reply routes the request, with its fields added.
        done({.reply = std::nullopt, .headers = {{"X-Decided", "later"}}, .later = {}});
      } else {
        done({.reply = Text("refused"), .headers = {}, .later = {}});
      }
    }
  });
  decider.join();
  const auto passed = pass.Read();
  ExpectOk(passed, "fast GET defer-pass");
  EXPECT_EQ(passed->Header("x-decided"), "later");
  // A decision with a reply is sent in place of the route's, and the connection stays open
  // afterwards.
  ExpectOk(refuse.Read(), "refused");
  // The connection goes on as usual.
  ASSERT_TRUE(refuse.Send("GET /fast?again HTTP/1.1\r\nHost: x\r\n\r\n"));
  ExpectOk(refuse.Read(), "fast GET again");
}

TEST_F(ServerTest, ShutdownDoesNotWaitPastTheDeadlineForADecision) {
  std::function<void(Admission)> kept;  // never called
  std::mutex mu;
  ServerOptions options;
  options.before_route = [&](const Request&) -> Admission {
    return {.reply = std::nullopt, .headers = {}, .later = [&](std::function<void(Admission)> done) {
              std::lock_guard lock(mu);
              kept = std::move(done);
            }};
  };
  Start(std::move(options));
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Polls for up to 2.5 seconds (500 rounds of 5 ms) until the hook has handed over its
  // completion, so Shutdown starts with the request waiting.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (kept) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // The decision never comes, so the 200 ms deadline passes and the connection is cut.
  EXPECT_EQ(server_->Shutdown(Clock::now() + 200ms), ShutdownResult::kDeadlineExceeded);
  std::lock_guard lock(mu);
  ASSERT_TRUE(kept);
  kept({});  // too late: nobody is answered, nothing breaks
  kept = nullptr;
}

TEST_F(ServerTest, ADecisionThatDoesNotComeWithinTheRequestTimeLimitGets503) {
  std::mutex mu;
  std::vector<std::function<void(Admission)>> kept;
  ServerOptions options;
  options.request_timeout = 300ms;
  options.before_route = [&](const Request& r) -> Admission {
    if (r.path != "/slow-decision") return {};
    return {.reply = std::nullopt, .headers = {}, .later = [&](std::function<void(Admission)> done) {
              std::lock_guard lock(mu);
              kept.push_back(std::move(done));
            }};
  };
  Start(std::move(options));
  Client c(port_);
  // Timed from the send, so the check below measures how long the server waited for the decision.
  const auto began = Clock::now();
  ASSERT_TRUE(c.Send("GET /slow-decision HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto reply = c.Read();
  ASSERT_TRUE(reply);
  // The server stops waiting for the decision at the 300 ms request limit and answers 503 itself;
  // the 250 ms floor allows for timer slack.
  EXPECT_TRUE(reply->status_line.starts_with("HTTP/1.1 503 ")) << reply->status_line;
  EXPECT_GE(Clock::now() - began, 250ms);
  EXPECT_TRUE(c.SeesClose());
  std::lock_guard lock(mu);
  // `later` ran exactly once, for the one request.
  ASSERT_EQ(kept.size(), 1u);
  kept[0]({});  // too late: ignored, nothing breaks
  // Other connections are served as before.
  Client d(port_);
  ASSERT_TRUE(d.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ExpectOk(d.Read(), "fast GET ");
}

// A TLS client over loopback with blocking, time-limited reads.
class TlsClient {
 public:
  // Verification is off because the server's certificate is a fresh self-signed one. Connect and
  // handshake errors are folded into ok(), not thrown.
  explicit TlsClient(std::uint16_t port) : context_(boost::asio::ssl::context::tls_client), stream_(ioc_, context_) {
    context_.set_verify_mode(boost::asio::ssl::verify_none);
    boost::system::error_code ec;
    stream_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    timeval tv{5, 0};
    // Only a receive timeout is set; a test that needs bounded sends sets SO_SNDTIMEO itself.
    setsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A blocking handshake; it fails when the server's connection hook refuses the connection.
    if (!ec) stream_.handshake(boost::asio::ssl::stream_base::client, ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
  int fd() { return stream_.next_layer().native_handle(); }

  // Sends `data` without reading any reply and closes the socket at once.
  void SendAndLeave(std::string_view data) {
    boost::system::error_code ec;
    boost::asio::write(stream_, boost::asio::buffer(data.data(), data.size()), ec);
    // Closing the raw socket sends no TLS close_notify, so the server sees the peer vanish
    // mid-stream.
    stream_.next_layer().close(ec);
  }

  // Sends the request and reads one reply with a Content-Length body; empty on failure.
  std::string Exchange(std::string_view request) {
    boost::system::error_code ec;
    boost::asio::write(stream_, boost::asio::buffer(request.data(), request.size()), ec);
    if (ec) return "";
    // read_until may read past the head; the excess stays in `pending_` for the body and later
    // replies. `head` counts bytes up to and including the blank line.
    const std::size_t head = boost::asio::read_until(stream_, boost::asio::dynamic_buffer(pending_), "\r\n\r\n", ec);
    if (ec) return "";
    const std::string header = pending_.substr(0, head);
    // Matches the exact spelling "Content-Length: " (16 characters); with no such field the body
    // is taken as empty.
    const std::size_t field = header.find("Content-Length: ");
    const std::size_t length = field == std::string::npos ? 0 : std::stoul(header.substr(field + 16));
    while (pending_.size() < head + length) {
      char buf[4096];
      // read_some returns decrypted bytes; a receive timeout surfaces as an error, and the result
      // is then empty.
      const std::size_t n = stream_.read_some(boost::asio::buffer(buf), ec);
      if (ec) return "";
      pending_.append(buf, n);
    }
    // The whole reply, head included, is returned; callers check how it starts and ends.
    std::string reply = pending_.substr(0, head + length);
    pending_.erase(0, head + length);
    return reply;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ssl::context context_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  std::string pending_;
  bool ok_ = false;
};

std::shared_ptr<boost::asio::ssl::context> ServerContext() {
  // A certificate for "localhost" from the test helper, with its key in PEM.
  const auto pair = testing::SelfSigned("localhost");
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  context->use_certificate_chain(boost::asio::buffer(pair.cert_pem));
  context->use_private_key(boost::asio::buffer(pair.key_pem), boost::asio::ssl::context::pem);
  return context;
}

TEST_F(ServerTest, TlsConnectionsKeepAliveAndAreRefusedWhenTheHookSaysSo) {
  auto context = ServerContext();
  std::atomic<bool> refuse{false};
  std::mutex log_mu;
  std::vector<std::string> log;
  ServerOptions options;
  options.tls = true;
  // Called for each accepted connection, so flipping `refuse` affects only connections accepted
  // later.
  options.on_connection = [&]() -> util::Result<std::shared_ptr<boost::asio::ssl::context>> {
    if (refuse) return util::Fail("settings went bad");
    return context;
  };
  options.error_log = [&](std::string_view line) {
    std::lock_guard lock(log_mu);
    log.emplace_back(line);
  };
  Start(std::move(options));

  TlsClient client(port_);
  ASSERT_TRUE(client.ok());
  for (const char* query : {"1", "2"}) {
    const std::string reply = client.Exchange(std::string("GET /fast?") + query + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with(std::string("\r\n\r\nfast GET ") + query)) << reply;
  }
  // Two requests in one write: the second may already sit decrypted in the TLS layer.
  const std::string both = client.Exchange("GET /fast?3 HTTP/1.1\r\nHost: x\r\n\r\nGET /fast?4 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(both.ends_with("fast GET 3")) << both;
  // An empty request writes nothing and just reads the reply already on its way.
  EXPECT_TRUE(client.Exchange("").ends_with("fast GET 4"));

  // Plain HTTP on the TLS port gets a 400 that says so, then the connection closes; the
  // port goes on serving TLS.
  Client plain(port_);
  // Plain HTTP on the TLS port.
  ASSERT_TRUE(plain.Send("GET /fast HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const auto refused_plain = plain.Read();
  ASSERT_TRUE(refused_plain.has_value());
  EXPECT_EQ(refused_plain->status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(refused_plain->Header("connection"), "close");
  EXPECT_EQ(refused_plain->body, "Client sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(plain.SeesClose());
  // So does one that comes in pieces, the rest after the reply: the rest is taken, not
  // answered with a reset that could destroy the reply before the client reads it.
  Client pieces(port_);
  // Only the request line at first: the server answers from it without waiting for the rest.
  ASSERT_TRUE(pieces.Send("GET /fast HTTP/1.1\r\n"));
  pollfd replied{.fd = pieces.fd(), .events = POLLIN, .revents = 0};
  // The socket turns readable once the 400 has arrived.
  ASSERT_EQ(::poll(&replied, 1, 5000), 1);
  ASSERT_TRUE(pieces.Send("Host: localhost\r\n"));
  // The rest of the head must be taken quietly: no reset within 200 ms.
  EXPECT_FALSE(ClosedWithin(pieces.fd(), 200ms, /*reset_only=*/true));
  ASSERT_TRUE(pieces.Send("\r\n"));
  ::shutdown(pieces.fd(), SHUT_WR);
  // The 400 stays readable after the client half-closes, and the stream then ends cleanly.
  const auto refused_pieces = pieces.Read();
  ASSERT_TRUE(refused_pieces.has_value());
  EXPECT_EQ(refused_pieces->status_line, "HTTP/1.1 400 Bad Request");
  char rest;
  // Zero from recv is an orderly end; a reset would give -1 with ECONNRESET.
  EXPECT_EQ(::recv(pieces.fd(), &rest, 1, 0), 0) << std::strerror(errno);
  // The port still serves TLS after both refusals.
  TlsClient after(port_);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after.Exchange("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").ends_with("fast GET "));

  // Refuses only connections accepted from here on. The hook's error is logged once, with the
  // client's address before it.
  refuse = true;
  TlsClient refused(port_);
  EXPECT_FALSE(refused.ok());
  std::lock_guard lock(log_mu);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("connection from 127.0.0.1:") && log[0].ends_with(" refused: settings went bad"))
      << log[0];
}

TEST_F(ServerTest, TlsClientsThatLeaveWhileTheServerWritesEndOnlyTheirConnections) {
  // Writing to a connection the peer has closed must fail that write, never raise SIGPIPE
  // (which would end this process).
  auto context = ServerContext();
  ServerOptions options;
  options.tls = true;
  options.on_connection = [&]() -> util::Result<std::shared_ptr<boost::asio::ssl::context>> { return context; };
  Start(std::move(options));
  std::string many;
  // 500 pipelined requests give the server plenty to write after the client has already gone.
  for (int i = 0; i < 500; ++i) many += "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int round = 0; round < 20; ++round) {
    TlsClient leaving(port_);
    ASSERT_TRUE(leaving.ok());
    // Even rounds send nothing and close; odd rounds send the whole pipeline and close without
    // reading.
    leaving.SendAndLeave(round % 2 == 0 ? std::string_view() : std::string_view(many));
  }
  // The server must still serve after twenty such departures.
  TlsClient after(port_);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after.Exchange("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").ends_with("fast GET "));
}

TEST_F(ServerTest, TlsPipelinesSpanningRecordsGetEveryReplyInOrderAfterTheWritesStall) {
  // Requests of about 800 bytes in records of 16 KiB: a reply waits with the rest of a
  // record already decrypted, and the 256 KiB replies stall until the client reads.
  auto context = ServerContext();
  ServerOptions options;
  options.tls = true;
  options.on_connection = [&]() -> util::Result<std::shared_ptr<boost::asio::ssl::context>> { return context; };
  std::atomic<int> replies{0};
  // Counts every reply about to be written, to see how far the stalled writes got.
  options.on_reply = [&](int, std::optional<std::string_view>) { ++replies; };
  Start(std::move(options));
  constexpr int kRequests = 24;
  // With the request line and Host, each request comes to about 800 bytes.
  const std::string pad(760, 'p');
  std::string pipeline;
  for (int i = 0; i < kRequests; ++i) {
    // Every third request from the second on (i % 3 == 1) asks for the 256 KiB /big; the others
    // echo their index in the query.
    pipeline += (i % 3 == 1 ? "GET /big" : "GET /fast?" + std::to_string(i)) + " HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad +
                "\r\n\r\n";
  }
  TlsClient client(port_);
  ASSERT_TRUE(client.ok());
  timeval tv{5, 0};
  // The pipeline is about 19 KiB; the send timeout bounds its write anyway.
  setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Reads only the reply to request 0; the rest are read one by one below.
  const std::string first = client.Exchange(pipeline);
  EXPECT_TRUE(first.ends_with("fast GET 0")) << first.substr(0, 200);
  int seen = -1;
  // Waits until the reply count holds still for 20 ms, for at most two seconds.
  for (int i = 0; i < 100 && seen != replies; ++i) {
    seen = replies;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(replies, kRequests);  // the second reply, 256 KiB, waits for the client
  // Reading each reply frees room for the next write, so the rest arrive whole and in order.
  for (int i = 1; i < kRequests; ++i) {
    const std::string reply = client.Exchange("");
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << reply.substr(0, 200);
    if (i % 3 == 1) {
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + std::string(256 * 1024, 'b'))) << i;
    } else {
      EXPECT_TRUE(reply.ends_with("\r\n\r\nfast GET " + std::to_string(i))) << i << ": " << reply;
    }
  }
}

TEST_F(ServerTest, ATlsHandshakeMustFinishWithinTheRequestTimeLimit) {
  auto context = ServerContext();
  ServerOptions options;
  options.tls = true;
  options.request_timeout = 300ms;
  options.on_connection = [&]() -> util::Result<std::shared_ptr<boost::asio::ssl::context>> { return context; };
  Start(std::move(options));
  // A plain TCP connection that never starts a handshake.
  Client silent(port_);
  const auto start = Clock::now();
  // SeesClose is bounded by the 5-second receive timeout; the close must come at about the 300 ms
  // limit.
  EXPECT_TRUE(silent.SeesClose());
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);
  // An idle connection that finished its handshake waits without a limit; Shutdown
  // closes it at once.
  TlsClient idle(port_);
  ASSERT_TRUE(idle.ok());
  // 700 ms is more than twice the request limit; the idle limit stays at its default, so nothing
  // closes this connection.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(idle.Exchange("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").ends_with("fast GET "));
  EXPECT_EQ(server_->Shutdown(Clock::now() + 2s), ShutdownResult::kCompleted);
}

TEST_F(ServerTest, AnUnfinishedTlsRecordStartsTheRequestTimeLimit) {
  auto context = ServerContext();
  ServerOptions options;
  options.tls = true;
  options.request_timeout = 300ms;
  options.on_connection = [&]() -> util::Result<std::shared_ptr<boost::asio::ssl::context>> { return context; };
  Start(std::move(options));
  static const struct {
    const char* name;
    std::string raw;  // written past the TLS layer, after the handshake
  } cases[] = {
      {"record header only", std::string("\x17\x03\x03\x40\x00", 5)},
      {"header and part of the body", std::string("\x17\x03\x03\x00\x40", 5) + std::string(20, 'x')},
      {"part of a header", std::string("\x17\x03\x03", 3)},
      {"one byte", std::string("\x17", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client(port_);
    ASSERT_TRUE(client.ok());
    const auto start = Clock::now();
    // Written straight to the socket, past the TLS layer, so the server holds an unfinished record
    // after the handshake.
    ASSERT_EQ(::send(client.fd(), c.raw.data(), c.raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.raw.size()));
    // Waits up to 2 seconds; the close must come near the 300 ms limit, counted from these bytes.
    EXPECT_TRUE(ClosedWithin(client.fd(), 2000ms));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1500ms);
  }
}

TEST_F(ServerTest, ARequestThatDoesNotArriveInTimeGets408) {
  ServerOptions options;
  options.request_timeout = 300ms;
  Start(std::move(options));
  static const struct {
    const char* name;
    std::string first;  // sent at once
    int trickle;        // then this many more bytes, one each 50 ms
  } cases[] = {
      {"head never ends", "GET /fast HTTP/1.1\r\nHost: x\r\n", 0},
      {"head trickles", "G", 40},  // would take two seconds
      {"body never comes", "POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", 0},
      {"chunked body stalls", "POST /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    const auto start = Clock::now();
    ASSERT_TRUE(client.Send(c.first));
    // The first reply ends the trickle early; 40 bytes would take two seconds, far past the limit.
    for (int i = 0; i < c.trickle; ++i) {
      pollfd p{.fd = client.fd(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) != 0) break;  // the reply has come
      ASSERT_TRUE(client.Send("X"));
    }
    const auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status_line, "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(r->body, "408 Request Timeout");
    EXPECT_EQ(r->Header("connection"), "close");
    // The limit counts from a request's first byte, so the 408 comes near 300 ms whether the bytes
    // stop or trickle.
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1500ms);
  }
}

TEST_F(ServerTest, TheRequestTimeLimitSparesIdleAndSteadyConnections) {
  ServerOptions options;
  options.request_timeout = 300ms;
  Start(std::move(options));
  // `idle` sends nothing until late, `kept` is reused after a long wait, and `steady` sends its
  // request in pieces.
  Client idle(port_), kept(port_), steady(port_);
  ASSERT_TRUE(kept.Send("GET /fast?1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ExpectOk(kept.Read(), "fast GET 1");
  // A request that arrives in pieces within the limit is served.
  for (const char* piece : {"GET /fa", "st?2 HTTP/1.1\r\n", "Host: x\r\n", "\r\n"}) {
    // Four pieces 50 ms apart, about 200 ms in all, within the 300 ms limit.
    ASSERT_TRUE(steady.Send(piece));
    std::this_thread::sleep_for(50ms);
  }
  ExpectOk(steady.Read(), "fast GET 2");
  std::this_thread::sleep_for(700ms);  // more than twice the limit, with nothing sent
  // A connection that has sent nothing is not timed, since the limit starts at a request's first
  // byte.
  ASSERT_TRUE(idle.Send("GET /fast?3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ExpectOk(idle.Read(), "fast GET 3");
  // A kept-alive connection's wait between requests is not timed either.
  ASSERT_TRUE(kept.Send("GET /fast?4 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ExpectOk(kept.Read(), "fast GET 4");
}

// Clients that hold every place (kept alive and idle, or stalled behind replies they never
// read) never keep a new client out: the least recently active of them closes instead.
TEST_F(ServerTest, AtTheConnectionLimitANewClientIsServedAndTheLeastRecentlyActiveCloses) {
  ServerOptions options;
  // A limit of four, so four held connections fill every place.
  options.max_connections = 4;
  Start(std::move(options));
  std::vector<std::unique_ptr<Client>> held;
  // Two stalled ones first, then two idle ones: each is its own kind of holder.
  for (int i = 0; i < 2; ++i) {
    held.push_back(NonReadingClient(port_));
    std::string pipeline;
    // 64 requests for /big, 16 MiB of replies, none of them read, so the server's writes to this
    // client stall.
    for (int j = 0; j < 64; ++j) pipeline += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(held.back()->Send(pipeline));
  }
  // Two idle clients, each kept alive after one answered request.
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(held.back()->Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    ExpectOk(held.back()->Read(), "fast GET ");
  }
  // Every new client is served, and each takes the place of one connection: the least
  // recently active, which is a holder unless a holder's last step (the end of its reply's
  // write) came late (the order itself: the connection set's own test).
  std::vector<std::unique_ptr<Client>> fresh;
  // Counts every connection, held or new, that the server has closed; a 1 ms poll each keeps the
  // count quick.
  auto closed = [&] {
    std::size_t n = 0;
    for (const auto* list : {&held, &fresh}) {
      n += static_cast<std::size_t>(
          std::count_if(list->begin(), list->end(), [](const auto& c) { return ClosedWithin(c->fd(), 1ms); }));
    }
    return n;
  };
  // Four new clients, one per held place; after the i-th has been served, i + 1 connections must
  // have closed.
  for (std::size_t i = 0; i < held.size(); ++i) {
    fresh.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(fresh.back()->Send("GET /fast?new HTTP/1.1\r\nHost: x\r\n\r\n"));
    ExpectOk(fresh.back()->Read(), "fast GET new");
    std::size_t n = 0;
    // Allows up to 5 seconds for the close to show after the new client's reply.
    for (const auto deadline = Clock::now() + 5s; (n = closed()) <= i && Clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(n, i + 1);
  }
  // The stalled ones, active before any client that came after them, made room first.
  EXPECT_TRUE(ClosedWithin(held[0]->fd(), 1ms));
  EXPECT_TRUE(ClosedWithin(held[1]->fd(), 1ms));
}

TEST_F(ServerTest, AConnectionIdleForTheIdleLimitIsClosed) {
  ServerOptions options;
  // With a 400 ms limit the sweep runs every 100 ms (a quarter of it), so a close comes between
  // about 400 and 500 ms after the last activity.
  options.idle_timeout = 400ms;
  Start(std::move(options));
  Client idle(port_), steady(port_);
  ASSERT_TRUE(idle.Send("GET /fast?idle HTTP/1.1\r\nHost: x\r\n\r\n"));
  ExpectOk(idle.Read(), "fast GET idle");
  const auto since = Clock::now();
  // A connection that asks again within the limit stays, for as long as it keeps asking.
  while (!ClosedWithin(idle.fd(), 100ms)) {
    ASSERT_LT(Clock::now() - since, 5s) << "the idle connection was not closed";
    // Requests on `steady` keep it active while `idle` sends nothing.
    ASSERT_TRUE(steady.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    ExpectOk(steady.Read(), "fast GET ");
  }
  // The idle connection lasted at least the full limit.
  EXPECT_GE(Clock::now() - since, 400ms);
  EXPECT_TRUE(idle.SeesClose());
  // `steady` outlived the idle one and is still served.
  ASSERT_TRUE(steady.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ExpectOk(steady.Read(), "fast GET ");
}

TEST_F(ServerTest, ClientsThatPipelineAndNeverReadHoldNeitherTheRequestMemoryNorTheirConnections) {
  ServerOptions options;
  // Room for sixteen requests' 16 KiB each: twenty-four stalled clients would fill it if
  // what their requests took were kept while their replies wait.
  options.request_memory = 256 * 1024;
  // 1.5 seconds: the time within which a stalled reply's write must end before its connection
  // closes.
  options.request_timeout = 1500ms;
  std::atomic<int> replies{0};
  options.on_reply = [&](int, std::optional<std::string_view>) { ++replies; };
  Start(std::move(options));
  std::string pipeline;
  // 100 requests for /big per client, 2,400 across the 24 clients.
  for (int i = 0; i < 100; ++i) pipeline += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 24; ++i) {
    stalled.push_back(NonReadingClient(port_));
    // As much as the sockets take: the rest would wait for replies to be read.
    std::string_view rest = pipeline;
    while (!rest.empty()) {
      // MSG_DONTWAIT stops at the first send that would block, so each client writes only what the
      // socket buffers take.
      const ssize_t n = ::send(stalled.back()->fd(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The replies stall, and nothing more is read meanwhile (far fewer than the 2,400
  // requests are answered) ...
  int seen = -1;
  for (int i = 0; i < 100 && seen != replies; ++i) {
    seen = replies;
    std::this_thread::sleep_for(20ms);
  }
  // Fewer than 1,200 replies, half of 2,400, shows that reading stopped behind the stalled writes.
  EXPECT_LT(replies, 24 * 100 / 2);
  // ... and while they wait, every new request is served.
  const auto stalled_at = Clock::now();
  // Five new clients must be served within a second while the stalled ones hold their places.
  for (int i = 0; i < 5; ++i) {
    Client fresh(port_);
    ExpectOk(Exchange(fresh, "GET /fast?fresh HTTP/1.1\r\nHost: x\r\n\r\n"), "fast GET fresh");
  }
  EXPECT_LT(Clock::now() - stalled_at, 1000ms);
  // A write that does not end within the request time limit closes its connection.
  for (auto& client : stalled) EXPECT_TRUE(ClosedWithin(client->fd(), 4000ms));
  // Served as usual once the stalled connections have closed.
  Client after(port_);
  ExpectOk(Exchange(after, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"), "fast GET ");
}

TEST_F(ServerTest, SlowRequestsStillQueuedAtTheDeadlineAreDropped) {
  Start();
  // Two requests hold both workers; three more wait for one.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(gate_.WaitEntered(2));
  std::this_thread::sleep_for(50ms);  // the other three are read and queued
  // Both running handlers are inside the closed gate, so the deadline passes.
  EXPECT_EQ(server_->Shutdown(Clock::now() + 100ms), ShutdownResult::kDeadlineExceeded);
  serve_thread_.join();
  gate_.Open();
  server_.reset();  // waits for the two running handlers only
  // Only the two handlers that had started ever entered; the three queued requests never ran.
  EXPECT_EQ(gate_.entered(), 2);
}

TEST(ServerLife, ShutdownBeforeServeMakesServeReturnClosed) {
  Router router;
  Server server(std::move(router));
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  // With no Serve running, Shutdown has nothing to wait for and completes at once.
  EXPECT_EQ(server.Shutdown(Clock::now() + 1s), ShutdownResult::kCompleted);
  // Serve after Shutdown returns success without serving; so does ListenAndServe, which checks for
  // a closed server before listening.
  EXPECT_TRUE(server.Serve().has_value());
  EXPECT_TRUE(server.ListenAndServe("127.0.0.1:0").has_value());
}

TEST_F(ServerTest, AcceptRetriesWhenOutOfDescriptors) {
#ifdef CONNTALLY_UNDEFINED_SANITIZER
  GTEST_SKIP() << "the undefined-behaviour checker needs free descriptors of its own";
#endif
  std::mutex log_mu;
  std::vector<std::string> log;
  ServerOptions options;
  options.error_log = [&](std::string_view line) {
    std::lock_guard lock(log_mu);
    log.emplace_back(line);
  };
  Start(std::move(options));

  // Made before the limit drops, since socket() would fail afterwards.
  const int client_fd = ::socket(AF_INET, SOCK_STREAM, 0);  // made while descriptors are free
  ASSERT_GE(client_fd, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  // Closes the fillers and restores the limit even when an ASSERT returns early.
  struct Restore {
    rlimit& saved;
    std::vector<int>& fillers;
    ~Restore() {
      for (int fd : fillers) ::close(fd);
      fillers.clear();
      setrlimit(RLIMIT_NOFILE, &saved);
    }
  } restore{saved, fillers};

  // Lower the soft limit just above the lowest free descriptor and take every free slot.
  const int lowest_free = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = saved;
  // The soft limit sits four slots above the lowest free descriptor, so the opens below soon run
  // out of descriptors.
  low.rlim_cur = static_cast<rlim_t>(lowest_free + 4);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  int last_errno = 0;
  // Opens until one fails, at most 64 times; the failure must be EMFILE, which shows the table is
  // full.
  while (fillers.size() < 64) {
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) {
      last_errno = errno;
      break;
    }
    fillers.push_back(fd);
  }
  ASSERT_EQ(last_errno, EMFILE);

  Client c(port_, client_fd);  // the kernel completes the handshake; accept cannot take it
  ASSERT_TRUE(c.connected());
  bool logged = false;
  // Polls for up to 5 seconds for the acceptor's retry line.
  for (int i = 0; i < 500 && !logged; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(log_mu);
    logged = !log.empty();
  }
  ASSERT_TRUE(logged);
  {
    std::lock_guard lock(log_mu);
    // The line names the listening address and the errno text; the first pause is 10 ms.
    EXPECT_EQ(log.front(), "accept tcp 127.0.0.1:" + std::to_string(port_) + ": Too many open files; retrying in 10ms");
  }
  // Freeing the descriptors lets the next retry take the waiting connection.
  for (int fd : fillers) ::close(fd);
  fillers.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ExpectOk(c.Read(), "fast GET ");
  EXPECT_FALSE(served_);  // serving never stopped
}

TEST(Listen, ErrorsNameTheAddressAndTheReason) {
  // Braces, not parentheses: `Server holder(Router())` would declare a function instead of an
  // object.
  Server holder{Router()};
  ASSERT_TRUE(holder.Listen("127.0.0.1:0"));
  const std::string taken = "127.0.0.1:" + std::to_string(holder.Port());
  // LocalAddress is the numeric host followed by the bound port.
  EXPECT_EQ(holder.LocalAddress(), taken);

  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: Address already in use"},
      {"9669", "listen tcp 9669: missing port in address"},
      {"::1:9669", "listen tcp ::1:9669: too many colons in address (an IPv6 address needs brackets: [::1]:9669)"},
      {"fe80::2:80", "listen tcp fe80::2:80: too many colons in address (an IPv6 address needs brackets: [fe80::2]:80)"},
      {"a:b:80", "listen tcp a:b:80: too many colons in address (an IPv6 address needs brackets, as in [::1]:9669)"},
      {"localhost:9669", "listen tcp localhost:9669: host \"localhost\" is not a numeric IP address (names are not looked up)"},
      {"[127.0.0.1]:9669", "listen tcp [127.0.0.1]:9669: host \"127.0.0.1\" is not a numeric IP address (names are not looked up)"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port \"65536\""},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port \"http\""},
      {"127.0.0.1:", "listen tcp 127.0.0.1:: invalid port \"\""},
  };
  for (const auto& c : cases) {
    // Each address gets a fresh Server, since one that has listened refuses a second Listen.
    Server server{Router()};
    const util::Status s = server.Listen(c.address);
    ASSERT_FALSE(s.has_value()) << c.address;
    EXPECT_EQ(s.error().Text(), c.error);
  }

  Server fresh{Router()};
  // A Server that never listened refuses to serve.
  EXPECT_EQ(fresh.Serve().error().Text(), "http: Serve called before Listen");
}

TEST(OpenFiles, RaiseLiftsTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // RaiseOpenFileLimit returns the new soft limit, which must equal the hard limit whenever that
  // is finite.
  const auto raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised.has_value()) << raised.error().Text();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, *raised);
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
}

}  // namespace
}  // namespace conntally::http
