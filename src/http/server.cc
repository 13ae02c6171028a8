#include "http/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "http/acceptor.h"
#include "http/connection.h"
#include "http/listen_address.h"
#include "http/request_memory.h"
#include "http/session.h"

namespace conntally::http {

namespace net = boost::asio;

// `wanted` (0: none), within the open-file limit less what the rest of the process needs:
// a quarter of the limit, up to 1,024 descriptors. Past the open-file limit accepts would
// fail, and a new client would wait behind the held connections rather than replace one.
std::size_t ConnectionLimit(std::size_t wanted) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return wanted;
  const auto total = static_cast<std::size_t>(files.rlim_cur);
  const std::size_t room = total - std::min<std::size_t>(total / 4, 1024);
  return std::max<std::size_t>(1, wanted == 0 ? room : std::min(wanted, room));
}

struct Server::Impl {
  Impl(Router r, ServerOptions o)
      : router(std::move(r)),
        options(std::move(o)),
        ioc(std::max(1, options.io_threads)),
        pool(static_cast<std::size_t>(std::max(1, options.worker_threads))) {}

  SessionContext Sessions() {
    return SessionContext{.router = router,
                          .options = options,
                          .pool = pool,
                          .connections = connections,
                          .closing = closing,
                          .abandoned = abandoned,
                          .memory = memory,
                          .connection_limit = connection_limit};
  }

  // Every so often, closes the connections that have waited for a request longer than
  // the idle limit; a quarter of the limit apart, at most a second. Runs on one thread at a
  // time (one wait is pending at most) and ends once Shutdown has begun.
  void SweepIdle() {
    const auto limit = options.idle_timeout;
    idle_sweep.expires_after(std::clamp<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(10),
                                                                   std::chrono::seconds(1)));
    idle_sweep.async_wait([this, limit](const boost::system::error_code& ec) {
      if (ec || closing) return;
      for (auto& connection : connections.GiveUpIdle(std::chrono::steady_clock::now(), limit)) {
        net::post(connection->executor(), [connection] { connection->Evict(); });
      }
      SweepIdle();
    });
  }

  void EndServing(util::Error error) {
    std::lock_guard lock(mu);
    if (!serve_error) serve_error = std::move(error);
    cv.notify_all();
  }

  // A new acceptor, kept with the others. Under `mu`, before serving.
  Acceptor& AddAcceptor() {
    acceptors.push_back(
        std::make_unique<Acceptor>(ioc, Sessions(), [this](util::Error error) { EndServing(std::move(error)); }));
    return *acceptors.back();
  }

  // Records the first listening address. Under `mu`.
  void Listening(const boost::asio::ip::tcp::endpoint& bound) {
    if (!listening) {
      local_address = EndpointText(bound);
      port = bound.port();
    }
    listening = true;
  }

  void Log(std::string_view line) {
    if (options.error_log) options.error_log(line);
  }

  const Router router;
  const ServerOptions options;

  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;  // some socket listens
  bool listened = false;   // Listen bound one
  bool serving = false;
  bool closed = false;     // Shutdown has begun
  std::atomic<bool> closing{false};  // the same, readable without the lock
  std::atomic<bool> abandoned{false};  // Shutdown's deadline has passed: queued slow requests are dropped
  bool finished = false;   // Shutdown has ended
  std::optional<util::Error> serve_error;
  std::string local_address;
  std::uint16_t port = 0;

  std::mutex shutdown_mu;  // one Shutdown at a time

  // Destroyed in reverse order: the pool's tasks post into the io_context, and the
  // sessions that the io_context's queued handlers own leave the connection set.
  ConnectionSet connections;
  // What the requests of every connection hold; the last third is kept for small ones.
  RequestMemory memory{options.request_memory, kSmallRequest, options.request_memory / 3};
  // The connections served at once: the option, within what the open-file limit leaves.
  const std::size_t connection_limit = ConnectionLimit(options.max_connections);
  net::io_context ioc;
  net::steady_timer idle_sweep{ioc};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  net::thread_pool pool;
  // One per listening socket; added before serving only, so Serve and Shutdown read the
  // list without the lock once `serving` or `closed` is set.
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  std::vector<std::thread> threads;
};

