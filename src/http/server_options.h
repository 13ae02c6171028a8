// The server's settings and its hooks: what the before-route hook decides for a request,
// and what runs as each connection is accepted. See server.h for how a Server uses them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "util/error.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace conntally::http {

// What a before-route hook decides for one request.
struct Admission {
  // Set: the request's whole reply, sent as it is; the router is not asked.
  std::optional<Response> reply;
  // Without a reply: fields added to the reply the router gives, each unless that reply
  // already has a field of that name.
  std::vector<HeaderField> headers;
  // Set, without a reply: the decision is not known yet. The server calls this once, with
  // a function that the hook's side calls once, from any thread, with the decision (whose
  // own `later` is then ignored). Until then the request waits and holds no thread.
  std::function<void(std::function<void(Admission)>)> later;
};

// Runs on an I/O thread for every request, before routing, so it must be quick and safe to
// call from several threads at once. A hook that throws answers with 500.
using BeforeRoute = std::function<Admission(const Request&)>;

struct ServerOptions {
  int io_threads = 2;      // threads running the sockets' I/O and the quick handlers
  int worker_threads = 2;  // threads running the handlers registered as slow
  std::size_t header_limit = std::size_t{1} << 20;  // request line and header fields, bytes
  std::uint64_t body_limit = std::uint64_t{1} << 20;  // request body, bytes (read, then dropped)
  // A request (line, header fields and body) must have arrived whole within this time of
  // its first byte, or it gets 408 and the connection closes. Zero: no limit.
  std::chrono::milliseconds request_timeout{10000};
  // Header fields one request may have; a request with more gets 431.
  std::size_t max_fields = 100;
  // What the requests being read or answered may hold together (read buffers, parsed
  // heads), bytes; given back as each reply begins to be written. Every request may use its first 16 KiB of it; a head
  // that needs more takes it from what the last third leaves, or gets 503 and the
  // connection closes.
  std::size_t request_memory = std::size_t{24} << 20;
  // Each connection's kernel send and receive buffers (SO_SNDBUF, SO_RCVBUF; the kernel
  // doubles the figure for its bookkeeping), fixed so that a client that never reads
  // cannot park megabytes of replies, or of requests not yet read, in the kernel's TCP
  // memory, which every connection of the host shares. Zero: the kernel's own, growing as
  // it sees fit.
  std::size_t socket_buffer = std::size_t{64} << 10;
  // Connections served at once; zero: no limit (the open-file limit bounds them anyway,
  // and so does this: the server keeps a quarter of that limit, up to 1,024 descriptors,
  // for everything else). A connection that comes at the limit is served, and the one
  // whose latest activity (accepted, a request begun, a reply written) is oldest closes
  // in its place: an idle kept-alive connection, or one stalled behind a client that
  // reads nothing. So clients that merely hold connections never keep a new one out.
  std::size_t max_connections = 16384;
  // A kept-alive connection (or a TLS one after its handshake) that has waited this long
  // for its next request is closed; the wait of a busy one is bounded by the request
  // time limit instead. Zero: no limit.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
  // Null, or called on an I/O thread for every reply the server writes, error replies
  // included: fields added to it, each unless the reply has a field of that name.
  std::function<std::vector<HeaderField>()> reply_headers;
  BeforeRoute before_route;  // null: every request goes straight to the router
  // Null, or told of every reply as it is about to be written, error replies of the server's
  // own included, on an I/O thread: its status and, when the request was understood, its
  // path (as sent, not decoded); nullopt for a request that could not be read or whose
  // target is malformed. Must be quick and must not throw.
  std::function<void(int status, std::optional<std::string_view> path)> on_reply;
  // Receives a line for each failed accept that is retried, and for each connection the
  // connection hook refused; null drops them. Called from the I/O threads.
  std::function<void(std::string_view)> error_log;
  // Whether every connection speaks TLS; `on_connection` then gives each one its context.
  bool tls = false;
  // Null, or called on an I/O thread for each accepted connection before anything is read:
  // an error closes the connection (the text goes to error_log); with `tls` the context
  // returned is the one the connection's handshake uses (null refuses the connection).
  std::function<util::Result<std::shared_ptr<boost::asio::ssl::context>>()> on_connection;
};

}  // namespace conntally::http
