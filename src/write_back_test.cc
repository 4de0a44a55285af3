#include "write_back.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/aio_abi.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/magic.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "error.h"
#include "files.h"
#include "test.h"

namespace {

// ---- The requests made, caught at the system call --------------------------------

#if defined(__x86_64__)
// What the SIGSYS handler sees of each sync_file_range and AIO call, and how
// it answers them.
struct CaughtRequests {
  std::string log;  // sync_file_range calls
  std::string aio;  // AIO calls
  int count = 0;
  int failingCall = 0;  // the sync_file_range call (from 1) that fails
  int failingErrno = 0;
  int fd = STDERR_FILENO;
  long fileSystem = EXT4_SUPER_MAGIC;  // what fstatfs says of the file
  int setupErrno = 0;                  // io_setup fails with it
  int submits = 0;
  int failingSubmit = 0;  // the io_submit (from 1) that fails
  int submitErrno = 0;
  int busyPolls = 0;  // polls that find each data sync still running
  int pollsLeft = 0;
  int failingSync = 0;  // the data sync (from 1) that completes with -syncErrno
  int syncErrno = 0;
  int getEventsErrno = 0;  // io_getevents fails with it
};
CaughtRequests* caught = nullptr;
constexpr aio_context_t kContext = 0x5eed;

void onSyncFileRange(greg_t* registers) {
  const bool waits = (registers[REG_R10] & SYNC_FILE_RANGE_WAIT_AFTER) != 0;
  caught->log += (waits ? "WW " : "W ") + std::to_string(registers[REG_RSI]) + "+" +
                 std::to_string(registers[REG_RDX]) + " ";
  ++caught->count;
  registers[REG_RAX] = caught->count == caught->failingCall ? -caught->failingErrno : 0;
}

// True for the one fdatasync of the file the test follows, and nothing else.
bool isDataSync(long count, iocb** requests) {
  const iocb& r = *requests[0];
  return count == 1 && r.aio_lio_opcode == IOCB_CMD_FDSYNC &&
         r.aio_fildes == static_cast<uint32_t>(caught->fd) && r.aio_buf == 0 &&
         r.aio_nbytes == 0 && r.aio_offset == 0 && r.aio_rw_flags == 0 && r.aio_flags == 0;
}

long onFstatfs(greg_t* registers) {
  caught->aio += "statfs ";
  auto* fileSystem = reinterpret_cast<struct statfs*>(registers[REG_RSI]);
  *fileSystem = {};
  fileSystem->f_type = caught->fileSystem;
  return 0;
}

long onAio(long call, greg_t* registers) {
  if (call == __NR_fstatfs) return onFstatfs(registers);
  if (call != __NR_io_setup && static_cast<aio_context_t>(registers[REG_RDI]) != kContext) {
    caught->aio += "no-context ";
    return -EINVAL;
  }
  switch (call) {
    case __NR_io_setup:
      caught->aio += "setup ";
      if (caught->setupErrno != 0) return -caught->setupErrno;
      *reinterpret_cast<aio_context_t*>(registers[REG_RSI]) = kContext;
      return 0;
    case __NR_io_submit:
      caught->aio += isDataSync(registers[REG_RSI], reinterpret_cast<iocb**>(registers[REG_RDX]))
                         ? "fdsync "
                         : "not-fdsync ";
      if (++caught->submits == caught->failingSubmit) return -caught->submitErrno;
      caught->pollsLeft = caught->busyPolls;
      return 1;
    case __NR_io_getevents: {
      const bool waits = registers[REG_RSI] != 0;
      caught->aio += waits ? "wait " : "poll ";
      if (caught->getEventsErrno != 0) return -caught->getEventsErrno;
      if (!waits && caught->pollsLeft-- > 0) return 0;
      auto* event = reinterpret_cast<io_event*>(registers[REG_R10]);
      *event = {};
      event->res = caught->submits == caught->failingSync ? -caught->syncErrno : 0;
      return 1;
    }
    default:
      caught->aio += "destroy ";
      return 0;
  }
}

void onSystemCall(int, siginfo_t* info, void* context) {
  greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  if (info->si_syscall == __NR_sync_file_range) {
    onSyncFileRange(registers);
  } else {
    registers[REG_RAX] = onAio(info->si_syscall, registers);
  }
}

// From here on (in a child process), sync_file_range, fstatfs and the AIO
// calls never reach the kernel: a seccomp filter traps them, and
// onSystemCall answers.
std::string catchRequests() {
  struct sigaction action = {};
  action.sa_sigaction = onSystemCall;
  action.sa_flags = SA_SIGINFO;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sync_file_range, 6, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fstatfs, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_setup, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_submit, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_getevents, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_destroy, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  if (::sigaction(SIGSYS, &action, nullptr) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return "no seccomp filter: " + systemDescription(errno);
  }
  return "";
}
#endif

struct RequestCase {
  std::string what;
  int64_t start, step;
  std::vector<int64_t> ends;  // the file's end after each write
  int failingCall, failingErrno;
  const char* requests;  // W: start the write-back; WW: wait for it, as "offset+bytes"
  std::string result;
};

TEST(WriteBackTest, RequestsFollowTheWritesAndOnlyAFailedWriteIsAnError) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the requests are caught with x86-64 registers";
#else
  std::vector<RequestCase> cases = {
      {"a step or more since the last request starts it, then waits for the one before",
       0, 100, {50, 100, 130, 250, 260, 400}, 0, 0,
       "W 0+100 W 100+150 WW 0+100 W 250+150 WW 100+150 ", ""},
      {"a resumed file starts at its prefix", 1000, 100, {1099, 1100, 1250}, 0, 0,
       "W 1000+100 W 1100+150 WW 1000+100 ", ""},
      // Unsupported: no error, and no request after the first refusal.
      {"ENOSYS", 0, 100, {100, 200, 300}, 1, ENOSYS, "W 0+100 ", ""},
      {"EPERM", 0, 100, {100, 200, 300}, 1, EPERM, "W 0+100 ", ""},
      {"EINVAL", 0, 100, {100, 200, 300}, 1, EINVAL, "W 0+100 ", ""},
      {"EOPNOTSUPP", 0, 100, {100, 200, 300}, 1, EOPNOTSUPP, "W 0+100 ", ""},
      {"ESPIPE", 0, 100, {100, 200, 300}, 1, ESPIPE, "W 0+100 ", ""},
      // Not now: the bytes stay dirty for the next request.
      {"ENOMEM", 0, 100, {100, 200, 300}, 1, ENOMEM,
       "W 0+100 W 100+100 WW 0+100 W 200+100 WW 100+100 ", ""},
      {"EAGAIN", 0, 100, {100, 200, 300}, 2, EAGAIN,
       "W 0+100 W 100+100 WW 0+100 W 200+100 WW 100+100 ", ""},
      // A write that failed, which the final fsync would no longer report.
      {"a later wait", 0, 100, {100, 200, 300, 400}, 5, EINVAL,
       "W 0+100 W 100+100 WW 0+100 W 200+100 WW 100+100 ",
       "sync /cache/p.partial: invalid argument"},
      {"EIO while waiting", 0, 100, {100, 200, 300}, 3, EIO, "W 0+100 W 100+100 WW 0+100 ",
       "sync /cache/p.partial: input/output error"},
      {"ENOSPC", 0, 100, {100, 200}, 1, ENOSPC, "W 0+100 ",
       "sync /cache/p.partial: no space left on device"},
      {"EDQUOT", 0, 100, {100, 200}, 2, EDQUOT, "W 0+100 W 100+100 ",
       "sync /cache/p.partial: disk quota exceeded"},
  };
  // A wait comes after a write-only request that got through, so no errno of
  // it means "unsupported" or "not now": each is a failed write.
  for (int errnum : {EINVAL, EPERM, EOPNOTSUPP, ENOSYS, ESPIPE, ENOMEM, EAGAIN}) {
    cases.push_back({systemDescription(errnum) + " while waiting", 0, 100, {100, 200, 300}, 3,
                     errnum, "W 0+100 W 100+100 WW 0+100 ",
                     "sync /cache/p.partial: " + systemDescription(errnum)});
  }
  for (const RequestCase& c : cases) {
    std::string answer = inChild([&]() -> std::string {
      CaughtRequests requests;
      requests.failingCall = c.failingCall;
      requests.failingErrno = c.failingErrno;
      caught = &requests;
      if (std::string failure = catchRequests(); !failure.empty()) return failure;
      WriteBack writeBack(STDERR_FILENO, "/cache/p.partial", c.start, c.step);
      Error error;
      for (int64_t end : c.ends) {
        if ((error = writeBack.written(end))) break;
      }
      return requests.log + requests.aio + "-> " + error.message();
    });
    // No data sync below its step: the AIO calls stay out of these.
    EXPECT_EQ(answer, std::string(c.requests) + "-> " + c.result) << c.what;
  }
#endif
}

