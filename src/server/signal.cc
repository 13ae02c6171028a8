#include "server/signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "logging/log.h"

namespace conntally::server {
namespace {

// The write end of the watcher's one-slot queue. Written by the signal handler only.
int queue_fd = -1;

void OnSignal(int signo) {
  const int saved = errno;
  const unsigned char n = static_cast<unsigned char>(signo);
  // A full pipe means a signal is already waiting: this one is dropped, as intended.
  [[maybe_unused]] const ssize_t r = ::write(queue_fd, &n, 1);
  errno = saved;
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace

void HandleSignals(const std::function<void()>& exit, const std::function<void()>& registered) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (registered) registered();
    return;
  }
  // One slot: the pipe never needs to hold more than the first signal.
  queue_fd = fds[1];
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  if (registered) registered();

  unsigned char signo = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &signo, 1);
  } while (n < 0 && errno == EINTR);

  // From here on the default action applies again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);

  if (n == 1) {
    logging::Logf(logging::Level::kInfo, "service received signal: {}", SignalName(signo));
    exit();
  }
  queue_fd = -1;
  ::close(fds[1]);
  ::close(fds[0]);
}

}  // namespace conntally::server
