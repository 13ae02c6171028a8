// The TLS transport: a server-side TLS stream over the accepted socket, made with the
// context the connection hook chose.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace conntally::http {

class TlsTransport {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Stream = boost::asio::ssl::stream<Socket>;
  using error_code = boost::system::error_code;

  TlsTransport(Socket socket, std::shared_ptr<boost::asio::ssl::context> context)
      : context_(std::move(context)), stream_(std::move(socket), *context_) {}

  boost::asio::any_io_executor get_executor() { return stream_.get_executor(); }
  Socket& socket() { return stream_.next_layer(); }
  Stream& stream() { return stream_; }

  template <class Handler>
  void AsyncHandshake(Handler&& handler) {
    stream_.async_handshake(boost::asio::ssl::stream_base::server, std::forward<Handler>(handler));
  }

  // Records already taken off the socket may hold the next request: waiting for the socket
  // to become readable could wait for ever, so read (a little) instead.
  template <class Handler>
  void AsyncAwaitRequest(boost::beast::flat_buffer& buffer, Handler&& handler) {
    stream_.async_read_some(buffer.prepare(kIdleRead), [&buffer, handler = std::forward<Handler>(handler)](
                                                           const error_code& ec, std::size_t n) mutable {
      if (!ec) buffer.commit(n);
      handler(ec);
    });
  }

  // Sends the closing alert and waits for the peer's.
  template <class Handler>
  void AsyncFinish(boost::beast::flat_buffer&, Handler&& handler) {
    stream_.async_shutdown([handler = std::forward<Handler>(handler)](const error_code&) mutable { handler(); });
  }

  void Cancel() {
    error_code ignored;
    socket().cancel(ignored);
  }

  void Close() {
    error_code ignored;
    socket().close(ignored);
  }

 private:
  // An idle connection waits by reading at most this much of its next request.
  static constexpr std::size_t kIdleRead = 1024;

  std::shared_ptr<boost::asio::ssl::context> context_;  // the settings the stream was made with
  Stream stream_;
};

}  // namespace conntally::http
