#include "read_back.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "files.h"

namespace {

// The size of each read: large enough that system calls cost nothing beside
// the hashing, small enough to stay in the CPU's caches (BM_ReadAndHash).
constexpr size_t kReadBackPiece = 1 << 20;

}  // namespace

Error dropCachedPages(int fd, std::string_view path) {
  // POSIX_FADV_DONTNEED leaves dirty pages and pages under write-back in the
  // cache: they are stored first. A failure here is one more write that
  // storage did not take.
  if (::fdatasync(fd) != 0) return Error::system("sync", path, errno);
  // Offset 0 and length 0: every page of the file, its last partial one too.
  // Where the cache is the storage (tmpfs), the kernel does nothing and says 0.
  if (int errnum = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); errnum != 0) {
    return Error::system("fadvise", path, errnum);
  }
  return Error();
}

Error digestStoredPrefix(int fd, std::string_view path, int64_t count, Sha256& digest) {
  if (count == 0) return Error();
  // Read from the cache, a prefix whose write-back failed unheard would pass
  // as the package's start, and the file be published with bytes that the
  // disk does not hold.
  if (Error error = dropCachedPages(fd, path)) return error;
  std::vector<char> buffer(kReadBackPiece);
  for (int64_t left = count; left > 0;) {
    const size_t piece = static_cast<size_t>(std::min<int64_t>(left, kReadBackPiece));
    if (Error error = readExactly(fd, path, buffer.data(), piece)) return error;
    digest.update(buffer.data(), piece);
    left -= static_cast<int64_t>(piece);
  }
  return Error();
}
