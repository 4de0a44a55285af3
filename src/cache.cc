#include "cache.h"

InstallerLock::~InstallerLock() {}

Result<CacheSetup> setUpCache(std::string_view, std::string_view, std::string_view) {
  return {CacheSetup{}, Error::text("cache d’installation non disponible dans cette version")};
}

Result<FileDigest> digestFile(const std::string&) {
  return {FileDigest{}, Error::text("cache remplacé")};
}
