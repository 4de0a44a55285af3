// Fixtures shared by the unit tests: a temporary directory, a child process
// to run part of a test in, and a FUSE file system with chosen failures.
// Linked into the unit-test program only.
#ifndef KALVO_TEST_H_
#define KALVO_TEST_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct fuse_attr;
struct fuse_in_header;

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  // Throws std::runtime_error when mkdtemp fails: a test without its
  // directory would otherwise write to paths under "/".
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // The names in the directory, sorted; empty if it cannot be read.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

// Runs `body` in a forked child and returns the text it gave back. Lets a
// test change its user ids or mount namespace without touching the test
// runner. An exception in the child comes back as "exception: <what>"; a
// child that dies gives back what it wrote so far (usually "").
std::string inChild(const std::function<std::string()>& body);

// A system call that refuseCalls makes fail with `errnum`: the x86-64 call
// `number`, only when its second and third arguments are `arg1` and `arg2`
// where these are not -1 (the level and option of getsockopt, setsockopt).
struct RefusedCall {
  long number;
  int errnum;
  long arg1 = -1;
  long arg2 = -1;
};

// From here on, in this thread and the threads it starts (so: in a child
// process of inChild), every call that matches one of `calls` fails with its
// errno, as on a kernel, an emulation or a sandbox that refuses it; every
// other call goes through. Returns why it cannot, or "".
std::string refuseCalls(const std::vector<RefusedCall>& calls);

// Why this process cannot mount a FUSE file system ("" when it may try):
// not root, or no usable /dev/fuse.
std::string fuseUnavailable();

// The failures of a FuseFileSystem.
struct FuseFaults {
  int write = 0;  // errno of every write, or 0
  int flush = 0;  // errno of every close of a file (FUSE_FLUSH), or 0
  int rmdir = 0;  // errno of every directory removal, or 0
  int opendir = 0;  // errno of every open of a directory for reading, or 0
  int read = 0;   // errno of a read at or past the end of a file's bytes; 0: end of file
  int failingWrites = 0;  // only the first this many writes fail with `write`; 0: all
  // Once a read reaches the end of the file of this name, the name is given
  // to a new file holding "swapped" (someone replacing it), or "": never.
  std::string replaceAfterRead = "";
  // errno of every fsync or fdatasync, of a file or a directory, that
  // reaches the server, or 0
  int fsync = 0;
  int passingFsyncs = 0;   // the first this many fsyncs succeed all the same
  int failingFlushes = 0;  // only the first this many closes fail with `flush`; 0: all
  int unlink = 0;          // errno of every file removal, or 0
  // When a directory's fsync arrives, its file of this name is replaced as
  // with replaceAfterRead, or "": never.
  std::string replaceAtDirectorySync = "";
};

// Where a FuseFileSystem's file data passes. Direct: every read and write
// reaches the server. Write-back: as on a local disk, writes stay in the
// kernel's page cache and reach the server when the kernel writes the pages
// back, and the cached pages outlive the file's opens (FOPEN_KEEP_CACHE): a
// later open reads what the cache holds, not what the server stored.
enum class FuseCaching { direct, writeBack };

// An in-memory FUSE file system of directories and regular files, all owned
// by the caller, with failures chosen by `FuseFaults`. runMounted serves it in a
// child process: what the code under test does to it is seen only there,
// so `body` reads paths() and contents() and gives back a text.
class FuseFileSystem {
 public:
  explicit FuseFileSystem(FuseFaults faults = {}, FuseCaching caching = FuseCaching::direct);

  // Adds a file of mode 0600 at the top holding `bytes`, whose stat reports
  // `size` bytes (at least bytes.size()).
  void addFile(const std::string& name, const std::string& bytes, uint64_t size);

  // The paths below the top, sorted; a directory's ends with "/".
  std::vector<std::string> paths();
  // The bytes the server holds for the file at `path` below the top, or ""
  // when there is none.
  std::string contents(const std::string& path);

  // In a child process with a mount namespace of its own, mounts this file
  // system at `mountPoint`, runs `body` and returns its text, or "SKIP
  // <reason>" when the mount cannot be made. The mount is lazily unmounted
  // (MNT_DETACH) however `body` ends, and goes with the namespace if the
  // child dies.
  std::string runMounted(const std::string& mountPoint, const std::function<std::string()>& body);

 private:
  struct Node {
    uint64_t parent;
    std::string name;
    mode_t mode;
    std::string bytes = "";
    uint64_t size = 0;
    bool linked = true;  // false once removed; the kernel may still ask for its attributes
  };
  class Session;

  void serve(int stop);
  void answer(const fuse_in_header& header, const char* body);
  void reply(const fuse_in_header& header, int error, const void* body = nullptr, size_t size = 0);
  void replyEntry(const fuse_in_header& header, uint64_t node);
  uint64_t add(uint64_t parent, const std::string& name, mode_t mode);
  fuse_attr attributes(uint64_t node) const;
  std::vector<uint64_t> children(uint64_t parent) const;
  uint64_t child(uint64_t parent, const std::string& name) const;
  std::string directoryEntries(uint64_t node, uint64_t from, uint32_t size) const;
  void read(const fuse_in_header& header, const char* body);
  void write(const fuse_in_header& header, const char* body);
  void setAttributes(const fuse_in_header& header, const char* body);
  static bool failsNow(int errnum, int onlyFirst, int& failed);
  void flush(const fuse_in_header& header);
  void fsync(const fuse_in_header& header);
  void statFileSystem(const fuse_in_header& header);
  void replaceAfterRead(uint64_t node, uint64_t end);
  void replace(uint64_t node);
  uint32_t openFlags() const;
  void remove(const fuse_in_header& header, const std::string& name, bool directory);
  void rename(const fuse_in_header& header, uint64_t newParent, const char* names);
  std::string pathOf(uint64_t node) const;

  FuseFaults faults_;
  FuseCaching caching_;
  int writesFailed_ = 0;
  int flushesFailed_ = 0;
  int fsyncsSeen_ = 0;
  int device_ = -1;
  std::mutex mutex_;  // between the serving thread and paths(), contents()
  std::map<uint64_t, Node> nodes_;
  uint64_t nextNode_;
};

#endif  // KALVO_TEST_H_
