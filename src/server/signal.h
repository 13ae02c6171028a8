// HandleSignals: waits for the first SIGINT or SIGTERM and reports it once.
//
// The signals are caught only while a watcher waits: before HandleSignals registers,
// and again after it has received its one signal, they take the system's default action
// (the process ends at once). Run it on a thread of its own; it returns after the signal.
#pragma once

#include <functional>

namespace conntally::server {

// Registers for SIGINT and SIGTERM, waits for the first one, logs
// "service received signal: interrupt" (or "terminated") at info, calls `exit` once,
// then restores the default action for both signals. `registered`, when given, is called
// once the signals are caught, before the wait, so a caller can hold back serving until
// a stop signal is sure to be handled gracefully.
void HandleSignals(const std::function<void()>& exit, const std::function<void()>& registered = {});

}  // namespace conntally::server
