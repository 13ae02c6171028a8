// Server: serves a Router over HTTP/1.1 and HTTP/1.0 on its listening TCP sockets (one
// it binds, or any number handed to it).
//
// One io_context, run by a few threads, drives every connection as an asynchronous
// session: an idle keep-alive connection costs a socket and a small object, no thread
// and no read buffer. Handlers marked slow run on a small worker pool, so a long
// request never holds up the threads that serve sockets. Connections are kept alive as
// the client asks; the server adds Date, frames every body with Content-Length, and
// answers HEAD with the headers GET would get and no body. It sets no Content-Type of
// its own: a handler that names none sends none. Request bodies are read and discarded.
// Limits: header bytes and header fields (431), body bytes (413), the memory all requests
// being read hold together (503), and the time from a request's first byte to its last
// (408; a client that trickles its request cannot hold a connection busy for ever); a
// malformed request gets 400, an HTTP version other than 1.0 and 1.1 gets 505; each error
// reply closes the connection. Framing follows HTTP/1.1's message rules: a body is read by
// Content-Length or by a final chunked coding; any other Transfer-Encoding, or one beside
// Content-Length, gets 400; one on HTTP/1.0 closes the connection after the reply; and a
// missing, repeated or malformed Host gets 400. A reply
// field too long to send is never sent: a redirect whose Location does not fit becomes
// 414, any other such reply 500. An idle kept-alive connection waits for its next
// request up to the idle limit, then closes. The connections served at once are bounded:
// at the limit a new one is served and the least recently active one closes instead, so
// held connections cannot keep a scraper out. Requests are answered one at a time and in order:
// while a reply waits to be written nothing more is read, and a reply not written within
// the request time limit closes its connection, so a client that pipelines and never
// reads holds neither the request memory nor its connection for long. Failed accepts (out of
// descriptors, say) are retried after a short, growing pause and do not end serving.
//
// An optional before-route hook sees every request that was read and understood before
// the router does, on the I/O thread, and may answer it itself: refusals (rate limits,
// say) then cost neither a worker nor a route, and path-cleaning redirects pass it too.
// A hook whose decision takes long (a password hash, say) hands back a function that
// delivers it later, from its own thread; the request waits without holding a thread or
// its read buffer, for at most the request time limit (then 503, and the connection closes).
//
// With TLS on, every connection first completes a TLS handshake, within the request time
// limit, before its first request is read; a connection that does not is closed unread,
// and so is one whose next request does not make a whole TLS record within the limit,
// and one that sends plain HTTP instead gets 400 saying so, then closes. An idle TLS
// connection holds no buffer of its own or of OpenSSL's. Accepted sockets send without
// delay (TCP_NODELAY): replies are written whole.
// A per-connection hook, run as each connection is accepted, can refuse it or give the
// TLS context it is to use (settings read again for each connection, say).
//
// Life: Listen (once) or Adopt, then Serve (blocking) on one thread; Shutdown from
// another ends it. A Server serves once. Listen, Adopt, Serve and Shutdown are safe to
// call from different threads. Serve must have returned before the Server is destroyed; the destructor shuts
// down at once if that has not happened and then waits for handlers still running on
// the worker pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "http/message.h"
#include "http/router.h"
#include "http/server_options.h"
#include "util/error.h"

namespace conntally::http {

enum class ShutdownResult {
  kCompleted,         // every connection ended before the deadline
  kDeadlineExceeded,  // some were still busy at the deadline and were cut
};

class Server {
 public:
  explicit Server(Router router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port": host a numeric IPv4 address, a bracketed IPv6
  // address ("[::1]:80"; "[::]" takes IPv4 clients too where the kernel allows) or empty
  // (all IPv4 interfaces); port a decimal number, 0 for any free port. No name is looked
  // up. Errors read like
  // "listen tcp 0.0.0.0:9669: bind: Address already in use".
  util::Status Listen(std::string_view address);

  // Serves `fd` too, a TCP socket already bound and listening (one a service manager
  // passed, say); the Server owns it from then on, and closes it on failure. Any number of
  // sockets may be adopted, before Serve, beside one that Listen binds or instead of it.
  // Returns the socket's address.
  util::Result<boost::asio::ip::tcp::endpoint> Adopt(int fd);

  // The address ("127.0.0.1:41234") and port of the first socket that Listen bound or
  // Adopt took.
  std::string LocalAddress() const;
  std::uint16_t Port() const;

  // Serves until Shutdown. Returns success when serving ended by Shutdown (also when
  // Shutdown came first), or the error that ended it: Serve without Listen, or an accept
  // error that cannot pass (connections in progress go on until Shutdown).
  util::Status Serve();

  // Listen, then Serve; success only when serving ended by Shutdown.
  util::Status ListenAndServe(std::string_view address);

  // Closes the listener at once (Serve returns), closes idle connections, lets requests
  // in progress finish and closes their connections after the reply, until `deadline`;
  // then cuts whatever is left, and slow requests still waiting for a worker are dropped
  // unanswered (handlers already running finish; the destructor waits for them). Later
  // calls return kCompleted at once.
  ShutdownResult Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace conntally::http
