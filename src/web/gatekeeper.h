// Gatekeeper: what a web configuration file asks of an HTTP server's connections and
// requests, kept current while serving.
//
// Open reads the file and every file it names and checks them all: its error is the
// reason to refuse to start. After that the files are read again for each new
// connection (OnConnection), so certificates and users can change without a restart:
// when nothing changed the connection gets the same TLS context, otherwise a new one
// and an empty credentials cache; when a file has gone bad the connection is refused
// with the reason, and the last good settings stay for connections already open.
// Whether the port speaks TLS is fixed by the file as it was at Open.
//
// With users configured every request needs "Authorization: Basic" credentials that
// match a user's bcrypt hash, or gets 401 with "WWW-Authenticate: Basic". Outcomes are
// cached (keyed by user, password and hash); a check that is not cached runs on the
// gatekeeper's one bcrypt thread, so at most one hash is computed at a time and the
// server's threads never wait for one. A user name that is not configured is checked
// against a fixed hash of the same cost, so the time taken does not tell which names
// exist. The configured header fields are added to every reply the hook sees.
//
// Thread-safety: OnConnection and the wrapped hook may be called from any threads at
// once. Stop (also run by the destructor) must come after the server stopped calling;
// checks still queued are dropped with their callbacks.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/server.h"
#include "util/error.h"
#include "web/web_config.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace conntally::web {

inline constexpr std::size_t kAuthCacheCapacity = 1024;

class Gatekeeper {
 public:
  static util::Result<std::unique_ptr<Gatekeeper>> Open(std::string path);
  ~Gatekeeper();
  Gatekeeper(const Gatekeeper&) = delete;
  Gatekeeper& operator=(const Gatekeeper&) = delete;

  bool UsesTls() const { return tls_; }

  // Reads the files again for a new connection: the TLS context it is to use (null
  // without TLS), or why the connection must be refused.
  util::Result<std::shared_ptr<boost::asio::ssl::context>> OnConnection();

  // A before-route hook: `inner` (may be null) first, then the credentials check; the
  // configured header fields go on every reply that passes here.
  http::BeforeRoute Wrap(http::BeforeRoute inner);

  void Stop();

 private:
  struct State;
  explicit Gatekeeper(std::string path) : path_(std::move(path)) {}
  util::Result<std::shared_ptr<const State>> Load(const std::shared_ptr<const State>& previous) const;
  std::shared_ptr<const State> Current() const;
  http::Admission Check(const std::shared_ptr<const State>& state, const http::Request& request,
                        http::Admission passed);
  void Enqueue(std::function<void()> job);
  void RunChecks();

  const std::string path_;
  bool tls_ = false;

  mutable std::mutex state_mu_;
  std::shared_ptr<const State> state_;
  std::mutex reload_mu_;  // one reload at a time

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread bcrypt_thread_;  // started with the first check that misses the cache
};

}  // namespace conntally::web
