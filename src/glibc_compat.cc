// Linked only into the portable release build, which links against an older
// C library (Debian 11's glibc 2.31) than the one GCC 12's static C++ runtime
// was built with. libstdc++.a refers to two symbols of newer glibc versions;
// both are defined here with hidden visibility, so that only that runtime
// sees them and no shared library is redirected to them.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" {

// glibc 2.32: lets the runtime skip atomic operations while the process has
// one thread. 0, "threads may exist", makes it always take the atomic path,
// which is right on every host.
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

// glibc 2.36: read only by std::random_device, which the program never uses;
// its object file comes in with the runtime's string code. The kernel's
// generator, as glibc's own, which likewise cannot return a failure.
__attribute__((visibility("hidden"))) uint32_t arc4random() {
  uint32_t value;
  for (;;) {
    ssize_t n = getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    if (n < 0 && errno != EINTR) std::abort();
  }
}

}  // extern "C"
