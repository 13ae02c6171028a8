// Connections as the server's shutdown and its connection bounds see them, and the set
// of those alive.
//
// A Connection is one accepted socket's session, owned by the handlers of its pending
// operations. The ConnectionSet holds them weakly, so that Shutdown can reach every live
// one and wait until none is left. It also keeps them in the order of their latest
// activity (accepted, a request begun, idle again after a reply): at its limit, a new
// connection is admitted by giving up the one that did anything least recently (an idle
// kept-alive connection, or one stalled behind a client that never reads), so that no
// number of such clients keeps a new one (a scrape) out; and a connection idle for longer
// than the idle limit is given up too. The set only chooses: the caller closes what it is
// given, on each connection's own executor. The set is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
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
  // Closes now, whatever the connection is doing (on its executor): the set gave it up.
  virtual void Evict() = 0;
  // Shutdown after the deadline, with the I/O threads already stopped.
  virtual void Cut() = 0;

 private:
  friend class ConnectionSet;
  // Kept by the set, under its lock: the connection's place in one of its two lists
  // (the active ones, oldest activity first; those given up and not yet gone), the time
  // of its latest activity, and whether it waits for a request.
  std::weak_ptr<Connection> self_;
  Connection* older_ = nullptr;
  Connection* newer_ = nullptr;
  bool listed_ = false;
  bool given_up_ = false;
  bool idle_ = false;
  std::chrono::steady_clock::time_point active_{};
};

class ConnectionSet {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionSet() = default;
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // Adds a new connection, active at `now`; false (and not added) once Close has been
  // called. With a `limit` (0: none), the connections to give up so that no more than
  // `limit` stay active, least recently active first, are appended to `give_up`.
  bool Add(const std::shared_ptr<Connection>& connection, Clock::time_point now, std::size_t limit,
           std::vector<std::shared_ptr<Connection>>* give_up);
  // The connection did something at `now`: `idle`, it waits for its next request.
  void Touch(Connection* connection, bool idle, Clock::time_point now);
  // The least recently active connection, given up (out of descriptors, say); null when
  // none is active.
  std::shared_ptr<Connection> GiveUpOldest();
  // The connections that have waited for a request since before `now - limit`, given up.
  std::vector<std::shared_ptr<Connection>> GiveUpIdle(Clock::time_point now, Clock::duration limit);
  // Called by each connection as it is destroyed.
  void Remove(Connection* connection);
  // Refuses further connections and returns those alive now.
  std::vector<std::shared_ptr<Connection>> Close();
  // Those alive now.
  std::vector<std::shared_ptr<Connection>> Live();
  // Connections alive and not given up.
  std::size_t Active();
  // Waits until every connection is gone, or the deadline; true when none is left.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  // An intrusive list, oldest first.
  struct List {
    Connection* oldest = nullptr;
    Connection* newest = nullptr;
    std::size_t size = 0;
    void Append(Connection* c);
    void Unlink(Connection* c);
  };

  // Moves `c` from the active list to the given-up one and appends it to `out`, unless
  // it is being destroyed. Under mu_.
  void GiveUpLocked(Connection* c, std::vector<std::shared_ptr<Connection>>* out);
  std::vector<std::shared_ptr<Connection>> LiveLocked();

  std::mutex mu_;
  std::condition_variable empty_;
  bool closed_ = false;
  List active_;
  List given_up_;
};

}  // namespace conntally::http
