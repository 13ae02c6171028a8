// Gatekeeper: what a web configuration file asks of an HTTP server's connections and
// requests, kept current while serving.
//
// Open loads the file and every file it names through a Watcher (watcher.h) and starts
// it: its error is the reason to refuse to start. After that the watcher looks at the
// files about once a second and publishes each good load; the accept path
// (OnConnection) and the request hook only read the state published last, so a new
// connection gets the current TLS context and every request, on kept-alive connections
// too, is checked against the current users. Whether the port speaks TLS is fixed by
// the file as it was at Open.
//
// With users configured every request needs "Authorization: Basic" credentials that
// match a user's bcrypt hash, or gets 401 with "WWW-Authenticate: Basic". A user name
// that is not configured is checked against a hash of the costliest user's cost, so the
// time taken does not tell which names exist. Outcomes are cached by user, password and
// hash: successes and failures apart, so failed checks never push out a success, and
// kept across reloads (an entry whose user and hash did not change stays good). A check
// that is not cached waits for the gatekeeper's one bcrypt thread, so at most one hash
// is computed at a time, at a lower priority than the rest of the process, and the
// server's threads never wait for one. At most kMaxPendingChecks checks wait, at most
// kMaxPendingPerClient of them from one client (an IPv4 address, or an IPv6 /64), and
// the thread takes the clients in turn: a flood of wrong passwords from some clients
// leaves room for the others, whose checks wait for at most one hash per other client.
// Past those bounds, and for a check still waiting when its request's time limit has
// passed, the request gets 503 at once without a hash being computed. The configured
// header fields are added to every reply the hook sees.
//
// Thread-safety: OnConnection, Stats and the wrapped hook may be called from any
// threads at once. Stop (also run by the destructor) must come after the server stopped
// calling; checks still queued are dropped with their callbacks, and so is the callback
// of a hash being computed: Stop does not wait for that hash (the bcrypt thread owns what
// it works on and ends on its own once the hash is done).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "util/error.h"
#include "web/basic_auth.h"
#include "web/watcher.h"
#include "web/web_config.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace conntally::web {

inline constexpr std::size_t kAuthCacheCapacity = 1024;
inline constexpr std::size_t kMaxPendingChecks = 16;
inline constexpr std::size_t kMaxPendingPerClient = 4;

// The client a request's checks are counted against: the address of "ip:port" or
// "[ip]:port", an IPv6 address cut to its /64 (one host commonly holds a whole /64), its
// scope ("%eth0") left out.
std::string CheckClient(std::string_view remote_address);

struct GatekeeperOptions {
  LogSink log;  // null: nothing logged
  // How long a request may wait for its check before it is refused; zero: no limit.
  std::chrono::milliseconds check_deadline{10000};
  // How often the watcher looks at the files; zero: never (tests call Watcher().Check()).
  std::chrono::milliseconds watch_period{1000};
};

class Gatekeeper {
 public:
  static util::Result<std::unique_ptr<Gatekeeper>> Open(std::string path, GatekeeperOptions options = {});
  ~Gatekeeper();
  Gatekeeper(const Gatekeeper&) = delete;
  Gatekeeper& operator=(const Gatekeeper&) = delete;

  bool UsesTls() const { return tls_; }

  // The settings as Open loaded them (what is read once at start: rate_limit, http2).
  const WebConfig& InitialConfig() const { return initial_->config; }
  WatcherStats Stats() const { return watcher_->Stats(); }
  Watcher& GetWatcher() { return *watcher_; }

  // The TLS context a new connection is to use (null without TLS); no file is read.
  util::Result<std::shared_ptr<boost::asio::ssl::context>> OnConnection();

  // A before-route hook: `inner` (may be null) first, then the credentials check; the
  // configured header fields go on every reply that passes here.
  http::BeforeRoute Wrap(http::BeforeRoute inner);

  // The configured header fields of the settings in use, for the replies the server
  // writes without asking the hook (errors in reading a request, say).
  std::vector<http::HeaderField> ReplyHeaders() const;

  void Stop();

 private:
  struct Checks;  // the queue and the cache, shared with the bcrypt thread

  Gatekeeper(std::unique_ptr<Watcher> watcher, GatekeeperOptions options);
  http::Admission Check(const std::shared_ptr<const WebState>& state, const http::Request& request,
                        http::Admission passed);

  std::unique_ptr<Watcher> watcher_;
  const GatekeeperOptions options_;
  std::shared_ptr<const WebState> initial_;
  bool tls_ = false;
  std::shared_ptr<Checks> checks_;
};

}  // namespace conntally::web
