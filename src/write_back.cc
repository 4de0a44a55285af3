#include "write_back.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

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

// The AIO calls themselves: the C library has no wrappers for them.
long setUpContext(aio_context_t* context) { return ::syscall(SYS_io_setup, 1, context); }
long submitOne(aio_context_t context, iocb* request) {
  iocb* requests[] = {request};
  return ::syscall(SYS_io_submit, context, 1, requests);
}
long getOneEvent(aio_context_t context, bool wait, io_event* event) {
  timespec now = {0, 0};  // with min_nr 0: look once, never sleep
  return ::syscall(SYS_io_getevents, context, wait ? 1 : 0, 1, event, wait ? nullptr : &now);
}

// True for a file that no disk stores (tmpfs, ramfs), or whose file system
// cannot be told: a data sync has nothing to flush there, and its context
// would cost its teardown (io_destroy) and nothing else.
bool inMemoryOnly(int fd) {
  struct statfs fileSystem;
  if (::fstatfs(fd, &fileSystem) != 0) return true;
  return fileSystem.f_type == TMPFS_MAGIC || fileSystem.f_type == RAMFS_MAGIC;
}

}  // namespace

// ---- BackgroundDataSync -----------------------------------------------------------

BackgroundDataSync::~BackgroundDataSync() {
  // Only an owner that did not call finish() leaves one outstanding. The
  // request holds its own reference to the file, and io_destroy cancels what
  // can be cancelled (an fsync cannot) and, since Linux 3.19, waits for the
  // rest; earlier kernels returned at once and let the request run on.
  // Waiting here first, on every kernel, means that no sync of this file
  // goes on after its owner has closed it.
  if (outstanding_) (void)reap(true);
  stop();
}

Error BackgroundDataSync::startIfIdle(bool& started) {
  started = false;
  if (!supported_) return Error();
  if (outstanding_) {
    if (Error error = reap(false)) return error;
    if (outstanding_) return Error();  // still at work: the next step tries again
  }
  // Any refusal (ENOSYS, EPERM from a sandbox, EAGAIN with aio-max-nr
  // reached, ENOMEM): without a context the final fsync does all the work.
  if (context_ == 0 && (inMemoryOnly(fd_) || setUpContext(&context_) != 0)) {
    context_ = 0;
    supported_ = false;
    return Error();
  }
  return submit(started);
}

Error BackgroundDataSync::submit(bool& started) {
  request_ = {};  // offset, length, buffer and flags must be 0 for a sync
  request_.aio_lio_opcode = IOCB_CMD_FDSYNC;
  request_.aio_fildes = static_cast<uint32_t>(fd_);
  const long submitted = submitOne(context_, &request_);
  if (submitted == 1) {
    outstanding_ = started = true;
    return Error();
  }
  // No room in the queue now: the next step tries again.
  if (submitted < 0 && errno == EAGAIN) return Error();
  // Refused: EINVAL where the file system has no fsync or the kernel (before
  // 4.18) no IOCB_CMD_FDSYNC, ENOSYS or EPERM where it is filtered out. A
  // refused request has synced nothing, so it has reported no failed write.
  stop();
  return Error();
}

Error BackgroundDataSync::finish() {
  Error error = outstanding_ ? reap(true) : Error();
  stop();
  return error;
}

Error BackgroundDataSync::reap(bool wait) {
  io_event event = {};
  long got;
  do {
    got = getOneEvent(context_, wait, &event);
  } while (got < 0 && errno == EINTR);
  // Without its result, a failed write the request has taken from the file
  // would be lost: the fsync that follows reports such a failure only once
  // per open file, and it has been reported already.
  if (got < 0) return Error::system("sync", path_, errno);
  if (got == 0) return Error();
  outstanding_ = false;
  if (event.res < 0) return Error::system("sync", path_, static_cast<int>(-event.res));
  return Error();
}

void BackgroundDataSync::stop() {
  // io_destroy waits for two RCU grace periods even for an idle context (30
  // to 55 ms measured here): the price of a context, paid once per file.
  if (context_ != 0) ::syscall(SYS_io_destroy, context_);
  context_ = 0;
  outstanding_ = supported_ = false;
}

// ---- WriteBack ------------------------------------------------------------------

Error WriteBack::written(int64_t end) {
  if (end - started_ < step_) return Error();
  if (Error error = writeBackStep(end)) return error;
  // The data sync rides on the steps, so that the poll for the one before
  // costs one system call per step, not one per write.
  if (end - synced_ < syncStep_) return Error();
  bool started = false;
  if (Error error = dataSync_.startIfIdle(started)) return error;
  if (started) synced_ = end;
  return Error();
}

Error WriteBack::writeBackStep(int64_t end) {
  // The new bytes first, so that the disk has them to write while this
  // thread waits for the step before them.
  if (supported_) {
    if (Error error = startWriting(started_, end)) return error;
  }
  if (supported_ && waited_ < started_) {
    if (Error error = waitFor(waited_, started_)) return error;
  }
  waited_ = started_;
  started_ = end;
  return Error();
}

Error WriteBack::waitFor(int64_t from, int64_t to) {
  const unsigned writeAndWait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (::sync_file_range(fd_, from, to - from, writeAndWait) == 0) return Error();
  // The write-only request just made on this descriptor got past the tests
  // that say "no write-back here", which are the same for both. So any errno
  // now, EINVAL or ENOMEM included, is the one a failed write-back of the
  // file stored (a FUSE server passes on whatever its write failed with),
  // and the wait has taken it: the final fsync would return 0 and a file
  // with lost bytes would be published.
  return Error::system("sync", path_, errno);
}

Error WriteBack::startWriting(int64_t from, int64_t to) {
  if (::sync_file_range(fd_, from, to - from, SYNC_FILE_RANGE_WRITE) == 0) return Error();
  const int errnum = errno;
  if (unsupported(errnum)) {
    supported_ = false;
    return Error();
  }
  // Short of memory the kernel may not start a write-back without waiting:
  // the bytes stay dirty for the next request or for the final fsync.
  if (errnum == ENOMEM || errnum == EAGAIN) return Error();
  // Anything else is a write that failed (EIO, ENOSPC, EDQUOT ...), reported
  // once per open file: the final fsync would no longer see it.
  return Error::system("sync", path_, errnum);
}
