// ABORT_UNLESS: the check of the programs that run without a test framework
// (the fuzz harnesses, the stress program and their support code). A failed
// check prints where and what, then aborts, which is what libFuzzer reports
// (keeping the input) and what ends a sanitizer run.
#pragma once

#include <cstdio>
#include <cstdlib>

#define ABORT_UNLESS(condition)                                                           \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)
