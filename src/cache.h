// The private per-user cache directory of a release, its installer lock and
// the check of a copy already standing in it.
#ifndef KALVO_CACHE_H_
#define KALVO_CACHE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "files.h"

// Holds the installer lock until destroyed: the flock of the lock file and,
// taken after it, the flock of the cache directory itself. Both are released
// with LOCK_UN in the reverse order, and only after that the lock file is
// closed.
class InstallerLock {
 public:
  InstallerLock() = default;
  // `file` and `directory` must already carry the exclusive lock.
  InstallerLock(FileDescriptor file, FileDescriptor directory)
      : file_(std::move(file)), directory_(std::move(directory)) {}
  InstallerLock(InstallerLock&&) = default;
  InstallerLock& operator=(InstallerLock&& other) noexcept;
  ~InstallerLock() { release(); }

  // Unlocks the directory and closes it, then unlocks the lock file and
  // closes it; results are ignored. Nothing when not held.
  void release();

 private:
  FileDescriptor file_;
  FileDescriptor directory_;
};

struct CacheSetup {
  InstallerLock lock;
  // The checked cache directory, held open until the run ends: every later
  // file operation names its file relative to it, so that renaming a parent
  // or putting a link on the path afterwards cannot move the run elsewhere.
  FileDescriptor directory;
  std::string finalName;  // the final file's name in `directory`
  std::string finalPath;  // its full path, as messages show it

  FileAt finalFile() const { return FileAt{directory.get(), finalName, finalPath}; }
};

// The cache base from the values of XDG_CACHE_HOME and HOME (nullptr when
// unset). Returns "path in $XDG_CACHE_HOME is relative" or "neither
// $XDG_CACHE_HOME nor $HOME are defined" when no base follows from them.
Result<std::string> cacheBase(const char* xdgCacheHome, const char* home);

// Makes and proves the cache directory of `version` under the environment's
// cache base, keeps it open, takes the lock and forms the final file's name
// (`sha256` + "." + `kind`). Returns the first failure; the lock is then not
// held.
Result<CacheSetup> setUpCache(std::string_view version, std::string_view sha256,
                              std::string_view kind);

struct FileDigest {
  std::string sha256;  // empty when the file was not read
  int64_t bytes = 0;
};

// Reads a private regular file of the real user once and digests it. Returns
// the open error unchanged (so a missing file is visible), "cache remplacé"
// for anything but such a file, or the read error with the partial digest.
Result<FileDigest> digestFile(const std::string& path);
// The same for a file named relative to an open directory.
Result<FileDigest> digestFile(const FileAt& file);

#endif  // KALVO_CACHE_H_
