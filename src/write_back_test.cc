#include "write_back.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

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
// What the SIGSYS handler sees of each sync_file_range call, and the one
// call (counted from 1) that fails with `failingErrno`.
struct CaughtRequests {
  std::string log;
  int count = 0;
  int failingCall = 0;
  int failingErrno = 0;
};
CaughtRequests* caught = nullptr;

void onSyncFileRange(int, siginfo_t*, void* context) {
  greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const bool waits = (registers[REG_R10] & SYNC_FILE_RANGE_WAIT_AFTER) != 0;
  caught->log += (waits ? "WW " : "W ") + std::to_string(registers[REG_RSI]) + "+" +
                 std::to_string(registers[REG_RDX]) + " ";
  ++caught->count;
  registers[REG_RAX] = caught->count == caught->failingCall ? -caught->failingErrno : 0;
}

// From here on (in a child process), sync_file_range never reaches the
// kernel: a seccomp filter traps it, and onSyncFileRange answers.
std::string catchSyncFileRange() {
  struct sigaction action = {};
  action.sa_sigaction = onSyncFileRange;
  action.sa_flags = SA_SIGINFO;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sync_file_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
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
  const char* what;
  int64_t start, step;
  std::vector<int64_t> ends;  // the file's end after each write
  int failingCall, failingErrno;
  const char* requests;  // W: start the write-back; WW: wait for it, as "offset+bytes"
  const char* result;
};

TEST(WriteBackTest, RequestsFollowTheWritesAndOnlyAFailedWriteIsAnError) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the requests are caught with x86-64 registers";
#else
  const RequestCase cases[] = {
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
      {"refused at the first wait", 0, 100, {100, 200, 300}, 3, EINVAL,
       "W 0+100 W 100+100 WW 0+100 ", ""},
      // Not now: the bytes stay dirty for the next request.
      {"ENOMEM", 0, 100, {100, 200, 300}, 1, ENOMEM,
       "W 0+100 W 100+100 WW 0+100 W 200+100 WW 100+100 ", ""},
      // A write that failed, which the final fsync would no longer report.
      {"EIO while waiting", 0, 100, {100, 200, 300}, 3, EIO, "W 0+100 W 100+100 WW 0+100 ",
       "sync /cache/p.partial: input/output error"},
      {"ENOSPC", 0, 100, {100, 200}, 1, ENOSPC, "W 0+100 ",
       "sync /cache/p.partial: no space left on device"},
      {"EDQUOT", 0, 100, {100, 200}, 2, EDQUOT, "W 0+100 W 100+100 ",
       "sync /cache/p.partial: disk quota exceeded"},
  };
  for (const RequestCase& c : cases) {
    std::string answer = inChild([&]() -> std::string {
      CaughtRequests requests;
      requests.failingCall = c.failingCall;
      requests.failingErrno = c.failingErrno;
      caught = &requests;
      if (std::string failure = catchSyncFileRange(); !failure.empty()) return failure;
      WriteBack writeBack(STDERR_FILENO, "/cache/p.partial", c.start, c.step);
      Error error;
      for (int64_t end : c.ends) {
        if ((error = writeBack.written(end))) break;
      }
      return requests.log + "-> " + error.message();
    });
    EXPECT_EQ(answer, std::string(c.requests) + "-> " + c.result) << c.what;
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
  WriteBack onDisk(file.value.get(), directory / "p.partial", 0, 64 * 1024);
  std::string written;
  EXPECT_FALSE(writeFollowed(file.value.get(), onDisk, 50, 10000, written));
  Result<std::string> back = readWholeFile(directory / "p.partial");
  EXPECT_EQ(back.value, written);

  // A pipe is no file to write back (ESPIPE): the writes go on as before.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  FileDescriptor reader(ends[0]), writer(ends[1]);
  ASSERT_EQ(::fcntl(writer.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
  WriteBack onPipe(writer.get(), "pipe", 0, 4096);
  written.clear();
  EXPECT_FALSE(writeFollowed(writer.get(), onPipe, 20, 10000, written));
  std::string piped(written.size(), '\0');
  EXPECT_FALSE(readExactly(reader.get(), "pipe", piped.data(), piped.size()));
  EXPECT_EQ(piped, written);
}

}  // namespace
