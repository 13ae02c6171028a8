/*
 * Runs the service from start to finish: sets up a server built on a new metrics registry and an
 * exit event, serves it on a second thread while this thread waits on that event, then stops the
 * server, joins the thread and returns any error the thread stored.
 */
#include "app/run.h"

#include <thread>

#include "logging/log.h"

namespace conntally::app {

util::Status Run(std::string name, std::string version, const server::CommandLine& command_line,
                 std::string revision) {
  logging::InitDefaultLog();
  if (version.empty()) version = "1.0.0";
  auto promReg = std::make_shared<prom::Registry>();
  server::ExitEvent exit_signal;
  auto s = server::NewServer(std::move(name), std::move(version), std::move(promReg), &exit_signal);
  s->Revision = std::move(revision);
  s->PrintVersion();
  if (auto st = s->SetUp(command_line); !st) {
    logging::Logf(logging::Level::kError, "SetUp error: {}", st.error());
    return st;
  }

  std::thread serving([&s] {
    if (auto st = s->Run(); !st) {
      logging::Logf(logging::Level::kError, "Run error: {}", st.error());
      s->Error = st.error();
    }
    s->Exit();
  });
  exit_signal.Wait();
  s->Stop();
  serving.join();
  logging::Log(logging::Level::kInfo, "Exit exporter server completed");
  // A failed Run's error, stored by the serving thread before it calls Exit, becomes the result;
  // SetUp failures returned earlier, before any thread started.
  if (s->Error) return std::unexpected(*s->Error);
  return {};
}

}  // namespace conntally::app
