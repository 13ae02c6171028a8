// A session: one connection's request cycle over a transport (plain TCP or TLS; see
// transport.h). It waits for a request, reads it under the request time limit, asks the
// before-route hook and the router (slow handlers on the worker pool), writes the reply
// and waits again, until the client or an error reply closes the connection.
//
// One request at a time: while a reply waits to be written nothing more is read, however
// much the client has pipelined. The request time limit starts with the first byte that
// arrives after the last reply (on TLS, with the first byte of a record, whole or not),
// and the same limit bounds every write; a write past it closes the connection. Before a
// reply is written the request memory gets back what the request took: a client that
// does not read its replies holds at most the pipelined bytes already received (taken
// from the transport, which then holds none; compacted, outside the bound up to
// kSmallRequest, charged beyond) and the reply, for at most the time limit.
//
// Every step runs on the connection's strand; a step that waits keeps the session alive
// through the shared_ptr its completion handler holds. Until a request begins, the
// connection counts as idle: Stop closes it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/connection.h"
#include "http/message.h"
#include "http/reply.h"
#include "http/request_memory.h"
#include "http/request_parser.h"
#include "http/router.h"
#include "http/server_options.h"

namespace conntally::http {

// Every request may read this much of its head within the request memory's reserve for
// small requests; a head that needs more grows its buffer by doubling it.
inline constexpr std::size_t kSmallRequest = 16 * 1024;

// What every session of a server shares; the server owns all of it and outlives them.
struct SessionContext {
  const Router& router;
  const ServerOptions& options;
  boost::asio::thread_pool& pool;  // runs the slow handlers
  ConnectionSet& connections;      // the session leaves it as it is destroyed
  const std::atomic<bool>& closing;    // Shutdown has begun: replies close their connections
  const std::atomic<bool>& abandoned;  // Shutdown's deadline has passed: nobody can be answered
  RequestMemory& memory;               // what the requests of every connection hold
  std::size_t connection_limit;        // connections served at once (0: no limit)
};

template <class Transport>
class Session : public Connection, public std::enable_shared_from_this<Session<Transport>> {
 public:
  Session(SessionContext context, Transport transport);
  ~Session() override;

  boost::asio::any_io_executor executor() override;
  void Start() override;
  void Stop() override;
  void Evict() override;
  void Cut() override;

 private:
  enum class State { kIdle, kBusy, kClosing };
  using error_code = boost::system::error_code;

  void WaitForRequest();
  void ReadHeader();
  void ReadMoreHeader();
  bool GrowBuffer(std::size_t n);
  void ReleaseBuffer();
  void BeginRequest();
  void KeepPipelined();
  template <class Expired>
  void ArmTimer(std::chrono::milliseconds limit, Expired expired);
  void DisarmTimer();
  void StartRequestTimer();
  void StartDecisionTimer(bool head);
  void StopRequestTimer();
  void OnHeader();
  void ReadBody();
  void OnReadError(const error_code& ec);
  void Dispatch();
  void Admitted(Request request, Admission admission, bool head, bool close, bool whole_server);
  void SendError(int status);
  void SendError(int status, bool head, const std::string* path);
  // `path`: the request's path when it was understood, for the reply observer; null otherwise.
  void Send(Response response, bool head, bool close, const std::string* path);
  void Linger();
  void Close();

  SessionContext server_;
  Transport transport_;
  boost::beast::flat_buffer buffer_;  // may grow to what buffer_lease_ holds (kIdleBuffer while idle)
  MemoryLease buffer_lease_;
  MemoryLease request_lease_;  // the parsed request, from its head until its reply is begun
  // The request being read and the reply being written, each only while there is one: an
  // idle connection holds neither.
  std::unique_ptr<RequestParser> parser_;
  std::unique_ptr<Reply> reply_;
  // The handshake's, each request's and each write's time limit, then the linger's; a wait
  // acts only while timer_epoch_ is the one it was armed with.
  std::optional<boost::asio::steady_timer> timer_;
  std::uint64_t timer_epoch_ = 0;
  std::string deferred_path_;  // the path of the request whose decision is awaited
  std::string remote_;
  State state_ = State::kBusy;
  bool stopping_ = false;
  bool timed_out_ = false;  // the time limit cancelled the read
  bool deciding_ = false;   // the hook's decision on the current request is awaited
  std::uint64_t request_number_ = 0;  // requests begun on this connection
  int version_ = 11;
};

}  // namespace conntally::http
