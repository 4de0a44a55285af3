// Shared libraries opened when first needed rather than when the program
// starts. libcurl brings some thirty libraries with it and libcrypto is large:
// relocating them at every start cost each run, "--verify-only" and the root
// side's run included, far more than the work those runs do.
#ifndef KALVO_LAZY_LIBRARY_H_
#define KALVO_LAZY_LIBRARY_H_

#include "error.h"

// The sonames of the ABIs the program is built against.
constexpr char kLibcurl[] = "libcurl.so.4";
constexpr char kLibcrypto[] = "libcrypto.so.3";

// Opens `soname` (RTLD_NOW | RTLD_LOCAL) on the first call; it stays open.
// Returns "dlopen <soname>: <reason>" when it cannot be opened.
Error loadLibrary(const char* soname);

// The address of `name` in the library `soname`, opened if need be. Returns
// nullptr when either the library or the symbol is missing.
void* librarySymbol(const char* soname, const char* name);

// The function `name` of `soname` as a `Function*`, looked up once and kept
// in `cache`; nullptr when it is missing.
template <typename Function>
Function* lazyFunction(Function*& cache, const char* soname, const char* name) {
  if (cache == nullptr) cache = reinterpret_cast<Function*>(librarySymbol(soname, name));
  return cache;
}

#endif  // KALVO_LAZY_LIBRARY_H_
