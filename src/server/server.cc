#include "server/server.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "config/load_config.h"
#include "config/options.h"
#include "ebpf/bpf_source.h"
#include "flags/command_line.h"
#include "http/listen_address.h"
#include "http/socket_activation.h"
#include "logging/config.h"
#include "logging/log.h"
#include "metrics/registry.h"
#include "metrics/self_stats.h"
#include "metrics/tcp_options.h"
#include "prom/handler.h"
#include "prom/process_collector.h"
#include "server/favicon.h"
#include "server/healthz.h"
#include "server/landing_page.h"
#include "server/ratelimit_middleware.h"
#include "server/ratelimit_options.h"
#include "server/signal.h"
#include "server/web_options.h"
#include "sockets/net_namespaces.h"
#include "sockets/netns_diag.h"
#include "util/rate_limiter.h"

namespace conntally::server {
namespace {

using logging::Level;
using logging::Logf;

// Writes text to standard output at once: an operator's service manager may be reading.
void WriteStdout(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Paths the metrics route may not take: they belong to the other routes.
util::Status CheckMetricsPath(const std::string& path) {
  if (path.empty() || path.front() != '/' || path == "/" || path == "/healthz" || path == "/favicon.ico") {
    return util::Fail(fmt::format(
        "metrics path \"{}\" cannot be served: it must begin with \"/\" and differ from \"/\", \"/healthz\" and "
        "\"/favicon.ico\"",
        path));
  }
  return {};
}

// The exposition handler mounted on the router: request headers in, reply out.
// With the exporter's own metrics, the samples of each scrape are noted for the next.
http::Handler ExpositionRoute(std::shared_ptr<const prom::Registry> registry, bool note_series) {
  std::function<void(std::size_t)> gathered;
  if (note_series) {
    gathered = [](std::size_t samples) {
      metrics::scrapeStats.series.store(static_cast<double>(samples), std::memory_order_relaxed);
    };
  }
  auto handler = std::make_shared<prom::Handler>(std::move(registry), std::move(gathered));
  return [handler](const http::Request& request) {
    prom::RequestHeaders headers;
    for (const auto& [name, value] : request.headers.fields()) headers.Add(name, value);
    prom::Response reply = handler->Handle(request.method, headers);
    return http::Response{.status = reply.status, .headers = std::move(reply.headers), .body = std::move(reply.body)};
  };
}

// Where the web configuration's watcher reports.
void WebConfigLog(web::LogLevel level, std::string_view text) {
  switch (level) {
    case web::LogLevel::kInfo:
      return logging::Log(Level::kInfo, text);
    case web::LogLevel::kWarn:
      return logging::Log(Level::kWarn, text);
    case web::LogLevel::kError:
      return logging::Log(Level::kError, text);
  }
}

// The route a request's reply is counted under: by the pattern the router matched, so
// that a crafted path never makes a series of its own.
RouteKind KindOf(const http::Route& route, std::string_view path, std::string_view metrics_path) {
  if (route.kind != http::Route::Kind::kHandler) return RouteKind::kOther;
  if (route.pattern == metrics_path) return RouteKind::kMetrics;
  if (route.pattern == "/healthz") return RouteKind::kHealthz;
  if (route.pattern == "/favicon.ico") return RouteKind::kFavicon;
  if (route.pattern == "/" && path == "/") return RouteKind::kLanding;
  return RouteKind::kOther;
}

// Counts every reply the HTTP server writes, under the route its path goes to. Replies the
// server gives itself to a request it could not read or understand (400, 408, 413, 431,
// 503, 505) count under "other": no route was asked; once the path is known (a body too
// large, a decision that did not come in time), under that path's route, as its handler's
// own replies are.
std::function<void(int, std::optional<std::string_view>)> CountReplies(http::Router routes, std::string metrics_path,
                                                                      std::shared_ptr<RequestCounts> counts) {
  auto shared = std::make_shared<const http::Router>(std::move(routes));
  return [routes = std::move(shared), metrics_path = std::move(metrics_path), counts = std::move(counts)](
             int status, std::optional<std::string_view> path) {
    const RouteKind kind = path ? KindOf(routes->Find(*path, {}), *path, metrics_path) : RouteKind::kOther;
    counts->Add(kind, status);
  };
}

}  // namespace

void ExitEvent::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void ExitEvent::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

bool ExitEvent::IsClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

Server::~Server() { server.reset(); }

std::unique_ptr<Server> NewServer(std::string name, std::string version, std::shared_ptr<prom::Registry> promReg,
                                  ExitEvent* exit_signal) {
  auto s = std::make_unique<Server>();
  s->Name = std::move(name);
  s->Version = std::move(version);
  s->CommonConfig = config::defaultConfig;
  s->promReg = std::move(promReg);
  s->ExitSignal = exit_signal;
  return s;
}

void Server::PrintVersion() { logging::Printf("{} version: {}\n", Name, Version); }

util::Status Server::SetUp(const CommandLine& command_line) {
  command_line_ = command_line;
  parse();
  if (auto st = loadConfig(); !st) {
    Logf(Level::kError, "加载配置文件失败: {}", st.error());
    return st;
  }
  if (auto st = setupLog(); !st) {
    Logf(Level::kError, "设置日志失败: {}", st.error());
    return st;
  }
  // The scrapes' source of sockets opens before anything listens; one that cannot open
  // ends the start, never falling back to another.
  if (auto st = metrics::OpenScrapeSource(); !st) return st;
  // What keeps namespaces from being found is said once, here, not at every scrape.
  if (metrics::TcpAllNetnsOption()) {
    for (const std::string& limit : sockets::DiscoveryLimits("/proc")) Logf(Level::kWarn, "--tcp.all-netns: {}", limit);
  }
  // Other namespaces' listeners need a socket opened inside each; said once, here.
  if (metrics::TcpListenersOption() && metrics::TcpAllNetnsOption()) {
    if (auto limit = sockets::NamespaceJoinLimit()) Logf(Level::kWarn, "--tcp.listeners: {}", *limit);
  }
  if (auto st = setupHttpServer(); !st) {
    Logf(Level::kError, "设置 HTTP 服务器失败: {}", st.error());
    return st;
  }
  setupCmdArg();
  return {};
}

void Server::parse() { flags::ParseOrExit(*command_line_.options, command_line_.argc, command_line_.argv); }

util::Status Server::loadConfig() { return config::loadConfig(CommonConfig, config::CurrentOptionValues()); }

util::Status Server::setupLog() { return logging::SetupFileLog(CommonConfig.Logging); }

util::Status Server::setupHttpServer() {
  metrics::RegisterPrometheus(*promReg);
  if (ExporterMetricsOption()) {
    // After the connection metric, so that a scrape reads the figures of its own read.
    requests_ = std::make_shared<RequestCounts>();
    auto process = promReg->Register(std::make_shared<prom::ProcessCollector>());
    if (!process) return process;
    auto own = promReg->Register(std::make_shared<ExporterCollector>(ExporterSources{
        .version = Version,
        .revision = Revision,
        .source = metrics::TcpSourceEbpfOption() ? "ebpf" : "proc",
        .requests = requests_.get(),
        .log_records_dropped = [] { return logging::Service().DroppedRecords(); },
        // Read per scrape; without a web configuration file there is nothing to report.
        .web_config = [this] { return WebConfigStats(); },
        .ebpf_missed = []() -> std::optional<EbpfMissedEvents> {
          const ebpf::BpfSource* source = ebpf::ProcessSource();
          if (source == nullptr) return std::nullopt;
          const ebpf::MissedEvents missed = source->Missed();
          const ebpf::Repairs repaired = source->Repaired();
          return EbpfMissedEvents{.map_full = missed.map_full,
                                  .no_memory = missed.no_memory,
                                  .recursion = missed.recursion,
                                  .busy = missed.busy,
                                  .waiting_listeners_full = missed.waiting_listeners_full,
                                  .repairs = repaired.walks,
                                  .repaired_removed = repaired.removed,
                                  .repaired_added = repaired.added};
        },
    }));
    if (!own) return own;
  }
  http::Router router;

  const std::string metrics_path = CommonConfig.MetricsPath;
  if (auto st = CheckMetricsPath(metrics_path); !st) return st;
  if (auto st = router.Handle(metrics_path, ExpositionRoute(promReg, requests_ != nullptr),
                              http::HandleOptions{.slow = true});
      !st) {
    return st;
  }
  if (auto st = router.Handle("/healthz", [this](const http::Request& r) { return healthzHandler(r); }); !st) {
    return st;
  }

  if (UseRateLimitOption()) {
    std::shared_ptr<util::RateLimiter> limiter;
    if (auto made = util::NewRateLimiter(RateLimitIntervalOption(), RateLimitSizeOption()); made) {
      limiter = std::move(*made);
    } else {
      Logf(Level::kError, "ratelimit middleware init error: {}", made.error());
    }
    Use(Ratelimit(std::move(limiter)));
  }

  // The port given on the command line, and only then, replaces the configured one
  // before the listen text is formed.
  if (command_line_.listen_given && command_line_.listen_given()) {
    const std::int64_t port = command_line_.listen();
    Logf(Level::kInfo, "使用命令行参数覆盖监听端口: {}", port);
    CommonConfig.Port = port;
  }

  // The web configuration file is read and checked before anything listens.
  if (const std::string& web_config = WebConfigFileOption(); !web_config.empty()) {
    auto gatekeeper = web::Gatekeeper::Open(web_config, web::GatekeeperOptions{
                                                            .log = WebConfigLog,
                                                            .check_deadline = http::ServerOptions{}.request_timeout,
                                                        });
    if (!gatekeeper) return std::unexpected(gatekeeper.error());
    gatekeeper_ = std::move(*gatekeeper);
    const web::WebConfig& file = gatekeeper_->InitialConfig();
    if (file.http2) logging::Log(Level::kWarn, "web config: http2 is set, but HTTP/2 is not served: this server speaks HTTP/1.1");
    if (file.rate_limit.interval.count() > 0) {
      if (UseRateLimitOption()) {
        return util::Fail("rate_limit in the web config file and --use_ratelimit cannot both be given");
      }
      auto limiter = util::NewRateLimiter(file.rate_limit.interval, file.rate_limit.burst);
      if (!limiter) return std::unexpected(limiter.error());
      Use(Ratelimit(std::shared_ptr<util::RateLimiter>(std::move(*limiter))));
    }
  }

  const bool tls = gatekeeper_ && gatekeeper_->UsesTls();
  if (SystemdSocketOption()) {
    // The service manager's sockets take the place of the listen address.
    auto passed = http::TakePassedSockets();
    if (!passed) return std::unexpected(passed.error());
    passed_ = std::move(*passed);
    std::string shown;
    for (const http::PassedSocket& socket : passed_) {
      const std::string address = http::EndpointText(socket.endpoint);
      shown += fmt::format(" [{}://{}]", tls ? "https" : "http", address);
      listen_ += (listen_.empty() ? "" : ", ") + address;
    }
    WriteStdout(fmt::format("Listening and serving {} on{}\n", Name, shown));
  } else {
    listen_ = http::JoinHostPort(CommonConfig.Address, std::to_string(CommonConfig.Port));
    WriteStdout(fmt::format("Listening and serving {} on [{}://{}]\n", Name, tls ? "https" : "http", listen_));
  }

  const config::TCPConfig& tcp = CommonConfig.TCP;
  std::vector<LandingPageParameter> parameters = {
      {"TCPv6", tcp.TCPv6 ? "true" : "false"},
      {"Simple", tcp.Simple ? "true" : "false"},
      {"Port", fmt::format("{}", tcp.Port)},
      {"Duration", fmt::format("{}", tcp.Duration)},
  };
  std::vector<LandingPageLinks> links = {{metrics_path, "Metrics"}, {"/healthz", "Health Check"}};
  auto page = NewLandingPage("", Name, std::move(links), Version, std::move(parameters));
  if (!page) {
    Logf(Level::kError, "Failed to create landing page: {}", page.error());
    return std::unexpected(page.error());
  }
  if (auto st = router.Handle("/", [h = std::move(*page)](const http::Request& r) { return h.ServeHTTP(r); }); !st) {
    return st;
  }
  if (auto st = router.Handle("/favicon.ico", [f = NewFavicon()](const http::Request& r) { return f.ServeHTTP(r); });
      !st) {
    return st;
  }

  http::ServerOptions options;
  // Scrapes that come while the socket table is being read wait for the next read and
  // share it: the workers beyond the one reading are mostly waiting, not working.
  options.worker_threads = 6;
  options.max_connections = static_cast<std::size_t>(MaxConnectionsOption());
  options.idle_timeout = std::chrono::ceil<std::chrono::milliseconds>(IdleTimeoutOption());
  options.error_log = [](std::string_view line) { logging::Log(Level::kError, line); };
  // Every request passes the middleware before the router, redirects included, on the
  // I/O thread: a refusal never waits for the worker pool. `handlers` is read per request.
  options.before_route = [this](const http::Request& request) { return Admit(handlers, request); };
  if (gatekeeper_) {
    // The middleware (rate limits) first, then the credentials.
    options.before_route = [gatekeeper = gatekeeper_, hook = gatekeeper_->Wrap(std::move(options.before_route))](
                               const http::Request& request) { return hook(request); };
    options.tls = gatekeeper_->UsesTls();
    options.on_connection = [gatekeeper = gatekeeper_] { return gatekeeper->OnConnection(); };
    options.reply_headers = [gatekeeper = gatekeeper_] { return gatekeeper->ReplyHeaders(); };
  }
  if (requests_) options.on_reply = CountReplies(router, metrics_path, requests_);
  server = std::make_unique<http::Server>(std::move(router), std::move(options));
  for (const http::PassedSocket& socket : passed_) {
    if (auto adopted = server->Adopt(socket.fd); !adopted) return std::unexpected(adopted.error());
  }
  Logf(Level::kInfo, "Server is running on {}", listen_);
  return {};
}

void Server::setupCmdArg() { logging::Log(Level::kDebug, "TCP 连接监控参数已设置"); }

http::Response Server::healthzHandler(const http::Request&) const { return HealthzReply(Name); }

util::Status Server::Run() {
  // Serving starts only once a stop signal is sure to reach the watcher.
  auto registered = std::make_shared<std::promise<void>>();
  std::future<void> watching = registered->get_future();
  std::thread([this, registered] { HandleSignals([this] { Exit(); }, [registered] { registered->set_value(); }); })
      .detach();
  watching.wait();
  Logf(Level::kInfo, "{} sucessfully setup. SetUp running.", Name);
  Logf(Level::kInfo, "Runing  {}", Name);
  auto st = passed_.empty() ? server->ListenAndServe(listen_) : server->Serve();
  if (!st) {
    Logf(Level::kError, "ListenAndServe Error: {}\n", st.error());
    return st;
  }
  return {};
}

void Server::Stop() {
  logging::Log(Level::kInfo, "Stopping Server");
  logging::LogOutput("Shutting down server...");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  const http::ShutdownResult result =
      server ? server->Shutdown(deadline) : http::ShutdownResult::kCompleted;
  if (gatekeeper_) gatekeeper_->Stop();
  if (result == http::ShutdownResult::kCompleted) {
    logging::Log(Level::kInfo, "Server gracefully stopped");
  } else {
    logging::Log(Level::kWarn, "Server shutdown timed out");
  }
}

std::optional<web::WatcherStats> Server::WebConfigStats() const {
  if (!gatekeeper_) return std::nullopt;
  return gatekeeper_->Stats();
}

void Server::Use(HandlerFunc middleware) { handlers.push_back(std::move(middleware)); }

void Server::Exit() {
  std::call_once(callback, [this] { ExitSignal->Close(); });
}

}  // namespace conntally::server
