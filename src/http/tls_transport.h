// The TLS transport: OpenSSL driven straight on the accepted socket, made with the
// context the connection hook chose.
//
// The socket is non-blocking; each operation calls OpenSSL and, when it wants the socket
// readable or writable, waits for that with the socket's own readiness wait and calls
// again. OpenSSL releases its record buffers whenever they are empty, so an idle
// connection holds the TLS session's state and nothing else: no buffer of its own and
// none of OpenSSL's.
//
// A client that speaks plain HTTP to this port gets "400 Bad Request" saying so, and the
// connection closes, as a failed handshake does, once the client has closed its side (or
// the handshake's time limit has passed): a request that came in several pieces still
// gets its reply, not a reset.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace conntally::http {

class TlsTransport {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using error_code = boost::system::error_code;
  using executor_type = boost::asio::any_io_executor;

  TlsTransport(Socket socket, std::shared_ptr<boost::asio::ssl::context> context);
  TlsTransport(TlsTransport&&) noexcept = default;

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }
  TlsTransport& stream() { return *this; }

  template <class Handler>
  void AsyncHandshake(Handler&& handler) {
    // The client speaks first: its first byte tells a TLS record from a plain request.
    socket_.async_wait(Socket::wait_read, [this, handler = std::forward<Handler>(handler)](
                                              const error_code& ec) mutable {
      if (ec) return handler(ec);
      if (!socket_.is_open()) return handler(error_code(boost::asio::error::operation_aborted));
      if (RefusePlainHttp()) return DrainPlainHttp(std::move(handler), 0);
      Run([this](std::size_t&) { return SSL_do_handshake(ssl_.get()); },
          [handler = std::move(handler)](const error_code& done, std::size_t) mutable { handler(done); }, false);
    });
  }

  // Waits without a buffer until the socket is readable, unless OpenSSL holds bytes
  // already.
  template <class Handler>
  void AsyncAwaitBytes(Handler&& handler) {
    if (ssl_ && SSL_has_pending(ssl_.get())) return Complete(std::forward<Handler>(handler), error_code{});
    socket_.async_wait(Socket::wait_read, std::forward<Handler>(handler));
  }

  // Reads (a little) of the next request into `buffer`, once a whole record of it has
  // come: until then there is nothing to parse.
  template <class Handler>
  void AsyncBeginRequest(boost::beast::flat_buffer& buffer, Handler&& handler) {
    const auto space = buffer.prepare(kIdleRead);
    Run([this, space](std::size_t& n) { return SSL_read_ex(ssl_.get(), space.data(), space.size(), &n); },
        [&buffer, handler = std::forward<Handler>(handler)](const error_code& done, std::size_t n) mutable {
          if (!done) buffer.commit(n);
          handler(done);
        },
        false);
  }

  // The rest of a record partly read: OpenSSL keeps the whole record (about 17 KiB) until
  // its last byte is taken, and releases it then.
  void TakeRest(boost::beast::flat_buffer& buffer);

  // Sends the closing alert and waits for the peer's.
  template <class Handler>
  void AsyncFinish(boost::beast::flat_buffer&, Handler&& handler) {
    Run(
        [this](std::size_t&) {
          const int sent = SSL_shutdown(ssl_.get());
          return sent == 0 ? SSL_shutdown(ssl_.get()) : sent;
        },
        [handler = std::forward<Handler>(handler)](const error_code&, std::size_t) mutable { handler(); }, true);
  }

  void Cancel() {
    error_code ignored;
    socket_.cancel(ignored);
  }

  void Close() {
    error_code ignored;
    socket_.close(ignored);
  }

  // The stream Beast reads and writes: one record's worth of the first buffer at a time.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const boost::asio::mutable_buffer& first) {
          if (first.size() == 0) return Complete(std::move(handler), error_code{}, 0, true);
          Run([this, first](std::size_t& n) { return SSL_read_ex(ssl_.get(), first.data(), first.size(), &n); },
              std::move(handler), true);
        },
        token, FirstOf<boost::asio::mutable_buffer>(buffers));
  }

  // Writes one record's worth of `buffers`: the pieces of a reply's head and the start of
  // its body go out together, in one record. Nothing is handed to OpenSSL until the socket
  // can take it, so that a reply waiting for a client that does not read holds no record
  // buffer of OpenSSL's.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          const boost::asio::const_buffer record = Gather(buffers);
          if (record.size() == 0) return Complete(std::move(handler), error_code{}, 0, true);
          auto op = [this, record](std::size_t& n) { return SSL_write_ex(ssl_.get(), record.data(), record.size(), &n); };
          auto done = [this, handler = std::move(handler)](const error_code& ec, std::size_t n) mutable {
            std::vector<char>().swap(write_scratch_);
            handler(ec, n);
          };
          if (Writable()) return Run(std::move(op), std::move(done), true);
          socket_.async_wait(Socket::wait_write, [this, op = std::move(op), done = std::move(done)](
                                                     const error_code& ec) mutable {
            if (ec) return done(ec, std::size_t{0});
            Run(std::move(op), std::move(done), false);
          });
        },
        token, buffers);
  }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // An idle connection reads at most this much of its next request at once.
  static constexpr std::size_t kIdleRead = 1024;
  // The most a record carries.
  static constexpr std::size_t kRecord = 16 * 1024;
  // What a client refused for speaking plain HTTP may still send before it is closed on.
  static constexpr std::size_t kDrainBytes = 256 * 1024;

  // At most one record's worth of `buffers`: the first piece when it is that long or alone,
  // else the pieces copied together into write_scratch_, which lives until the write ends.
  template <class Buffers>
  boost::asio::const_buffer Gather(const Buffers& buffers) {
    const boost::asio::const_buffer first = FirstOf<boost::asio::const_buffer>(buffers);
    const std::size_t total = std::min(boost::asio::buffer_size(buffers), kRecord);
    if (first.size() >= total) return boost::asio::const_buffer(first.data(), std::min(first.size(), kRecord));
    write_scratch_.resize(total);
    boost::asio::buffer_copy(boost::asio::buffer(write_scratch_), buffers);
    return boost::asio::buffer(write_scratch_);
  }
  // The socket's send buffer has room (or the socket has failed: the write will say so).
  bool Writable();

  template <class Buffer, class Buffers>
  static Buffer FirstOf(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      const Buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }

  // Calls `op` (an OpenSSL call returning > 0 on success and setting its count) until it
  // succeeds or fails, waiting for the socket in between. `initiating`: called from an
  // initiating function, whose handler must not run before it returns.
  //
  // Every OpenSSL call that touches the socket goes through here, and none is made once
  // the socket is closed: a readiness wait may complete just before Close, and its
  // descriptor number may already belong to another connection.
  template <class Op, class Handler>
  void Run(Op op, Handler&& handler, bool initiating) {
    if (!socket_.is_open()) {
      return Complete(std::forward<Handler>(handler), boost::asio::error::operation_aborted, 0, initiating);
    }
    std::size_t n = 0;
    ClearErrors();
    const Step step = Call(op(n));
    if (step == Step::kDone) return Complete(std::forward<Handler>(handler), error_code{}, n, initiating);
    if (step == Step::kFailed) return Complete(std::forward<Handler>(handler), LastError(), 0, initiating);
    socket_.async_wait(step == Step::kWantRead ? Socket::wait_read : Socket::wait_write,
                       [this, op = std::move(op), handler = std::forward<Handler>(handler)](
                           const error_code& ec) mutable {
                         if (ec) return handler(ec, std::size_t{0});
                         Run(std::move(op), std::move(handler), false);
                       });
  }

  template <class Handler>
  void Complete(Handler&& handler, error_code ec, std::size_t n, bool initiating) {
    if (!initiating) return handler(ec, n);
    boost::asio::post(socket_.get_executor(),
                      [handler = std::forward<Handler>(handler), ec, n]() mutable { handler(ec, n); });
  }

  template <class Handler>
  void Complete(Handler&& handler, error_code ec) {
    boost::asio::post(socket_.get_executor(), [handler = std::forward<Handler>(handler), ec]() mutable { handler(ec); });
  }

  // After the 400 to a plain request: reads and drops what the client still sends until it
  // closes (or kDrainBytes came), so that closing does not reset the connection under the
  // reply; then fails the handshake. The handshake's time limit bounds the wait.
  template <class Handler>
  void DrainPlainHttp(Handler&& handler, std::size_t drained) {
    const error_code refused = make_error_code(boost::system::errc::protocol_error);
    if (drained >= kDrainBytes) return handler(refused);
    socket_.async_wait(Socket::wait_read, [this, drained, refused, handler = std::forward<Handler>(handler)](
                                              const error_code& ec) mutable {
      if (ec || !socket_.is_open()) return handler(refused);
      const std::ptrdiff_t n = DropReceived();
      if (n < 0) return DrainPlainHttp(std::move(handler), drained);  // nothing after all
      if (n == 0) return handler(refused);                            // the client closed, or failed
      DrainPlainHttp(std::move(handler), drained + static_cast<std::size_t>(n));
    });
  }
  // Reads and drops what the socket holds: bytes dropped, 0 at its end or on an error,
  // -1 when nothing was there.
  std::ptrdiff_t DropReceived();

  enum class Step { kDone, kWantRead, kWantWrite, kFailed };
  // Reads OpenSSL's verdict on a call that returned `result`; on failure keeps the error
  // for LastError.
  Step Call(int result);
  static void ClearErrors();
  error_code LastError() const { return last_error_; }
  // Answers a plain HTTP request waiting on the socket with 400; an empty error when the
  // first byte may begin a TLS record.
  error_code RefusePlainHttp();

  Socket socket_;
  std::shared_ptr<boost::asio::ssl::context> context_;  // the settings the connection was made with
  std::unique_ptr<SSL, SslFree> ssl_;
  error_code last_error_;
  std::vector<char> write_scratch_;  // a gathered record while it is written; empty otherwise
};

}  // namespace conntally::http
