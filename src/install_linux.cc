#include "install_linux.h"

Error acceptPackageInstall(packageRow) {
  return Error::text("confirmation administrateur requise");
}

Error installCachedPackage(const std::string&, const packageRow&, FileDescriptor&) {
  return Error::text("installation non disponible dans cette version");
}
