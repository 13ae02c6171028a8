/* hold_connections: opens N loopback TCP connections, both ends held by this program,
 * and keeps them open until standard input reaches its end (or the program is killed).
 *
 *   hold_connections <connections> <first server port> <server ports> [4|6|mapped]
 *
 * The server ends listen on 127.0.0.1:<first port> ... <first port + server ports - 1>;
 * connection i goes to server port i modulo the number of ports, so N connections give
 * 2N ESTABLISHED rows in the IPv4 socket table: N on the server ports and N on ephemeral
 * client ports. With "6" the listeners and clients use ::1 instead (2N rows in the IPv6
 * table); with "mapped" the listeners are dual-stack ([::]) and the clients IPv4, so the
 * N server ends are IPv4-mapped rows of the IPv6 table and the N client ends IPv4 rows.
 *
 * One process may hold only as many descriptors as its open-file limit allows (raised to
 * the hard limit here, which needs no privilege). The connections are therefore made in
 * batches by child processes, one after the other, each holding as many connections as
 * its limit allows, while this process holds the listeners. Prints "ready <connections>"
 * on standard output once every connection is accepted; errors go to standard error with
 * exit status 1. Every socket is reset when closed (SO_LINGER 0), so the namespace keeps
 * no TIME_WAIT rows that would distort later reads. The children die with this process.
 * Meant to run in a network namespace of its own (see scrape_vs_read.py).
 *
 * Server-shaped (IPv4 only): with HOLD_SERVER_ADDR=<IPv4 address> the listeners bind to
 * that address and the clients connect to it, and with HOLD_CLIENT_NETNS=<path> (a network
 * namespace file, e.g. /run/netns/<name>) the children make their client sockets in that
 * namespace, so this namespace's tables hold only the server ends. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kMaxBatches = 1024 };

static void Die(const char* what, long index) {
  fprintf(stderr, "hold_connections: %s (at %ld): %s\n", what, index, strerror(errno));
  exit(1);
}

static void WaitForEndOfInput(void) {
  char buffer[64];
  ssize_t n;
  while ((n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
  }
}

/* Connections [first, first + count): connect, accept, reset on close. */
enum Kind { kIPv4, kIPv6, kMapped };

/* HOLD_SERVER_ADDR, or loopback. */
static struct in_addr server_addr;

/* The server address of the clients' family (loopback by default), at port. */
static socklen_t ClientAddress(enum Kind kind, long port, struct sockaddr_storage* out) {
  memset(out, 0, sizeof *out);
  if (kind == kIPv6) {
    struct sockaddr_in6* a = (struct sockaddr_in6*)out;
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons((unsigned short)port);
    return sizeof *a;
  }
  struct sockaddr_in* a = (struct sockaddr_in*)out;
  a->sin_family = AF_INET;
  a->sin_addr = server_addr;
  a->sin_port = htons((unsigned short)port);
  return sizeof *a;
}

