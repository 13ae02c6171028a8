#include "web/gatekeeper.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include "web/basic_auth.h"

namespace conntally::web {
namespace {

constexpr int kCheckNice = 10;

// Adds the fields a reply does not set itself.
void AddMissing(std::vector<http::HeaderField>& to, const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [name, value] : fields) {
    if (std::none_of(to.begin(), to.end(), [&](const http::HeaderField& f) { return http::EqualsIgnoreCase(f.first, name); })) {
      to.emplace_back(name, value);
    }
  }
}

http::Admission Refusal(const WebState& state, int status, std::string_view reason) {
  http::Response r = http::ErrorResponse(status, std::string(reason));
  if (status == 401) r.headers.emplace_back("WWW-Authenticate", "Basic");
  AddMissing(r.headers, state.config.headers);
  return http::Admission{.reply = std::move(r), .headers = {}, .later = {}};
}

}  // namespace

Gatekeeper::Gatekeeper(std::unique_ptr<Watcher> watcher, GatekeeperOptions options)
    : watcher_(std::move(watcher)), options_(std::move(options)), initial_(watcher_->Current()) {
  tls_ = initial_->config.tls.has_value();
}

util::Result<std::unique_ptr<Gatekeeper>> Gatekeeper::Open(std::string path, GatekeeperOptions options) {
  auto watcher = Watcher::Open(std::move(path), options.log);
  if (!watcher) return std::unexpected(watcher.error());
  const auto period = options.watch_period;
  std::unique_ptr<Gatekeeper> g(new Gatekeeper(std::move(*watcher), std::move(options)));
  if (period.count() > 0) g->watcher_->Start(period);
  return g;
}

Gatekeeper::~Gatekeeper() { Stop(); }

util::Result<std::shared_ptr<boost::asio::ssl::context>> Gatekeeper::OnConnection() { return watcher_->Current()->tls; }

std::vector<http::HeaderField> Gatekeeper::ReplyHeaders() const { return watcher_->Current()->config.headers; }

http::BeforeRoute Gatekeeper::Wrap(http::BeforeRoute inner) {
  return [this, inner = std::move(inner)](const http::Request& request) {
    std::shared_ptr<const WebState> state = watcher_->Current();
    http::Admission passed = inner ? inner(request) : http::Admission{};
    if (passed.reply) {
      AddMissing(passed.reply->headers, state->config.headers);
      return passed;
    }
    return Check(state, request, std::move(passed));
  };
}

http::Admission Gatekeeper::Check(const std::shared_ptr<const WebState>& state, const http::Request& request,
                                  http::Admission passed) {
  const WebConfig& config = state->config;
  AddMissing(passed.headers, config.headers);
  if (config.users.empty()) return passed;

  auto credentials = ParseBasicAuthorization(request.headers.Get("Authorization"));
  if (!credentials) return Refusal(*state, 401, "Unauthorized");
  const auto user = std::lower_bound(config.users.begin(), config.users.end(), credentials->user,
                                     [](const auto& entry, const std::string& name) { return entry.first < name; });
  const bool known = user != config.users.end() && user->first == credentials->user;
  std::string hash = known ? user->second : state->unknown_user_hash;
  const CacheKey key = AuthCacheKey(credentials->user, credentials->password, hash);
  if (auto hit = cache_.Get(key)) return known && *hit ? passed : Refusal(*state, 401, "Unauthorized");

  // The waiting check holds the password, the hash and the fields to add: nothing of the
  // request itself.
  passed.later = [this, state, key, known, hash = std::move(hash), password = std::move(credentials->password),
                  headers = std::move(passed.headers)](std::function<void(http::Admission)> done) mutable {
    auto shared_done = std::make_shared<std::function<void(http::Admission)>>(std::move(done));
    const bool queued = Enqueue([this, state, key, known, hash = std::move(hash), password = std::move(password),
                                 headers = std::move(headers), shared_done](bool expired) mutable {
      if (expired) return (*shared_done)(Refusal(*state, 503, "Service Unavailable"));
      std::optional<bool> ok = cache_.Get(key);  // an earlier check may have answered it
      if (!ok) {
        ok = BcryptMatches(password, hash);
        cache_.Put(key, *ok);
      }
      if (known && *ok) {
        return (*shared_done)(http::Admission{.reply = {}, .headers = std::move(headers), .later = {}});
      }
      (*shared_done)(Refusal(*state, 401, "Unauthorized"));
    });
    if (!queued) (*shared_done)(Refusal(*state, 503, "Service Unavailable"));
  };
  return passed;
}

bool Gatekeeper::Enqueue(std::function<void(bool expired)> job) {
  std::lock_guard lock(jobs_mu_);
  if (stopping_) return true;  // dropped with its callback
  if (jobs_.size() >= kMaxPendingChecks) return false;
  const auto deadline = options_.check_deadline.count() > 0
                            ? std::chrono::steady_clock::now() + options_.check_deadline
                            : std::chrono::steady_clock::time_point::max();
  jobs_.push_back(Job{deadline, std::move(job)});
  if (!bcrypt_thread_.joinable()) bcrypt_thread_ = std::thread([this] { RunChecks(); });
  jobs_cv_.notify_one();
  return true;
}

void Gatekeeper::RunChecks() {
  // On a busy machine the checks yield to the threads serving sockets and scrapes: a
  // flood of wrong passwords then slows the checks, not the requests already let in.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCheckNice);
  std::unique_lock lock(jobs_mu_);
  for (;;) {
    jobs_cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job.run(std::chrono::steady_clock::now() > job.deadline);
    job.run = nullptr;  // its callback's references go before the lock is taken again
    lock.lock();
  }
}

void Gatekeeper::Stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(jobs_mu_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  jobs_cv_.notify_all();
  if (bcrypt_thread_.joinable()) bcrypt_thread_.join();
  dropped.clear();
  if (watcher_) watcher_->Stop();
}

}  // namespace conntally::web
