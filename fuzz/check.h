// FUZZ_CHECK: the invariant checks of the fuzz targets. A broken invariant names itself
// and its place on standard error and aborts, which the fuzzing engine (and the seed
// replay under CTest) reports as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)