static void HoldBatch(enum Kind kind, const int* listeners, long first_port, long ports, long first, long count,
                      int ready_fd) {
  struct sockaddr_storage address;
  const struct linger reset = {.l_onoff = 1, .l_linger = 0};
  const char* client_netns = getenv("HOLD_CLIENT_NETNS");
  if (client_netns != NULL && *client_netns != '\0') {
    /* The listeners were made before: their accepted ends stay in their namespace. */
    const int ns = open(client_netns, O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) Die("joining HOLD_CLIENT_NETNS", first);
    close(ns);
  }
  for (long i = first; i < first + count; ++i) {
    const long p = i % ports;
    const socklen_t size = ClientAddress(kind, first_port + p, &address);
    const int client = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) Die("socket", i);
    if (connect(client, (struct sockaddr*)&address, size) != 0) Die("connect", i);
    const int server = accept4(listeners[p], NULL, NULL, SOCK_CLOEXEC);
    if (server < 0) Die("accept", i);
    if (setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0 ||
        setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0) {
      Die("SO_LINGER", i);
    }
  }
  if (write(ready_fd, "r", 1) != 1) Die("write", first);
  close(ready_fd);
  WaitForEndOfInput();
  _exit(0);  /* the kernel closes (resets) every socket */
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: hold_connections <connections> <first server port> <server ports> [4|6|mapped]\n");
    return 2;
  }
  enum Kind kind = kIPv4;
  if (argc == 5) {
    if (strcmp(argv[4], "6") == 0) {
      kind = kIPv6;
    } else if (strcmp(argv[4], "mapped") == 0) {
      kind = kMapped;
    } else if (strcmp(argv[4], "4") != 0) {
      fprintf(stderr, "hold_connections: bad arguments\n");
      return 2;
    }
  }
  server_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* server = getenv("HOLD_SERVER_ADDR");
  if (server != NULL && *server != '\0' && (kind != kIPv4 || inet_pton(AF_INET, server, &server_addr) != 1)) {
    fprintf(stderr, "hold_connections: HOLD_SERVER_ADDR must be an IPv4 address, with kind 4\n");
    return 2;
  }
  const long count = strtol(argv[1], NULL, 10);
  const long first_port = strtol(argv[2], NULL, 10);
  const long ports = strtol(argv[3], NULL, 10);
  if (count < 0 || ports < 1 || first_port < 1 || first_port + ports > 65536) {
    fprintf(stderr, "hold_connections: bad arguments\n");
    return 2;
  }

  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) Die("getrlimit", 0);
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) Die("setrlimit", 0);
  const long reserved = ports + 64;
  if ((long)limit.rlim_cur < reserved + 2) {
    fprintf(stderr, "hold_connections: open-file limit %ld too low\n", (long)limit.rlim_cur);
    return 1;
  }
  const long per_batch = ((long)limit.rlim_cur - reserved) / 2;
  if (count / per_batch >= kMaxBatches) {
    fprintf(stderr, "hold_connections: too many connections for the open-file limit\n");
    return 1;
  }

  int* listeners = malloc(sizeof(int) * (size_t)ports);
  if (listeners == NULL) Die("malloc", 0);
  for (long p = 0; p < ports; ++p) {
    const int on = 1;
    struct sockaddr_storage address;
    socklen_t size = ClientAddress(kind, first_port + p, &address);
    if (kind == kMapped) {
      /* [::], taking IPv4 clients too. */
      struct sockaddr_in6* a = (struct sockaddr_in6*)&address;
      memset(&address, 0, sizeof address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      a->sin6_port = htons((unsigned short)(first_port + p));
      size = sizeof *a;
    }
    listeners[p] = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int v6only = kind == kIPv6;
    if (listeners[p] < 0 || setsockopt(listeners[p], SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (address.ss_family == AF_INET6 &&
         setsockopt(listeners[p], IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) ||
        bind(listeners[p], (struct sockaddr*)&address, size) != 0 || listen(listeners[p], 128) != 0) {
      Die("listen", first_port + p);
    }
  }

  pid_t children[kMaxBatches];
  int batches = 0;
  for (long first = 0; first < count; first += per_batch) {
    const long n = count - first < per_batch ? count - first : per_batch;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) Die("pipe", first);
    /* Compared with the child's parent rather than 1: this program may itself be PID 1
     * (alone in a container). */
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) Die("fork", first);
    if (pid == 0) {
      close(ready[0]);
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
      HoldBatch(kind, listeners, first_port, ports, first, n, ready[1]);
    }
    children[batches++] = pid;
    close(ready[1]);
    char byte;
    ssize_t got;
    while ((got = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    if (got != 1) {
      fprintf(stderr, "hold_connections: batch from connection %ld failed\n", first);
      for (int b = 0; b < batches; ++b) kill(children[b], SIGKILL);
      return 1;
    }
  }
  printf("ready %ld\n", count);
  fflush(stdout);

  WaitForEndOfInput();
  for (int b = 0; b < batches; ++b) {
    kill(children[b], SIGTERM);
    waitpid(children[b], NULL, 0);
  }
  for (long p = 0; p < ports; ++p) close(listeners[p]);
  free(listeners);
  return 0;
}
