// Connections as the server's shutdown sees them, and the set of those alive.
//
// A Connection is one accepted socket's session, owned by the handlers of its pending
// operations. The ConnectionSet holds them weakly, so that Shutdown can reach every live
// one and wait until none is left. The set is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace conntally::http {

class Connection {
 public:
  virtual ~Connection() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // Begins serving, on the connection's executor.
  virtual void Start() = 0;
  // Shutdown: an idle connection closes now, a busy one after its reply.
  virtual void Stop() = 0;
  // Shutdown after the deadline, with the I/O threads already stopped.
  virtual void Cut() = 0;
};

class ConnectionSet {
 public:
  // Adds a new connection; false (and not added) once Close has been called.
  bool Add(const std::shared_ptr<Connection>& connection);
  // Called by each connection as it is destroyed.
  void Remove(Connection* connection);
  // Refuses further connections and returns those alive now.
  std::vector<std::shared_ptr<Connection>> Close();
  // Those alive now.
  std::vector<std::shared_ptr<Connection>> Live();
  // Waits until every connection is gone, or the deadline; true when none is left.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  std::vector<std::shared_ptr<Connection>> LiveLocked();

  std::mutex mu_;
  std::condition_variable empty_;
  bool closed_ = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
};

}  // namespace conntally::http
