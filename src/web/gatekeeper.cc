#include "web/gatekeeper.h"

#include <sys/resource.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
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

std::string CheckClient(std::string_view remote_address) {
  std::string_view address = remote_address;
  if (address.starts_with('[')) {
    address = address.substr(1, address.find(']') - 1);
    // A link-local address names its interface ("fe80::1%eth0"); the host is the address.
    address = address.substr(0, address.find('%'));
    const std::string text(address);
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return text;
    const bool v4_mapped = std::all_of(bytes, bytes + 10, [](unsigned char b) { return b == 0; }) && bytes[10] == 0xff &&
                           bytes[11] == 0xff;
    if (!v4_mapped) std::fill(bytes + 8, bytes + 16, 0);
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, bytes, out, sizeof out);
    return out;
  }
  return std::string(address.substr(0, address.rfind(':')));
}

// The checks waiting for a hash, and the outcomes of those done. The bcrypt thread holds
// this too, so that it may outlive the gatekeeper by the hash it was computing.
struct Gatekeeper::Checks : std::enable_shared_from_this<Gatekeeper::Checks> {
  struct Job {
    std::chrono::steady_clock::time_point deadline;
    std::string password;
    std::string hash;
    CacheKey key;
    // Given the outcome; none when the check waited past its deadline.
    std::function<void(std::optional<bool>)> deliver;
  };

  // Queues `job` (taking it), or leaves it as it was when the bounds are reached. A job
  // queued after Stop is dropped with its callback.
  bool Enqueue(const std::string& client, Job& job);
  // The bcrypt thread's loop.
  static void Run(std::shared_ptr<Checks> self);
  void Stop();

  AuthCache cache{kAuthCacheCapacity};

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::deque<Job>> queued;  // by client
  std::deque<std::string> turns;                  // the clients with queued jobs, next first
  std::size_t size = 0;
  std::function<void(std::optional<bool>)> running;  // the callback of the hash being computed
  bool delivering = false;                            // a callback is running
  bool stopping = false;
  bool started = false;
};

bool Gatekeeper::Checks::Enqueue(const std::string& client, Job& job) {
  std::unique_lock lock(mu);
  if (stopping) {
    Job dropped = std::move(job);
    lock.unlock();
    return true;
  }
  if (size >= kMaxPendingChecks) return false;
  auto& line = queued[client];
  if (line.size() >= kMaxPendingPerClient) return false;
  if (line.empty()) turns.push_back(client);
  line.push_back(std::move(job));
  ++size;
  if (!started) {
    started = true;
    std::thread(Run, shared_from_this()).detach();
  }
  cv.notify_all();
  return true;
}

Gatekeeper::Gatekeeper(std::unique_ptr<Watcher> watcher, GatekeeperOptions options)
    : watcher_(std::move(watcher)),
      options_(std::move(options)),
      initial_(watcher_->Current()),
      checks_(std::make_shared<Checks>()) {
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

void Gatekeeper::Checks::Run(std::shared_ptr<Checks> self) {
  // On a busy machine the checks yield to the threads serving sockets and scrapes: a
  // flood of wrong passwords then slows the checks, not the requests already let in.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCheckNice);
  std::unique_lock lock(self->mu);
  for (;;) {
    self->cv.wait(lock, [&] { return self->stopping || self->size > 0; });
    if (self->stopping) return;
    // The clients take turns.
    std::string client = std::move(self->turns.front());
    self->turns.pop_front();
    const auto line = self->queued.find(client);
    Job job = std::move(line->second.front());
    line->second.pop_front();
    --self->size;
    if (line->second.empty()) {
      self->queued.erase(line);
    } else {
      self->turns.push_back(std::move(client));
    }

    std::optional<bool> ok;
    if (std::chrono::steady_clock::now() <= job.deadline) {
      // While the hash is computed the callback stays here, where Stop can take it.
      self->running = std::move(job.deliver);
      lock.unlock();
      ok = self->cache.Get(job.key);  // an earlier check may have answered it
      if (!ok) {
        ok = BcryptMatches(job.password, job.hash);
        self->cache.Put(job.key, *ok);
      }
      lock.lock();
      job.deliver = std::move(self->running);
      self->running = nullptr;
      if (!job.deliver) return;  // stopped meanwhile
    }
    self->delivering = true;
    lock.unlock();
    job.deliver(ok);
    job = Job{};  // its callback's references go before the lock is taken again
    lock.lock();
    self->delivering = false;
    self->cv.notify_all();
  }
}

void Gatekeeper::Checks::Stop() {
  std::map<std::string, std::deque<Job>> dropped;
  std::function<void(std::optional<bool>)> dropped_running;
  {
    std::unique_lock lock(mu);
    stopping = true;
    dropped.swap(queued);
    turns.clear();
    size = 0;
    dropped_running = std::move(running);
    running = nullptr;
    cv.notify_all();
    // A callback already running is short (it hands the reply to its connection), and
    // must be done before the server goes away; a hash is not waited for.
    cv.wait(lock, [this] { return !delivering; });
  }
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
  if (auto hit = checks_->cache.Get(key)) return known && *hit ? passed : Refusal(*state, 401, "Unauthorized");

  // The waiting check holds the password, the hash and the fields to add: nothing of the
  // request itself.
  const auto deadline = options_.check_deadline.count() > 0 ? std::chrono::steady_clock::now() + options_.check_deadline
                                                            : std::chrono::steady_clock::time_point::max();
  passed.later = [checks = checks_, state, key, known, deadline, client = CheckClient(request.remote_address),
                  hash = std::move(hash), password = std::move(credentials->password),
                  headers = std::move(passed.headers)](std::function<void(http::Admission)> done) mutable {
    Checks::Job job{
        .deadline = deadline,
        .password = std::move(password),
        .hash = std::move(hash),
        .key = key,
        .deliver = [state, known, headers = std::move(headers), done = std::move(done)](std::optional<bool> ok) mutable {
          if (!ok) return done(Refusal(*state, 503, "Service Unavailable"));
          if (known && *ok) return done(http::Admission{.reply = {}, .headers = std::move(headers), .later = {}});
          done(Refusal(*state, 401, "Unauthorized"));
        },
    };
    if (!checks->Enqueue(client, job)) job.deliver(std::nullopt);
  };
  return passed;
}

void Gatekeeper::Stop() {
  checks_->Stop();
  if (watcher_) watcher_->Stop();
}

}  // namespace conntally::web
