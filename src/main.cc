// conn_tally: counts ESTABLISHED TCP connections per local port and serves them to Prometheus.
#include "logging/log.h"

int main() {
  conntally::logging::InitDefaultLog();
  conntally::logging::Printf("conn_tally version: {}\n", "1.0.0");
  return 0;
}
