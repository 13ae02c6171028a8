#include "web/gatekeeper.h"

#include <algorithm>
#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include "web/basic_auth.h"
#include "web/read_file.h"
#include "web/tls_context.h"

namespace conntally::web {
namespace {

// The salt and digest of a hash that no password is expected to give; its cost is taken
// from the configured users so an unknown name costs what a known one does.
constexpr std::string_view kUnknownUserHashBody = "T0Y5Y3GdWBaBmjPs4CkJV.qi.fUugo5y7PfGSzcXJQoQ/6MlzVNfO";

std::string UnknownUserHash(const WebConfig& config) {
  std::string_view cost = "10";
  if (!config.users.empty()) cost = std::string_view(config.users.front().second).substr(4, 2);
  return fmt::format("$2b${}${}", cost, kUnknownUserHashBody);
}

// Adds the fields a reply does not set itself.
void AddMissing(std::vector<http::HeaderField>& to, const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [name, value] : fields) {
    if (std::none_of(to.begin(), to.end(), [&](const http::HeaderField& f) { return http::EqualsIgnoreCase(f.first, name); })) {
      to.emplace_back(name, value);
    }
  }
}

}  // namespace

struct Gatekeeper::State {
  std::string text;  // the configuration file as read
  TlsFiles files;
  WebConfig config;
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::shared_ptr<AuthCache> cache;
  std::string unknown_user_hash;
};

util::Result<std::unique_ptr<Gatekeeper>> Gatekeeper::Open(std::string path) {
  std::unique_ptr<Gatekeeper> g(new Gatekeeper(std::move(path)));
  auto state = g->Load(nullptr);
  if (!state) return std::unexpected(state.error());
  g->tls_ = (*state)->config.tls.has_value();
  g->state_ = std::move(*state);
  return g;
}

Gatekeeper::~Gatekeeper() { Stop(); }

util::Result<std::shared_ptr<const Gatekeeper::State>> Gatekeeper::Load(
    const std::shared_ptr<const State>& previous) const {
  auto fail = [this](const util::Error& e) { return util::Fail(fmt::format("web config file {}: {}", path_, e.Text())); };
  auto text = ReadFile(path_);
  if (!text) return std::unexpected(text.error());
  auto state = std::make_shared<State>();
  state->text = std::move(*text);
  if (previous && previous->text == state->text) {
    state->config = previous->config;
  } else {
    auto config = DecodeWebConfig(state->text, DirectoryOf(path_));
    if (!config) return fail(config.error());
    state->config = std::move(*config);
  }
  if (previous && state->config.tls.has_value() != tls_) {
    return fail(util::Error(tls_ ? "tls_server_config was removed; the port keeps speaking TLS until a restart"
                                 : "tls_server_config was added; the port keeps speaking plain HTTP until a restart"));
  }
  if (const auto& tls = state->config.tls) {
    auto read = [](const std::string& file) -> util::Result<std::string> {
      if (file.empty()) return std::string();
      return ReadFile(file);
    };
    auto cert = read(tls->cert_file);
    if (!cert) return std::unexpected(cert.error());
    auto key = read(tls->key_file);
    if (!key) return std::unexpected(key.error());
    auto ca = read(tls->client_ca_file);
    if (!ca) return std::unexpected(ca.error());
    state->files = TlsFiles{std::move(*cert), std::move(*key), std::move(*ca)};
  }
  if (previous && previous->text == state->text && previous->files == state->files) return previous;
  if (const auto& tls = state->config.tls) {
    auto context = NewTlsContext(*tls, state->files);
    if (!context) return std::unexpected(context.error());
    state->tls = std::move(*context);
  }
  state->cache = std::make_shared<AuthCache>(kAuthCacheCapacity);
  state->unknown_user_hash = UnknownUserHash(state->config);
  return std::shared_ptr<const State>(std::move(state));
}

std::shared_ptr<const Gatekeeper::State> Gatekeeper::Current() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

util::Result<std::shared_ptr<boost::asio::ssl::context>> Gatekeeper::OnConnection() {
  std::lock_guard reload(reload_mu_);
  auto state = Load(Current());
  if (!state) return std::unexpected(state.error());
  {
    std::lock_guard lock(state_mu_);
    state_ = *state;
  }
  return (*state)->tls;
}

http::BeforeRoute Gatekeeper::Wrap(http::BeforeRoute inner) {
  return [this, inner = std::move(inner)](const http::Request& request) {
    std::shared_ptr<const State> state = Current();
    http::Admission passed = inner ? inner(request) : http::Admission{};
    if (passed.reply) {
      AddMissing(passed.reply->headers, state->config.headers);
      return passed;
    }
    return Check(state, request, std::move(passed));
  };
}

http::Admission Gatekeeper::Check(const std::shared_ptr<const State>& state, const http::Request& request,
                                  http::Admission passed) {
  const WebConfig& config = state->config;
  AddMissing(passed.headers, config.headers);
  if (config.users.empty()) return passed;

  auto unauthorized = [state] {
    http::Response r = http::ErrorResponse(401, "Unauthorized");
    r.headers.emplace_back("WWW-Authenticate", "Basic");
    AddMissing(r.headers, state->config.headers);
    return http::Admission{.reply = std::move(r), .headers = {}, .later = {}};
  };
  auto credentials = ParseBasicAuthorization(request.headers.Get("Authorization"));
  if (!credentials) return unauthorized();
  const auto user = std::lower_bound(config.users.begin(), config.users.end(), credentials->user,
                                     [](const auto& entry, const std::string& name) { return entry.first < name; });
  const bool known = user != config.users.end() && user->first == credentials->user;
  std::string hash = known ? user->second : state->unknown_user_hash;
  const CacheKey key = AuthCacheKey(credentials->user, credentials->password, hash);
  if (auto hit = state->cache->Get(key)) return known && *hit ? passed : unauthorized();

  passed.later = [this, state, key, known, hash = std::move(hash), password = std::move(credentials->password),
                  passed, unauthorized](std::function<void(http::Admission)> done) mutable {
    Enqueue([state, key, known, hash = std::move(hash), password = std::move(password), passed = std::move(passed),
             unauthorized, done = std::move(done)]() mutable {
      std::optional<bool> ok = state->cache->Get(key);  // an earlier check may have answered it
      if (!ok) {
        ok = BcryptMatches(password, hash);
        state->cache->Put(key, *ok);
      }
      passed.later = nullptr;
      done(known && *ok ? std::move(passed) : unauthorized());
    });
  };
  return passed;
}

void Gatekeeper::Enqueue(std::function<void()> job) {
  std::lock_guard lock(jobs_mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  if (!bcrypt_thread_.joinable()) bcrypt_thread_ = std::thread([this] { RunChecks(); });
  jobs_cv_.notify_one();
}

void Gatekeeper::RunChecks() {
  std::unique_lock lock(jobs_mu_);
  for (;;) {
    jobs_cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its callback's references go before the lock is taken again
    lock.lock();
  }
}

void Gatekeeper::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(jobs_mu_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  jobs_cv_.notify_all();
  if (bcrypt_thread_.joinable()) bcrypt_thread_.join();
  dropped.clear();
}

}  // namespace conntally::web
