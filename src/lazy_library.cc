#include "lazy_library.h"

#include <dlfcn.h>

#include <list>
#include <string>
#include <utility>

namespace {

struct Opened {
  Sonames sonames = nullptr;
  const char* soname = nullptr;  // the flavour that loaded
  void* handle = nullptr;
  Error error;  // why none could be opened; tried once only
};

// Tries each flavour in turn. When none loads, the error names them all and
// gives the loader's reason for each, on one line.
Opened openFirst(Sonames sonames) {
  Opened library{sonames, nullptr, nullptr, Error()};
  std::string names, reasons;
  for (Sonames name = sonames; *name != nullptr; ++name) {
    library.handle = ::dlopen(*name, RTLD_NOW | RTLD_LOCAL);
    if (library.handle != nullptr) {
      library.soname = *name;
      return library;
    }
    const char* reason = ::dlerror();
    names += (names.empty() ? "" : ", ") + std::string(*name);
    reasons += reasons.empty() ? "" : "; ";
    reasons += reason != nullptr ? reason : "cannot open";
  }
  library.error = Error::text("dlopen " + names + ": " + reasons);
  return library;
}

// One thread of control: no lock. A list, so that references stay valid as
// it grows. The handles are never closed.
Opened& open(Sonames sonames) {
  static std::list<Opened> libraries;
  for (Opened& library : libraries) {
    if (library.sonames == sonames) return library;
  }
  libraries.push_back(openFirst(sonames));
  return libraries.back();
}

}  // namespace

Error loadLibrary(Sonames sonames) { return open(sonames).error; }

const char* loadedSoname(Sonames sonames) { return open(sonames).soname; }

void* librarySymbol(Sonames sonames, const char* name) {
  Opened& library = open(sonames);
  return library.handle != nullptr ? ::dlsym(library.handle, name) : nullptr;
}