struct DataSyncCase {
  const char* what;
  int64_t start;
  std::vector<int64_t> ends;  // the file's end after each write
  bool finished;              // finish() once the writes went through
  CaughtRequests answers;     // the AIO part: how the calls are answered
  const char* calls;          // the AIO calls made
  const char* result;
};

CaughtRequests answering(int setupErrno, int failingSubmit, int submitErrno, int busyPolls,
                       int failingSync, int syncErrno, int getEventsErrno = 0,
                       long fileSystem = EXT4_SUPER_MAGIC) {
  CaughtRequests a;
  a.fileSystem = fileSystem;
  a.setupErrno = setupErrno;
  a.failingSubmit = failingSubmit;
  a.submitErrno = submitErrno;
  a.busyPolls = busyPolls;
  a.failingSync = failingSync;
  a.syncErrno = syncErrno;
  a.getEventsErrno = getEventsErrno;
  return a;
}

// Steps of 100 bytes, a data sync every 200 or more.
TEST(WriteBackTest, OneDataSyncAtATimeAndItsFailureIsAFailedWrite) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the requests are caught with x86-64 registers";
#else
  const std::vector<int64_t> six = {100, 200, 300, 400, 500, 600};
  const DataSyncCase cases[] = {
      {"one every two steps, each once the one before has finished, the last waited for",
       0, six, true, answering(0, 0, 0, 0, 0, 0),
       "statfs setup fdsync poll fdsync poll fdsync wait destroy ", ""},
      {"one still running is polled again at the next step, never waited for", 0, six, true,
       answering(0, 0, 0, 1, 0, 0), "statfs setup fdsync poll poll fdsync wait destroy ", ""},
      {"a resumed file counts from its prefix", 1000, {1100, 1200, 1300}, true,
       answering(0, 0, 0, 0, 0, 0), "statfs setup fdsync wait destroy ", ""},
      {"below one data step, no context at all", 0, {100, 150}, true, answering(0, 0, 0, 0, 0, 0),
       "", ""},
      {"a failed transfer: the context goes only after the data sync", 0, {100, 200, 300}, false,
       answering(0, 0, 0, 5, 0, 0), "statfs setup fdsync wait destroy ", ""},
      // No context: the final fsync does all the work, no error.
      {"tmpfs: nothing to flush", 0, six, true,
       answering(0, 0, 0, 0, 0, 0, 0, TMPFS_MAGIC), "statfs ", ""},
      {"ramfs", 0, six, true, answering(0, 0, 0, 0, 0, 0, 0, RAMFS_MAGIC), "statfs ", ""},
      {"io_setup ENOSYS", 0, six, true, answering(ENOSYS, 0, 0, 0, 0, 0), "statfs setup ", ""},
      {"io_setup EPERM", 0, six, true, answering(EPERM, 0, 0, 0, 0, 0), "statfs setup ", ""},
      {"io_setup EAGAIN (aio-max-nr)", 0, six, true, answering(EAGAIN, 0, 0, 0, 0, 0),
       "statfs setup ", ""},
      {"io_setup ENOMEM", 0, six, true, answering(ENOMEM, 0, 0, 0, 0, 0), "statfs setup ", ""},
      // Refused requests: the context goes at once, and so does the data sync.
      {"io_submit EINVAL", 0, six, true, answering(0, 1, EINVAL, 0, 0, 0),
       "statfs setup fdsync destroy ", ""},
      {"io_submit ENOSYS", 0, six, true, answering(0, 1, ENOSYS, 0, 0, 0),
       "statfs setup fdsync destroy ", ""},
      {"io_submit EPERM", 0, six, true, answering(0, 2, EPERM, 0, 0, 0),
       "statfs setup fdsync poll fdsync destroy ", ""},
      {"io_submit EAGAIN: again at the next step", 0, six, true, answering(0, 1, EAGAIN, 0, 0, 0),
       "statfs setup fdsync fdsync poll fdsync wait destroy ", ""},
      // A failed data sync took the failure from the file: the fsync would not see it.
      {"EIO seen at a poll", 0, six, true, answering(0, 0, 0, 0, 1, EIO),
       "statfs setup fdsync poll destroy ", "sync /cache/p.partial: input/output error"},
      {"EIO seen at the last wait", 0, six, true, answering(0, 0, 0, 0, 3, EIO),
       "statfs setup fdsync poll fdsync poll fdsync wait destroy ",
       "sync /cache/p.partial: input/output error"},
      {"ENOSPC seen at a poll", 0, six, true, answering(0, 0, 0, 0, 2, ENOSPC),
       "statfs setup fdsync poll fdsync poll destroy ",
       "sync /cache/p.partial: no space left on device"},
      {"no result to be had", 0, six, true, answering(0, 0, 0, 0, 0, 0, EFAULT),
       "statfs setup fdsync poll wait destroy ", "sync /cache/p.partial: bad address"},
  };
  for (const DataSyncCase& c : cases) {
    std::string answer = inChild([&]() -> std::string {
      CaughtRequests requests = c.answers;
      caught = &requests;
      if (std::string failure = catchRequests(); !failure.empty()) return failure;
      Error error;
      {
        WriteBack writeBack(STDERR_FILENO, "/cache/p.partial", c.start, 100, 200);
        for (int64_t end : c.ends) {
          if ((error = writeBack.written(end))) break;
        }
        if (!error && c.finished) error = writeBack.finish();
        // Nothing is left to wait for once finished: no call after "destroy".
      }
      return requests.aio + "-> " + error.message();
    });
    EXPECT_EQ(answer, std::string(c.calls) + "-> " + c.result) << c.what;
  }
