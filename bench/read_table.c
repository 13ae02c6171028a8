/* read_table: times reading a file to its end in this process: open, read calls until the
 * end, close. The floor for any program that reads a socket table: the buffer is
 * allocated and touched before the clock starts, so only the kernel's work of producing
 * the rows and copying them out is timed.
 *
 *   read_table [<path> [<repetitions> [<window KiB> [short]]]]   default /proc/net/tcp, 1, 0
 *
 * Window 0 keeps the whole file: every read call appends to one large buffer. A window
 * of W KiB reads every call into the same W KiB (the file's bytes are looked at once and
 * dropped, as a program does that decodes while it reads). The kernel returns at most
 * one page of a socket table per call either way, so both make the same read calls; the
 * whole-file buffer also writes 150 bytes per row into fresh cache lines.
 *
 * With "short", the read ends at the first call that asked for more than a page and got
 * at most 3584 bytes, as the daemon ends a table of the process file system: the call
 * that would return nothing costs the kernel another walk of its connection hash table.
 *
 * Prints one line per repetition: "<wall ns> <cpu ns> <bytes> <lines> <read calls>", the
 * CPU time being this thread's (user and system) over the same span; a window counts no
 * lines (-1). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kWholeBuffer = 64 << 20 };  /* room for 440000 rows of 150 bytes */

static long long Now(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long CountLines(const char* bytes, size_t size) {
  long lines = 0;
  for (const char* p = bytes; (p = memchr(p, '\n', (size_t)(bytes + size - p))) != NULL; ++p) ++lines;
  return lines;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "/proc/net/tcp";
  const long repetitions = argc > 2 ? strtol(argv[2], NULL, 10) : 1;
  const long window = argc > 3 ? strtol(argv[3], NULL, 10) * 1024 : 0;
  const int stop_short = argc > 4 && strcmp(argv[4], "short") == 0;
  if (repetitions < 1 || window < 0 || window > kWholeBuffer || (argc > 4 && !stop_short)) {
    fprintf(stderr, "usage: read_table [<path> [<repetitions> [<window KiB> [short]]]]\n");
    return 2;
  }
  const size_t size = window > 0 ? (size_t)window : kWholeBuffer;
  char* buffer = malloc(size);
  if (buffer == NULL) return 1;
  memset(buffer, 0, size);

  for (long r = 0; r < repetitions; ++r) {
    const long long start = Now(CLOCK_MONOTONIC);
    const long long cpu_start = Now(CLOCK_THREAD_CPUTIME_ID);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fprintf(stderr, "read_table: open %s: %s\n", path, strerror(errno));
      return 1;
    }
    size_t used = 0, total = 0;
    long calls = 0, lines = 0;
    for (;;) {
      const ssize_t n = read(fd, buffer + used, size - used);
      ++calls;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fprintf(stderr, "read_table: read %s: %s\n", path, strerror(errno));
        return 1;
      }
      if (n == 0) break;
      total += (size_t)n;
      if (stop_short && size - used > 4096 && n <= 3584) break;
      if (window == 0) {
        used += (size_t)n;
        if (used == size) {
          fprintf(stderr, "read_table: %s is larger than %zu bytes\n", path, size);
          return 1;
        }
      }
    }
    close(fd);
    const long long cpu = Now(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
    const long long elapsed = Now(CLOCK_MONOTONIC) - start;
    if (window == 0) lines = CountLines(buffer, used);  /* a window keeps no count: -1 */
    else lines = -1;
    printf("%lld %lld %zu %ld %ld\n", elapsed, cpu, total, lines, calls);
  }
  free(buffer);
  return 0;
}
