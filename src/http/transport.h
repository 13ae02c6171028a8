// Transports: what a session's bytes travel over. A session is written once over any type
// with this shape, so plain TCP and TLS differ only here:
//
//   get_executor()                the connection's strand
//   socket()                      the TCP socket underneath (addresses, cancel, close)
//   stream()                      what Beast reads requests from and writes replies to
//   AsyncHandshake(h)             h(error_code) once the connection may carry requests
//   AsyncAwaitBytes(h)            h(error_code) once bytes have come for the next request
//                                 (the request's time limit runs from then); waits
//                                 without a buffer
//   AsyncBeginRequest(buffer, h)  h(error_code) once the request's first bytes can be
//                                 parsed: in the socket, or read into `buffer` (which may
//                                 hold kIdleBuffer bytes outside the request memory)
//   TakeRest(buffer)              moves into `buffer` (raising its max_size as needed) what
//                                 the transport holds of input already received, so that
//                                 it holds no input of its own while a reply waits
//   AsyncFinish(buffer, h)        ends sending and lets the peer close its side; h() when
//                                 it has, or the connection failed (the caller bounds the
//                                 time; `buffer` may be used as scratch)
//   Cancel(), Close()             cancel pending operations; close the socket
//
// Every operation runs on the connection's strand; a transport is not thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace conntally::http {

// Plain TCP: no handshake; an idle connection waits for readability and holds no buffer.
class PlainTransport {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using error_code = boost::system::error_code;

  explicit PlainTransport(Socket socket) : socket_(std::move(socket)) {}

  boost::asio::any_io_executor get_executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }
  Socket& stream() { return socket_; }

  template <class Handler>
  void AsyncHandshake(Handler&& handler) {
    std::forward<Handler>(handler)(error_code{});
  }

  template <class Handler>
  void AsyncAwaitBytes(Handler&& handler) {
    socket_.async_wait(Socket::wait_read, std::forward<Handler>(handler));
  }

  // A plain request is parsed straight from the socket.
  template <class Handler>
  void AsyncBeginRequest(boost::beast::flat_buffer&, Handler&& handler) {
    std::forward<Handler>(handler)(error_code{});
  }

  // Whatever the kernel has received stays there.
  void TakeRest(boost::beast::flat_buffer&) {}

  // Shuts down the sending side, then reads and drops what the client still sends until it
  // closes or kLingerBytes have come: a close with unread data would reset the connection
  // and could destroy the reply in flight.
  template <class Handler>
  void AsyncFinish(boost::beast::flat_buffer& buffer, Handler&& handler) {
    error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    if (ec) return std::forward<Handler>(handler)();
    Drain(buffer, 0, std::forward<Handler>(handler));
  }

  void Cancel() {
    error_code ignored;
    socket_.cancel(ignored);
  }

  void Close() {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  static constexpr std::size_t kLingerBytes = 256 * 1024;

  template <class Handler>
  void Drain(boost::beast::flat_buffer& buffer, std::size_t drained, Handler&& handler) {
    buffer.clear();
    socket_.async_read_some(
        buffer.prepare(std::min<std::size_t>(4096, buffer.max_size())),
        [this, &buffer, drained, handler = std::forward<Handler>(handler)](const error_code& ec,
                                                                            std::size_t n) mutable {
          if (ec || drained + n >= kLingerBytes) return handler();
          Drain(buffer, drained + n, std::move(handler));
        });
  }

  Socket socket_;
};

}  // namespace conntally::http
