#include "cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Opens the clean `path` one element at a time, from "/" (or from the
// working directory when it is relative), never following a symbolic link: a
// link anywhere on the path, the home included, would let whoever controls its
// target decide where the package is written and read. The descriptor stays on
// the directory found here whatever is renamed or linked on the path later,
// so the checks made through it hold for the rest of the run. O_PATH: every
// element must be searchable, as for a lookup by path, not readable. Returns
// no descriptor on any failure.
FileDescriptor openWithoutLinks(const std::string& path) {
  const bool rooted = path.front() == '/';
  Result<FileDescriptor> current = openFile(rooted ? "/" : ".", O_PATH | O_DIRECTORY);
  if (current.error) return FileDescriptor();
  for (size_t start = rooted ? 1 : 0; start < path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    const FileAt element{current.value.get(), path.substr(start, end - start), path};
    Result<FileDescriptor> next = openFile(element, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (next.error) return FileDescriptor();
    current.value = std::move(next.value);
    start = end + 1;
  }
  return std::move(current.value);
}

// The cache directory must be the real user's and closed to everybody else;
// a wrong one is reported, never repaired.
Error checkPrivate(int directory, const std::string& path) {
  Result<struct stat> status = statDescriptor(directory, path);
  if (status.error) return status.error;
  if (status.value.st_uid != ::getuid() || (status.value.st_mode & 077) != 0) {
    return Error::text("cache d’installation non privé");
  }
  return Error();
}

const char kBusy[] = "une installation KALVO est déjà en cours";

// Unlocks, then closes `file`; nothing when it is not open.
void unlockAndClose(FileDescriptor& file) {
  if (!file.valid()) return;
  ::flock(file.get(), LOCK_UN);
  file.reset();
}

// Opens (creating when missing) and locks the lock file.
// Returns the open or stat error, "verrou d’installation remplacé" or "une
// installation KALVO est déjà en cours"; the file is closed on every failure.
Result<FileDescriptor> takeFileLock(const FileAt& lockFile) {
  // O_NOFOLLOW: a link put at the name would make the open create or lock a
  // file of the link's choosing. No O_TRUNC/O_EXCL: the file is reused as is.
  Result<FileDescriptor> file = openFile(lockFile, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (file.error) return file;
  Result<struct stat> status = statDescriptor(file.value.get(), lockFile.path);
  if (status.error) return {FileDescriptor(), status.error};
  // A second link would share the lock's inode with a name outside our
  // control; a FIFO or another owner's file is not the lock we made.
  if (!S_ISREG(status.value.st_mode) || status.value.st_nlink != 1 ||
      status.value.st_uid != ::getuid()) {
    return {FileDescriptor(), Error::text("verrou d’installation remplacé")};
  }
  if (::flock(file.value.get(), LOCK_EX | LOCK_NB) != 0) {
    return {FileDescriptor(), Error::text(kBusy)};
  }
  return file;
}

// Locks the cache directory itself. flock refuses O_PATH descriptors, so the
// directory is opened for reading as "." of the held descriptor: that is the
// very directory checked, whatever is renamed or linked on its path since.
// Returns the open error unchanged or "une installation KALVO est déjà en
// cours"; the directory is closed on every failure.
Result<FileDescriptor> takeDirectoryLock(int held, const std::string& path) {
  Result<FileDescriptor> directory =
      openFile(FileAt{held, ".", path}, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (directory.error) return directory;
  // The lock file alone can be orphaned: removed or replaced while a run
  // holds it, it would let a second run lock a new one and write into the
  // partial file of the first. This lock stays on the directory, which can
  // only go with that partial file in it.
  if (::flock(directory.value.get(), LOCK_EX | LOCK_NB) != 0) {
    return {FileDescriptor(), Error::text(kBusy)};
  }
  return directory;
}

// Takes the lock file's lock, then the cache directory's, always in this
// order and without waiting. Returns the first failure; nothing is left
// locked or open then.
Result<InstallerLock> takeLock(int directory, const std::string& path) {
  const std::string lockName = "installer.lock";
  Result<FileDescriptor> file =
      takeFileLock(FileAt{directory, lockName, joinPath({path, lockName})});
  if (file.error) return {InstallerLock(), file.error};
  Result<FileDescriptor> locked = takeDirectoryLock(directory, path);
  if (locked.error) {
    unlockAndClose(file.value);
    return {InstallerLock(), locked.error};
  }
  return {InstallerLock(std::move(file.value), std::move(locked.value)), Error()};
}

}  // namespace

InstallerLock& InstallerLock::operator=(InstallerLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    directory_ = std::move(other.directory_);
  }
  return *this;
}

void InstallerLock::release() {
  unlockAndClose(directory_);
  unlockAndClose(file_);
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
  FileDescriptor opened = openWithoutLinks(directory);
  if (!opened.valid()) return {CacheSetup{}, Error::text("cache d’installation remplacé")};
  if (Error error = checkPrivate(opened.get(), directory)) return {CacheSetup{}, error};
  Result<InstallerLock> lock = takeLock(opened.get(), directory);
  if (lock.error) return {CacheSetup{}, lock.error};
  std::string finalName = std::string(sha256) + "." + std::string(kind);
  std::string finalPath = joinPath({directory, finalName});
  return {CacheSetup{std::move(lock.value), std::move(opened), std::move(finalName),
                     std::move(finalPath)},
          Error()};
}

Result<FileDigest> digestFile(const std::string& path) {
  return digestFile(FileAt{AT_FDCWD, path, path});
}

Result<FileDigest> digestFile(const FileAt& copy) {
  // O_NOFOLLOW: a link at the final path would have us vouch for a file
  // elsewhere. O_NONBLOCK: a FIFO or device put there must not hang the open;
  // the type check below refuses it, and on a regular file the flag is inert.
  Result<FileDescriptor> file = openFile(copy, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (file.error) return {FileDigest{}, file.error};
  Result<struct stat> status = statDescriptor(file.value.get(), copy.path);
  if (status.error) return {FileDigest{}, status.error};
  // Another owner or a second name elsewhere means someone else may hold or
  // change this file: it is not a copy this user's runs made.
  if (!S_ISREG(status.value.st_mode) || status.value.st_nlink != 1 ||
      status.value.st_uid != ::getuid()) {
    return {FileDigest{}, Error::text("cache remplacé")};
  }
  Result<FileMeasure> measure = measureDescriptor(file.value.get(), copy.path);
  return {FileDigest{std::move(measure.value.sha256), measure.value.bytes}, measure.error};
}
