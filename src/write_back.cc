#include "write_back.h"

#include <fcntl.h>

#include <cerrno>

namespace {

// Errors that say no write-back request can be made here, as opposed to a
// failed write: the call missing (ENOSYS, an emulation of Linux) or filtered
// out by a sandbox (ENOSYS or EPERM, which the call itself never returns),
// refused for this file (EINVAL, EOPNOTSUPP, which is also ENOTSUP, ESPIPE).
bool unsupported(int errnum) {
  return errnum == ENOSYS || errnum == EPERM || errnum == EINVAL || errnum == EOPNOTSUPP ||
         errnum == ESPIPE;
}

}  // namespace

Error WriteBack::written(int64_t end) {
  if (!supported_ || end - started_ < step_) return Error();
  // The new bytes first, so that the disk has them to write while this
  // thread waits for the step before them.
  if (Error error = request(started_, end, SYNC_FILE_RANGE_WRITE)) return error;
  if (supported_ && waited_ < started_) {
    const unsigned writeAndWait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (Error error = request(waited_, started_, writeAndWait)) return error;
  }
  waited_ = started_;
  started_ = end;
  return Error();
}

Error WriteBack::request(int64_t from, int64_t to, unsigned flags) {
  if (::sync_file_range(fd_, from, to - from, flags) == 0) return Error();
  const int errnum = errno;
  if (unsupported(errnum)) {
    supported_ = false;
    return Error();
  }
  // Short of memory the kernel may not start a write-back without waiting:
  // the bytes stay dirty for the next request or for the final fsync.
  if (errnum == ENOMEM || errnum == EAGAIN) return Error();
  // Anything else is a write that failed (EIO, ENOSPC, EDQUOT ...). A wait
  // reports such an error once per open file, so the final fsync would no
  // longer see it and a file with lost bytes would be published.
  return Error::system("sync", path_, errnum);
}
