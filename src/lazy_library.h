// Shared libraries opened when first needed rather than when the program
// starts. libcurl brings some thirty libraries with it and libcrypto is large:
// relocating them at every start cost each run, "--verify-only" and the root
// side's run included, far more than the work those runs do.
//
// Opening them by hand also lets one file run on hosts that ship different
// flavours of the same ABI: the first of a library's sonames that the host
// has is used.
#ifndef KALVO_LAZY_LIBRARY_H_
#define KALVO_LAZY_LIBRARY_H_

#include "error.h"

// One library: the sonames of its flavours, in order of preference, ending
// with nullptr. Every flavour must offer the ABI the program calls. A
// library is known by the address of its list, so the lists below are
// inline: one object, the same address, in every unit.
using Sonames = const char* const*;

// libcurl 7 and 8 (ABI 4), linked with OpenSSL, then with GnuTLS as many
// desktop hosts have only that one.
inline constexpr const char* kLibcurl[] = {"libcurl.so.4", "libcurl-gnutls.so.4", nullptr};
// OpenSSL 3, then 1.1: the digest uses only the EVP calls both share.
inline constexpr const char* kLibcrypto[] = {"libcrypto.so.3", "libcrypto.so.1.1", nullptr};

// Opens the first of `sonames` that loads (RTLD_NOW | RTLD_LOCAL) on the
// first call; it stays open. When none loads, returns
// "dlopen <soname>: <reason>" for each, one a line, tried once only.
Error loadLibrary(Sonames sonames);

// The soname that was opened, or nullptr when none could be.
const char* loadedSoname(Sonames sonames);

// The address of `name` in the library, opened if need be. Returns nullptr
// when either the library or the symbol is missing.
void* librarySymbol(Sonames sonames, const char* name);

// The function `name` of the library as a `Function*`, looked up once and
// kept in `cache`; nullptr when it is missing.
template <typename Function>
Function* lazyFunction(Function*& cache, Sonames sonames, const char* name) {
  if (cache == nullptr) cache = reinterpret_cast<Function*>(librarySymbol(sonames, name));
  return cache;
}

#endif  // KALVO_LAZY_LIBRARY_H_
