#include "web/watcher.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>

#include <fmt/format.h>

#include "web/read_file.h"

namespace conntally::web {
namespace {

// The salt and digest of a hash that no password is expected to give; its cost is that
// of the costliest configured user, so that an unknown name costs what any known one can.
constexpr std::string_view kUnknownUserHashBody = "T0Y5Y3GdWBaBmjPs4CkJV.qi.fUugo5y7PfGSzcXJQoQ/6MlzVNfO";
constexpr int kHighCost = 12;

std::string UnknownUserHash(const WebConfig& config) {
  int cost = 10;
  if (!config.users.empty()) {
    cost = 4;
    for (const auto& [user, hash] : config.users) cost = std::max(cost, BcryptCost(hash));
  }
  return fmt::format("$2b${:02}${}", cost, kUnknownUserHashBody);
}

std::vector<std::string> NamedFiles(const WebConfig& config) {
  std::vector<std::string> out;
  if (!config.tls) return out;
  for (const std::string* f : {&config.tls->cert_file, &config.tls->key_file, &config.tls->client_ca_file}) {
    if (!f->empty()) out.push_back(*f);
  }
  return out;
}

std::int64_t Nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

std::int64_t WallNanoseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return Nanoseconds(t);
}

// A change time this close to a read may hide a later change in the same timestamp tick
// (file systems keep times as coarse as whole seconds, some two).
constexpr std::int64_t kStampResolutionNs = std::int64_t{2} * 1000000000;

std::string DateText(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

}  // namespace

Watcher::Watcher(std::string path, LogSink log, std::function<std::time_t()> now)
    : path_(std::move(path)),
      log_(std::move(log)),
      now_(now ? std::move(now) : std::function<std::time_t()>([] { return std::time(nullptr); })) {}

Watcher::~Watcher() { Stop(); }

util::Result<std::unique_ptr<Watcher>> Watcher::Open(std::string path, LogSink log, std::function<std::time_t()> now) {
  std::unique_ptr<Watcher> w(new Watcher(std::move(path), std::move(log), std::move(now)));
  const std::vector<FileStamp> before = w->Stamps();
  const std::int64_t started = WallNanoseconds();
  auto state = w->Load(nullptr);
  if (!state) return std::unexpected(state.error());
  w->Settle(before, started);
  w->Warn(**state, nullptr);
  w->state_.store(*state);
  w->stats_.last_reload_success_time_seconds = static_cast<double>(w->now_());
  if ((*state)->not_after) w->stats_.certificate_not_after_seconds = static_cast<double>(*(*state)->not_after);
  return w;
}

std::vector<Watcher::FileStamp> Watcher::Stamps() const {
  std::vector<FileStamp> out;
  auto add = [&out](const std::string& path) {
    FileStamp s{.path = path};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      s.error = errno;
    } else {
      s.device = st.st_dev;
      s.inode = st.st_ino;
      s.size = st.st_size;
      s.modified_ns = Nanoseconds(st.st_mtim);
      s.changed_ns = Nanoseconds(st.st_ctim);
    }
    out.push_back(std::move(s));
  };
  add(path_);
  for (const std::string& f : watched_) add(f);
  return out;
}

void Watcher::Settle(const std::vector<FileStamp>& before, std::int64_t started_ns) {
  stamps_ = Stamps();  // over the files the text just read names
  unsettled_ = stamps_ != before || std::any_of(stamps_.begin(), stamps_.end(), [started_ns](const FileStamp& s) {
                 return s.error == 0 && s.changed_ns >= started_ns - kStampResolutionNs;
               });
}

