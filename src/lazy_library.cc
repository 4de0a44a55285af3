#include "lazy_library.h"

#include <dlfcn.h>

#include <list>
#include <string>
#include <utility>

namespace {

struct Opened {
  std::string soname;
  void* handle = nullptr;
  Error error;  // why it could not be opened; tried once only
};

// One thread of control: no lock. A list, so that references stay valid as
// it grows. The handles are never closed.
Opened& open(const char* soname) {
  static std::list<Opened> libraries;
  for (Opened& library : libraries) {
    if (library.soname == soname) return library;
  }
  Opened library{soname, ::dlopen(soname, RTLD_NOW | RTLD_LOCAL), Error()};
  if (library.handle == nullptr) {
    const char* reason = ::dlerror();
    library.error = Error::text(std::string("dlopen ") + soname + ": " +
                                (reason != nullptr ? reason : "cannot open"));
  }
  libraries.push_back(std::move(library));
  return libraries.back();
}

}  // namespace

Error loadLibrary(const char* soname) { return open(soname).error; }

void* librarySymbol(const char* soname, const char* name) {
  Opened& library = open(soname);
  return library.handle != nullptr ? ::dlsym(library.handle, name) : nullptr;
}