#endif
}

// ---- Real files ---------------------------------------------------------------------

// Writes `pieces` pieces of `piece` bytes to `fd`, telling `writeBack` of each.
Error writeFollowed(int fd, WriteBack& writeBack, int pieces, size_t piece, std::string& written) {
  int64_t end = 0;
  for (int i = 0; i < pieces; ++i) {
    std::string data(piece, static_cast<char>('a' + i % 26));
    if (Error error = writeAll(fd, "file", data)) return error;
    written += data;
    end += static_cast<int64_t>(piece);
    if (Error error = writeBack.written(end)) return error;
  }
  return Error();
}

TEST(WriteBackTest, AFileKeepsItsBytesWhereverTheKernelAcceptsOrRefusesTheRequests) {
  TempDir directory;
  Result<FileDescriptor> file = openFile(directory / "p.partial", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(file.error) << file.error.message();
  // With data syncs of the kernel's own, where it runs them.
  WriteBack onDisk(file.value.get(), directory / "p.partial", 0, 64 * 1024, 128 * 1024);
  std::string written;
  EXPECT_FALSE(writeFollowed(file.value.get(), onDisk, 50, 10000, written));
  EXPECT_FALSE(onDisk.finish());
  Result<std::string> back = readWholeFile(directory / "p.partial");
  EXPECT_EQ(back.value, written);

  // A pipe is no file to write back (ESPIPE) or sync (EINVAL): the writes
  // go on as before.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  FileDescriptor reader(ends[0]), writer(ends[1]);
  ASSERT_EQ(::fcntl(writer.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
  WriteBack onPipe(writer.get(), "pipe", 0, 4096, 8192);
  written.clear();
  EXPECT_FALSE(writeFollowed(writer.get(), onPipe, 20, 10000, written));
  EXPECT_FALSE(onPipe.finish());
  std::string piped(written.size(), '\0');
  EXPECT_FALSE(readExactly(reader.get(), "pipe", piped.data(), piped.size()));
  EXPECT_EQ(piped, written);
}

// ---- A disk whose write-back fails ---------------------------------------------------

// Writes `size` bytes to a new file `path` as a download does: in pieces,
// each told to a WriteBack when `followed`, then its finish and the fsync
// that ends the download. Gives back the first error, or else how many
// bytes the server stored wrong.
std::string storeAsADownload(FuseFileSystem& fileSystem, const std::string& path,
                             const std::string& name, bool followed) {
  const size_t piece = 64 * 1024, size = 2 << 20;
  Result<FileDescriptor> file = openFile(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (file.error) return file.error.message();
  const int fd = file.value.get();
  WriteBack writeBack(fd, path, 0, 256 * 1024);
  std::string written;
  for (size_t end = piece; end <= size; end += piece) {
    std::string data(piece, static_cast<char>('a' + end / piece % 26));
    if (Error error = writeAll(fd, path, data)) return error.message();
    written += data;
    if (!followed) continue;
    if (Error error = writeBack.written(static_cast<int64_t>(end))) return error.message();
  }
  if (Error error = writeBack.finish()) return error.message();
  if (::fsync(fd) != 0) return Error::system("fsync", path, errno).message();
  const std::string stored = fileSystem.contents(name);
  const size_t common = std::min(stored.size(), written.size());
  size_t wrong = std::max(stored.size(), written.size()) - common;
  for (size_t i = 0; i < common; ++i) wrong += stored[i] != written[i];
  return std::to_string(wrong) + " bytes stored wrong";
}

// A FUSE server that fails its first two writes stores a wrong file; the
// kernel keeps the errno for the next wait on the file, which is then the
// only one to hear of it, whatever the errno says.
TEST(WriteBackTest, AFailedWriteBackEndsTheDownloadWhateverItsErrno) {
  if (std::string why = fuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  for (int errnum : {EIO, EINVAL, EPERM, EOPNOTSUPP, ENOSYS, ESPIPE, ENOMEM, EAGAIN}) {
    for (bool followed : {true, false}) {
      SCOPED_TRACE(systemDescription(errnum) + (followed ? ", followed" : ", fsync alone"));
      TempDir mountPoint;
      const std::string path = mountPoint / "p.partial";
      FuseFileSystem fileSystem({.write = errnum, .failingWrites = 2}, FuseCaching::writeBack);
      std::string answer = fileSystem.runMounted(mountPoint.path(), [&] {
        return storeAsADownload(fileSystem, path, "p.partial", followed);
      });
      if (answer.rfind("SKIP ", 0) == 0) GTEST_SKIP() << answer;
      EXPECT_EQ(answer, (followed ? "sync " : "fsync ") + path + ": " + systemDescription(errnum));
    }
  }
}

}  // namespace
