// conn_tally: counts ESTABLISHED TCP connections per local port and serves the counts
// to Prometheus.
//
// Process start, in order: the options are declared, the metric registry is created
// and its collector registered, the connection monitor and its start watcher are started,
// then Run takes the service through its life.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "app/options.h"
#include "app/run.h"
#include "build_info.h"
#include "flags/command_line.h"
#include "flags/flag_set.h"
#include "http/open_files.h"
#include "metrics/connection_metric.h"
#include "metrics/monitor.h"
#include "metrics/registry.h"

#ifndef CONNTALLY_VERSION
#define CONNTALLY_VERSION "1.0.0"
#endif

namespace {

// Ends the process without running static destructors: background tasks may still be
// using process-wide objects.
[[noreturn]] void Finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak check that an AddressSanitizer build runs at exit, so run it
  // here; it needs the process's own /proc, which a crafted /proc may lack.
  if (::access("/proc/self/task", R_OK) == 0) __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

// The compiler and platform this file was built with, as "g++ 12.2.0" and "linux/amd64".
std::string Compiler() {
#if defined(__clang__)
  return fmt::format("clang++ {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string Platform() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#elif defined(__i386__)
  return "linux/386";
#elif defined(__arm__)
  return "linux/arm";
#else
  return "linux/unknown";
#endif
}

std::string VersionText() {
  return fmt::format(
      "conn_tally, version {} (revision: {})\n"
      "  build date:       {}\n"
      "  compiler:         {}\n"
      "  platform:         {}\n",
      CONNTALLY_VERSION, CONNTALLY_REVISION, CONNTALLY_BUILD_DATE, Compiler(), Platform());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace conntally;

  // One allocator arena for every thread. Scrapes allocate and free a few megabytes each
  // on whichever worker serves them; with an arena per thread each worker would keep its
  // own high-water mark. The threads are few and allocate little at a time, so they do
  // not wait on each other for it.
  mallopt(M_ARENA_MAX, 1);
  // Blocks of 128 KiB and more (a table's rows, a large reply) are mapped for themselves
  // and unmapped when freed. Left to itself, malloc raises this threshold to the largest
  // block freed so far, and from then on such blocks come from the heap, whose free space
  // between blocks still in use stays resident: 1.5 MB more at 10,000 connections after a
  // thousand scrapes. The buffers scrapes reuse are kept in pools and are not freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // The heap grows by what is asked and no more, and gives back free space at its top
  // beyond 256 KiB: what a scrape allocates and frees below the mapping threshold then
  // comes back from memory still resident, instead of a hundred page faults each scrape
  // (32 KiB kept the heap smaller by about as much, at a few per cent of a scrape's CPU).
  mallopt(M_TOP_PAD, 0);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);

  // Every connection is a descriptor: take what the hard limit allows.
  (void)http::RaiseOpenFileLimit();

  flags::FlagSet options;
  app::DeclareOptions(options);
  options.VersionFlag(VersionText());
  // --version starts nothing: no monitor, no log line.
  flags::ExitOnVersion(options, argc, argv);

  metrics::defaultRegistry = metrics::NewRegistry();
  metrics::RegisterMetric(metrics::NewTCPConnectionDetailed());

  metrics::StartMonitor();

  const server::CommandLine command_line{
      .options = &options,
      .argc = argc,
      .argv = argv,
      .listen_given = [] { return app::ListenGiven(); },
      .listen = [] { return app::ListenOption(); },
  };
  auto st = app::Run("conn_tally", CONNTALLY_VERSION, command_line, CONNTALLY_REVISION);
  if (!st) {
    const std::string line = st.error().Text() + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    Finish(1);
  }
  Finish(0);
}
