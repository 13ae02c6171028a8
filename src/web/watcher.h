// Watcher: owns a web configuration file and the files it names, and publishes what they
// ask for as one immutable state that readers take without any file I/O.
//
// Open loads everything once; its error is the reason to refuse to start. Check looks at
// the files (stat: device, inode, size, modification and change times) and, when any of
// them changed or changed too recently for its stamps to tell, loads them all again (only
// regular files are read, never waiting on anything else): the configuration decoded,
// the certificate and key read and checked together, the TLS context built. Only a load that succeeds whole is
// published; one that fails keeps the last good state and logs its reason once (the same
// reason again is not logged until a load succeeds). After Open a load is also refused
// when it would take protection away that the running state gives: no users where there
// were users, TLS added or removed, or a TLS policy a handshake would check less by
// (TlsPolicyWeakening: client-authentication type, client CA or allowed names, minimum
// version, cipher suites). A file caught empty or half-written must never open the
// endpoint; turning any of these off needs a restart. Certificates, keys, the client CA's
// contents, users, hashes and header fields reload. Start runs Check about once a
// second on a thread of its own.
//
// Warnings go to the log sink at Open and with each load that changes what they are about:
// a certificate with fewer than 14 days left (or expired), users whose bcrypt costs differ
// (timing then tells names apart) or a cost above 12.
//
// Thread-safety: Current and Stats may be called from any thread at any time. Check is
// for one thread at a time (Start's thread, or a test's); Stop (also run by the
// destructor) ends Start's thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.h"
#include "web/tls_context.h"
#include "web/web_config.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace conntally::web {

enum class LogLevel { kInfo, kWarn, kError };
using LogSink = std::function<void(LogLevel, std::string_view)>;

// What the watcher's last loads came to, as plain values.
struct WatcherStats {
  bool last_reload_successful = true;
  double last_reload_success_time_seconds = 0;  // wall clock, seconds since the epoch
  std::optional<double> certificate_not_after_seconds;  // with TLS
};

// One loaded configuration; never changed once published.
struct WebState {
  WebConfig config;
  TlsFiles files;                                   // the PEM texts, with TLS
  std::shared_ptr<boost::asio::ssl::context> tls;  // null without TLS
  std::optional<std::time_t> not_after;             // of the certificate, with TLS
  // Checked for user names that are not configured: the cost of the costliest user.
  std::string unknown_user_hash;
};

inline constexpr std::chrono::seconds kCertificateWarning{14 * 24 * 3600};

class Watcher {
 public:
  // `now` gives the wall clock (tests set it); null: the system's.
  static util::Result<std::unique_ptr<Watcher>> Open(std::string path, LogSink log,
                                                     std::function<std::time_t()> now = nullptr);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  std::shared_ptr<const WebState> Current() const { return state_.load(); }
  WatcherStats Stats() const;

  // Looks at the files once and reloads them when they changed. Returns whether a new
  // state was published.
  bool Check();

  void Start(std::chrono::milliseconds period = std::chrono::seconds(1));
  void Stop();

 private:
  struct FileStamp {
    std::string path;
    int error = 0;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };

  Watcher(std::string path, LogSink log, std::function<std::time_t()> now);
  util::Result<std::shared_ptr<const WebState>> Load(const std::shared_ptr<const WebState>& previous);
  std::vector<FileStamp> Stamps() const;
  // Keeps the stamps of the files as they are after a load that began at `started` (wall
  // clock) and saw them as `before`.
  void Settle(const std::vector<FileStamp>& before, std::int64_t started_ns);
  void Warn(const WebState& state, const WebState* previous) const;
  void Log(LogLevel level, std::string_view text) const {
    if (log_) log_(level, text);
  }

  const std::string path_;
  const LogSink log_;
  const std::function<std::time_t()> now_;

  std::atomic<std::shared_ptr<const WebState>> state_;

  // Check's own, one thread at a time.
  std::vector<std::string> watched_;  // the named files of the last decoded configuration
  std::vector<FileStamp> stamps_;     // as they were after the last load
  // The last load may have missed a change its stamps cannot show: a file changed while it
  // was read, or within the file system's timestamp resolution of the read (a second
  // write in the same tick, of the same size, leaves every stamp as it was). The files
  // are then read again at the next check whatever their stamps say.
  bool unsettled_ = false;
  std::string last_failure_;

  mutable std::mutex stats_mu_;
  WatcherStats stats_;

  std::jthread thread_;
};

}  // namespace conntally::web
