#include "cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "digest.h"
#include "paths.h"

namespace {

// Creates every missing directory of the clean `path`, top down, with mode
// 0700. Returns "mkdir <element>: ..." for the element that failed; a
// non-directory on the way gives "not a directory" with its own path.
Error makeDirectories(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    return S_ISDIR(status.st_mode) ? Error() : Error::system("mkdir", path, ENOTDIR);
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error error = makeDirectories(path.substr(0, slash))) return error;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int mkdirErrno = errno;
    // A concurrent run may have made the same directory in the meantime.
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return Error();
    return Error::system("mkdir", path, mkdirErrno);
  }
  return Error();
}

// True when every element of the clean `path` exists and none is a symbolic
// link. A link anywhere, the home included, would let whoever controls its
// target decide where the package is written and read. Checked element by
// element with lstat, so a relative path needs no resolution against the
// working directory and stays relative.
bool freeOfSymbolicLinks(const std::string& path) {
  size_t end = path.find('/', 1);
  for (;;) {
    std::string prefix = path.substr(0, end);
    struct stat status;
    if (::lstat(prefix.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return false;
    if (end == std::string::npos) return true;
    end = path.find('/', end + 1);
  }
}

// The cache directory must be the real user's and closed to everybody else;
// a wrong one is reported, never repaired.
Error checkPrivate(const std::string& directory) {
  struct stat status;
  if (::stat(directory.c_str(), &status) != 0) return Error::system("stat", directory, errno);
  if (status.st_uid != ::getuid() || (status.st_mode & 077) != 0) {
    return Error::text("cache d’installation non privé");
  }
  return Error();
}

// Opens (creating when missing) and locks the lock file of `directory`.
// Returns the open or stat error, "verrou d’installation remplacé" or "une
// installation KALVO est déjà en cours"; the file is closed on every failure.
Result<InstallerLock> takeLock(const std::string& directory) {
  const std::string path = joinPath({directory, "installer.lock"});
  // O_NOFOLLOW: a link put at the name would make the open create or lock a
  // file of the link's choosing. No O_TRUNC/O_EXCL: the file is reused as is.
  Result<FileDescriptor> file = openFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (file.error) return {InstallerLock(), file.error};
  Result<struct stat> status = statDescriptor(file.value.get(), path);
  if (status.error) return {InstallerLock(), status.error};
  // A second link would share the lock's inode with a name outside our
  // control; a FIFO or another owner's file is not the lock we made.
  if (!S_ISREG(status.value.st_mode) || status.value.st_nlink != 1 ||
      status.value.st_uid != ::getuid()) {
    return {InstallerLock(), Error::text("verrou d’installation remplacé")};
  }
  if (::flock(file.value.get(), LOCK_EX | LOCK_NB) != 0) {
    return {InstallerLock(), Error::text("une installation KALVO est déjà en cours")};
  }
  return {InstallerLock(std::move(file.value)), Error()};
}

}  // namespace

InstallerLock& InstallerLock::operator=(InstallerLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
  }
  return *this;
}

void InstallerLock::release() {
  if (!file_.valid()) return;
  ::flock(file_.get(), LOCK_UN);
  file_.reset();
}

Result<std::string> cacheBase(const char* xdgCacheHome, const char* home) {
  if (xdgCacheHome != nullptr && *xdgCacheHome != '\0') {
    if (*xdgCacheHome != '/') return {"", Error::text("path in $XDG_CACHE_HOME is relative")};
    return {xdgCacheHome, Error()};
  }
  if (home != nullptr && *home != '\0') return {std::string(home) + "/.cache", Error()};
  return {"", Error::text("neither $XDG_CACHE_HOME nor $HOME are defined")};
}

Result<CacheSetup> setUpCache(std::string_view version, std::string_view sha256,
                              std::string_view kind) {
  Result<std::string> base = cacheBase(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"));
  if (base.error) return {CacheSetup{}, base.error};
  const std::string directory =
      joinPath({base.value, "Torvanel", "KALVO", "installer-" + std::string(version)});
  if (Error error = makeDirectories(directory)) return {CacheSetup{}, error};
  if (!freeOfSymbolicLinks(directory)) {
    return {CacheSetup{}, Error::text("cache d’installation remplacé")};
  }
  if (Error error = checkPrivate(directory)) return {CacheSetup{}, error};
  Result<InstallerLock> lock = takeLock(directory);
  if (lock.error) return {CacheSetup{}, lock.error};
  std::string finalPath = joinPath({directory, std::string(sha256) + "." + std::string(kind)});
  return {CacheSetup{std::move(lock.value), std::move(finalPath)}, Error()};
}

Result<FileDigest> digestFile(const std::string& path) {
  // O_NOFOLLOW: a link at the final path would have us vouch for a file
  // elsewhere. O_NONBLOCK: a FIFO or device put there must not hang the open;
  // the type check below refuses it, and on a regular file the flag is inert.
  Result<FileDescriptor> file = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (file.error) return {FileDigest{}, file.error};
  Result<struct stat> status = statDescriptor(file.value.get(), path);
  if (status.error) return {FileDigest{}, status.error};
  // Another owner or a second name elsewhere means someone else may hold or
  // change this file: it is not a copy this user's runs made.
  if (!S_ISREG(status.value.st_mode) || status.value.st_nlink != 1 ||
      status.value.st_uid != ::getuid()) {
    return {FileDigest{}, Error::text("cache remplacé")};
  }
  Result<FileMeasure> measure = measureDescriptor(file.value.get(), path);
  return {FileDigest{std::move(measure.value.sha256), measure.value.bytes}, measure.error};
}
