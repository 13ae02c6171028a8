// Server: the one service record of the process, carrying it from set-up through
// serving to the stop.
//
// Run in main owns the one Server. Set-up writes its fields before serving starts; after
// that the handlers only read them. The serving task writes `Error` before it calls
// Exit, and the main task reads it only after the exit event has been closed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "flags/flag_set.h"
#include "http/message.h"
#include "http/server.h"
#include "http/socket_activation.h"
#include "prom/registry.h"
#include "server/exporter_metrics.h"
#include "server/request.h"
#include "server/request_counts.h"
#include "server/settings.h"
#include "util/error.h"
#include "web/gatekeeper.h"

namespace conntally::server {

// A one-shot event: closed once, waited on by any number of tasks.
class ExitEvent {
 public:
  void Close();
  void Wait();
  bool IsClosed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// What set-up reads from the command line: the arguments that `parse` stores into the
// option set, and the `listen` option (declared by the program, read after the parse).
struct CommandLine {
  flags::FlagSet* options = nullptr;
  int argc = 0;
  const char* const* argv = nullptr;
  std::function<bool()> listen_given;
  std::function<std::int64_t()> listen;
};

class Server {
 public:
  Server() = default;
  // Ends the HTTP server first: its worker pool runs handlers that read the members
  // below (the web configuration's statistics, the reply counts), so none of them goes
  // before the pool is joined.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Name;
  std::string Version;
  std::string Revision = "unknown";  // the commit the binary was built from
  config::Config CommonConfig;
  std::shared_ptr<prom::Registry> promReg;
  // Request middleware, in the order of Use; every request passes through it before
  // the router sees it (the HTTP server's before-route hook). Filled during set-up only.
  std::vector<HandlerFunc> handlers;
  ExitEvent* ExitSignal = nullptr;
  std::optional<util::Error> Error;
  std::once_flag callback;
  Settings ExporterConfig;  // stays at its zero value
  std::unique_ptr<http::Server> server;

  void PrintVersion();
  util::Status SetUp(const CommandLine& command_line);
  // Serves until Stop; an end by Stop is success.
  util::Status Run();
  void Stop();
  void Exit();
  // Appends a middleware to `handlers`. Set-up only: not safe once serving has begun.
  void Use(HandlerFunc middleware);

  http::Response healthzHandler(const http::Request& request) const;

  // What the web configuration's watcher reports; none without --web.config.file.
  // Safe from any thread once SetUp returned.
  std::optional<web::WatcherStats> WebConfigStats() const;

 private:
  void parse();
  util::Status loadConfig();
  util::Status setupLog();
  util::Status setupHttpServer();
  void setupCmdArg();

  CommandLine command_line_;
  std::string listen_;  // the listen text formed at set-up
  // With `web.systemd-socket`: the sockets the service manager passed, served in place
  // of binding `listen_` (which then lists their addresses).
  std::vector<http::PassedSocket> passed_;
  // Set when a web configuration file is given; its hooks hold it too. Stopped after the
  // HTTP server, so that no credentials check outlives the connections it answers.
  std::shared_ptr<web::Gatekeeper> gatekeeper_;
  // With `web.exporter-metrics`: the replies sent, per route and status.
  std::shared_ptr<RequestCounts> requests_;
};

std::unique_ptr<Server> NewServer(std::string name, std::string version, std::shared_ptr<prom::Registry> promReg,
                                  ExitEvent* exit_signal);

}  // namespace conntally::server
