// File descriptors and the few file operations every subsystem shares.
#ifndef KALVO_FILES_H_
#define KALVO_FILES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "error.h"

// Owns one descriptor; move-only, closed on destruction.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (if any) and owns `fd` instead.
  void reset(int fd = -1);
  // Closes now; returns the platform's "close <path>" error, if any.
  Error close(std::string_view path);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added, so that no child inherits the file.
// Returns the platform's "open <path>: ..." error on failure.
Result<FileDescriptor> openFile(const std::string& path, int flags, mode_t mode = 0);

// fstat(2) of an open file; the error reads "stat <path>: ...".
Result<struct stat> statDescriptor(int fd, std::string_view path);

// Reads a whole file, following links; "open"/"read" errors as the platform gives them.
Result<std::string> readWholeFile(const std::string& path);

// Reads exactly `count` bytes; an early end of file is "read <path>: unexpected EOF".
Error readExactly(int fd, std::string_view path, char* buffer, size_t count);

// Writes all of `data`, retrying short writes; "write <path>: ..." on failure,
// "short write" when the system takes nothing without an error.
Error writeAll(int fd, std::string_view path, std::string_view data);

// One unbuffered write of one whole message; failures are ignored on purpose,
// since a closed terminal must not change the outcome of a run.
void writeMessage(int fd, std::string_view message);

// Opens "/dev/null" on each of the descriptors 0, 1 and 2 that is closed.
// Returns the open error, if any.
Error openClosedStandardStreams();

// A file named `name` in the open directory `directory` (AT_FDCWD: the
// working directory), and the path that its errors show. Only `name` is
// resolved, from that directory: a directory above it renamed or replaced by
// a link after it was opened cannot send the operation elsewhere.
struct FileAt {
  int directory;
  std::string name;
  std::string path;

  // The file whose name is this one's followed by `suffix`, beside it.
  FileAt withSuffix(std::string_view suffix) const;
  // The directory that holds this file, as "." in it, with that
  // directory's path for messages.
  FileAt directoryItself() const;
};

// openat(2) of `file` with O_CLOEXEC always added; "open <path>: ..." on failure.
Result<FileDescriptor> openFile(const FileAt& file, int flags, mode_t mode = 0);

// The status of `file` itself, a symbolic link not followed; the error reads
// "lstat <path>: ...".
Result<struct stat> statName(const FileAt& file);

// Removes the name `file` (a symbolic link itself, never what it names); the
// error reads "unlink <path>: ...".
Error unlinkName(const FileAt& file);

#endif  // KALVO_FILES_H_
