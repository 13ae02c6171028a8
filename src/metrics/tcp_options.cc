#include "metrics/tcp_options.h"

#include <atomic>

namespace conntally::metrics {
namespace {

std::atomic<bool> tcpv6{false};
bool simple = false;
std::int64_t port = 0;
std::int64_t duration = 0;

}  // namespace

void DeclareTcpOptions(flags::FlagSet& set) {
  set.Declare("tcp.tcpv6", "是否监控 TCPV6 套接字").Default("true").Boolean(&tcpv6);
  set.Declare("tcp.simple", "是否只创建一个简单的指标").Default("false").Boolean(&simple);
  set.Declare("tcp.port", "要监控的端口，-1 表示监控所有端口").Default("-1").Integer(&port);
  set.Declare("tcp.duration", "连接被视为长期连接的最小持续时间（秒）").Default("6").Integer(&duration);
}

bool TcpV6Option() { return tcpv6.load(std::memory_order_acquire); }
bool TcpSimpleOption() { return simple; }
std::int64_t TcpPortOption() { return port; }
std::int64_t TcpDurationOption() { return duration; }

}  // namespace conntally::metrics