Server::Server(Router router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(options))) {}

Server::~Server() {
  Shutdown(std::chrono::steady_clock::now());
  impl_->pool.join();
}

util::Status Server::Listen(std::string_view address) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.closed) return util::Fail("http: Server closed");
  if (s.listened) return util::Fail(fmt::format("listen tcp {}: the server is already listening", address));
  auto bound = s.AddAcceptor().Listen(address);
  if (!bound) {
    s.acceptors.pop_back();
    return std::unexpected(bound.error());
  }
  s.Listening(*bound);
  s.listened = true;
  return {};
}

util::Result<boost::asio::ip::tcp::endpoint> Server::Adopt(int fd) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.closed || s.serving) {
    ::close(fd);
    return util::Fail(s.closed ? "http: Server closed" : "http: Adopt called after Serve");
  }
  auto bound = s.AddAcceptor().Adopt(fd);
  if (!bound) {
    s.acceptors.pop_back();
    return std::unexpected(bound.error());
  }
  s.Listening(*bound);
  return *bound;
}

std::string Server::LocalAddress() const {
  std::lock_guard lock(impl_->mu);
  return impl_->local_address;
}

std::uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

util::Status Server::Serve() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (s.closed) return {};
  if (!s.listening) return util::Fail("http: Serve called before Listen");
  if (s.serving) return util::Fail("http: Serve called twice");
  s.serving = true;
  s.work.emplace(s.ioc.get_executor());
  for (auto& acceptor : s.acceptors) acceptor->Start();
  if (s.options.idle_timeout.count() > 0) net::post(s.ioc, [&s] { s.SweepIdle(); });
  for (int i = 0; i < std::max(1, s.options.io_threads); ++i) {
    s.threads.emplace_back([&s] {
      // An exception escaping a completion handler ends only that connection.
      for (;;) {
        try {
          s.ioc.run();
          return;
        } catch (const std::exception& e) {
          s.Log(fmt::format("http: connection ended by an exception: {}", e.what()));
        } catch (...) {
          s.Log("http: connection ended by an exception");
        }
      }
    });
  }
  s.cv.wait(lock, [&s] { return s.closed || s.serve_error.has_value(); });
  if (s.serve_error && !s.closed) return std::unexpected(*s.serve_error);
  return {};
}

util::Status Server::ListenAndServe(std::string_view address) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return {};
  }
  if (auto listened = Listen(address); !listened) {
    std::lock_guard lock(impl_->mu);
    return impl_->closed ? util::Status() : listened;
  }
  return Serve();
}

// Cancel every connection, wait for them under the deadline, then cut what is left.
ShutdownResult Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  std::lock_guard shutdown_lock(s.shutdown_mu);
  bool serving = false;
  {
    std::lock_guard lock(s.mu);
    if (s.finished) return ShutdownResult::kCompleted;
    s.closed = true;
    s.closing = true;
    serving = s.serving;
    s.cv.notify_all();  // Serve returns
  }
  std::vector<std::shared_ptr<Connection>> live = s.connections.Close();
  if (serving) {
    for (auto& acceptor : s.acceptors) acceptor->Close();
    for (auto& connection : live) {
      net::post(connection->executor(), [connection] { connection->Stop(); });
    }
  }
  live.clear();

  const bool timed_out = !s.connections.WaitEmpty(deadline);
  s.abandoned = true;

  // Stop the I/O threads; with none left, sockets may be closed from here.
  s.work.reset();
  s.ioc.stop();
  for (std::thread& t : s.threads) t.join();
  s.threads.clear();
  for (auto& acceptor : s.acceptors) acceptor->CloseNow();
  live = s.connections.Live();
  for (auto& connection : live) connection->Cut();
  live.clear();
  {
    std::lock_guard lock(s.mu);
    s.finished = true;
  }
  return timed_out ? ShutdownResult::kDeadlineExceeded : ShutdownResult::kCompleted;
}

}  // namespace conntally::http