util::Result<std::shared_ptr<const WebState>> Watcher::Load(const std::shared_ptr<const WebState>& previous) {
  auto fail = [this](std::string_view e) { return util::Fail(fmt::format("web config file {}: {}", path_, e)); };
  auto text = ReadFile(path_);
  if (!text) return std::unexpected(text.error());
  auto config = DecodeWebConfig(*text, DirectoryOf(path_));
  if (!config) return fail(config.error().Text());
  watched_ = NamedFiles(*config);

  if (previous) {
    // A reload never takes away protection the running state gives.
    if (config->tls.has_value() != previous->config.tls.has_value()) {
      return fail(previous->config.tls ? "tls_server_config was removed; the port keeps speaking TLS until a restart"
                                       : "tls_server_config was added; the port keeps speaking plain HTTP until a restart");
    }
    if (config->tls && previous->config.tls) {
      if (auto weaker = TlsPolicyWeakening(*previous->config.tls, *config->tls)) return fail(*weaker);
    }
    if (config->users.empty() && !previous->config.users.empty()) {
      return fail("basic_auth_users is empty; the users stay as they were until a restart turns authentication off");
    }
  }

  auto state = std::make_shared<WebState>();
  if (const auto& tls = config->tls) {
    auto read = [](const std::string& file, const std::string& inline_text) -> util::Result<std::string> {
      if (file.empty()) return inline_text;
      return ReadFile(file);
    };
    auto cert = read(tls->cert_file, tls->cert);
    if (!cert) return std::unexpected(cert.error());
    auto key = read(tls->key_file, tls->key);
    if (!key) return std::unexpected(key.error());
    auto ca = read(tls->client_ca_file, tls->client_ca);
    if (!ca) return std::unexpected(ca.error());
    state->files = TlsFiles{std::move(*cert), std::move(*key), std::move(*ca)};
  }
  if (previous && previous->config == *config && previous->files == state->files) return previous;

  if (const auto& tls = config->tls) {
    if (previous && previous->config.tls == tls && previous->files == state->files) {
      state->tls = previous->tls;  // users or headers changed: the handshakes stay as they were
      state->not_after = previous->not_after;
    } else {
      auto context = NewTlsContext(*tls, state->files);
      if (!context) return std::unexpected(context.error());
      state->tls = std::move(*context);
      state->not_after = CertificateNotAfter(state->files.cert);
    }
  }
  state->unknown_user_hash = UnknownUserHash(*config);
  state->config = std::move(*config);
  return std::shared_ptr<const WebState>(std::move(state));
}

bool Watcher::Check() {
  const std::vector<FileStamp> before = Stamps();
  if (before == stamps_ && !unsettled_) return false;
  const std::int64_t started = WallNanoseconds();
  const std::shared_ptr<const WebState> previous = Current();
  auto loaded = Load(previous);
  Settle(before, started);
  if (!loaded) {
    {
      std::lock_guard lock(stats_mu_);
      stats_.last_reload_successful = false;
    }
    if (loaded.error().Text() != last_failure_) {
      last_failure_ = loaded.error().Text();
      Log(LogLevel::kError, fmt::format("web config reload failed, the last good settings stay: {}", last_failure_));
    }
    return false;
  }
  const bool had_failed = !last_failure_.empty();
  last_failure_.clear();
  {
    std::lock_guard lock(stats_mu_);
    stats_.last_reload_successful = true;
    stats_.last_reload_success_time_seconds = static_cast<double>(now_());
    if ((*loaded)->not_after) {
      stats_.certificate_not_after_seconds = static_cast<double>(*(*loaded)->not_after);
    }
  }
  if (*loaded == previous) {
    if (had_failed) Log(LogLevel::kInfo, fmt::format("web config file {} is good again, unchanged", path_));
    return false;
  }
  Warn(**loaded, previous.get());
  state_.store(*loaded);
  Log(LogLevel::kInfo, fmt::format("web config file {} reloaded", path_));
  return true;
}

void Watcher::Warn(const WebState& state, const WebState* previous) const {
  if (state.not_after && (!previous || previous->files.cert != state.files.cert)) {
    const std::time_t now = now_();
    const std::string& name = state.config.tls->cert_file.empty() ? std::string("cert") : state.config.tls->cert_file;
    if (*state.not_after <= now) {
      Log(LogLevel::kWarn, fmt::format("web config: the certificate {} expired at {}", name, DateText(*state.not_after)));
    } else if (*state.not_after - now < kCertificateWarning.count()) {
      const std::time_t days = (*state.not_after - now) / 86400;
      Log(LogLevel::kWarn, fmt::format("web config: the certificate {} expires in {} day{}, at {}", name, days,
                                       days == 1 ? "" : "s", DateText(*state.not_after)));
    }
  }
  const auto& users = state.config.users;
  if (users.empty() || (previous && previous->config.users == users)) return;
  int low = 99;
  int high = 0;
  for (const auto& [user, hash] : users) {
    low = std::min(low, BcryptCost(hash));
    high = std::max(high, BcryptCost(hash));
  }
  if (low != high) {
    Log(LogLevel::kWarn, fmt::format("web config: the users' bcrypt costs differ ({} to {}): the time a check takes "
                                     "tells users apart; give them all the same cost",
                                     low, high));
  }
  for (const auto& [user, hash] : users) {
    if (BcryptCost(hash) > kHighCost) {
      Log(LogLevel::kWarn, fmt::format("web config: user \"{}\" has bcrypt cost {}, above {}: each check of a new "
                                       "password takes long and the checks queue behind it",
                                       user, BcryptCost(hash), kHighCost));
    }
  }
}

WatcherStats Watcher::Stats() const {
  std::lock_guard lock(stats_mu_);
  return stats_;
}

void Watcher::Start(std::chrono::milliseconds period) {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this, period](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait_for(lock, stop, period, [] { return false; });
      if (stop.stop_requested()) return;
      Check();
    }
  });
}

void Watcher::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace conntally::web
