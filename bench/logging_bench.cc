// Cost of a log record: one the level filters out, and one written through the rotating
// log file (one write(2) per record, as in production).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "logging/file_rotator.h"
#include "logging/log.h"

namespace {

using namespace conntally::logging;

void BM_DisabledDebugRecord(benchmark::State& state) {
  Service().SetLevel(Level::kInfo);
  int port = 443;
  for (auto _ : state) {
    Logf(Level::kDebug, "新连接首次出现: {}:{}", "10.0.0.5", port);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledDebugRecord);

void BM_InfoRecordThroughRotator(benchmark::State& state) {
  char tmpl[] = "/tmp/conntally-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir(tmpl);
  // Large enough that the run measures the write path, with a rotation now and then.
  Init(NewFileRotator((dir / "bench.log").string(), 64 << 20, std::chrono::hours(1)), "info");
  int n = 0;
  for (auto _ : state) {
    Logf(Level::kInfo, "当前跟踪的连接数: {}", ++n);
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InfoRecordThroughRotator);

}  // namespace

namespace {

// The floor for any file logger: the same-sized line written with one write(2) per record.
void BM_RawWriteBaseline(benchmark::State& state) {
  char tmpl[] = "/tmp/conntally-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir(tmpl);
  const int fd = ::open((dir / "raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const std::string line =
      "[INFO] 2026-12-14T06:40:01.123456789Z  [/work/main/bench/logging_bench.cc:38]:  当前跟踪的连接数: 12345\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawWriteBaseline);

}  // namespace
