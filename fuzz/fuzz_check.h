// The fuzzers' check of an invariant: an abort makes libFuzzer keep the
// input that broke the rule.
#ifndef KALVO_FUZZ_CHECK_H_
#define KALVO_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define CHECK(condition)                                                           \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

#endif  // KALVO_FUZZ_CHECK_H_
