/*
 * Wraps the system calls on files so that failures come back as an Error naming the operation and
 * the path, and opened files come back owned by a FileDescriptor. Opening, reading and writeAll
 * start again when a signal interrupts them. Files are named either by a path or by a FileAt; with
 * the latter the system call sees only the directory descriptor and the name, while the path
 * serves messages.
 */
#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void FileDescriptor::reset(int fd) {
  // close() is not retried on EINTR: Linux has released the descriptor
  // already, and a retry could close a descriptor opened meanwhile.
  if (fd_ >= 0) ::close(fd_);
  // `fd` must not be the descriptor already held, which would be closed and then kept. A self-move
  // is no such case: release() has set fd_ to -1 by then, so nothing is closed and the number is
  // stored back.
  fd_ = fd;
}

Error FileDescriptor::close(std::string_view path) {
  // Ownership ends before the close, so the destructor cannot close the number a second time, even
  // after an error. EINTR counts as closed, for the reason given in reset().
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Error::system("close", path, errno);
  return Error();
}

Result<FileDescriptor> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {FileDescriptor(), Error::system("open", path, errno)};
  return {FileDescriptor(fd), Error()};
}

Result<struct stat> statDescriptor(int fd, std::string_view path) {
  Result<struct stat> result;
  if (::fstat(fd, &result.value) != 0) result.error = Error::system("stat", path, errno);
  return result;
}

Result<std::string> readWholeFile(const std::string& path) {
  Result<FileDescriptor> file = openFile(path, O_RDONLY);
  if (file.error) return {"", file.error};
  std::string content;
  char buffer[65536];
  // Reads until read() returns 0 rather than trusting a size from stat, which is 0 for many files
  // under /proc. A regular file of 150000 bytes typically takes reads of 65536, 65536 and 18928
  // bytes, then the empty one. An error discards what was read so far.
  for (;;) {
    ssize_t n = ::read(file.value.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", Error::system("read", path, errno)};
    if (n == 0) return {std::move(content), Error()};
    content.append(buffer, static_cast<size_t>(n));
  }
}

Error readExactly(int fd, std::string_view path, char* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    // Asks only for what is still missing, so bytes after `count` stay unread for the next caller.
    // A `count` of 0 succeeds without reading.
    ssize_t n = ::read(fd, buffer + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::system("read", path, errno);
    if (n == 0) return Error::text("read " + std::string(path) + ": unexpected EOF");
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error writeAll(int fd, std::string_view path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::system("write", path, errno);
    // A write that takes nothing without an error would loop for ever.
    if (n == 0) return Error::text("short write");
    // If 4 of 10 bytes were taken, the next write starts at the fifth byte with 6 left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

void writeMessage(int fd, std::string_view message) {
  ssize_t ignored = ::write(fd, message.data(), message.size());
  (void)ignored;
}

Error openClosedStandardStreams() {
  // This has to run before the program opens files of its own: a file opened while 1 is closed
  // could receive that number, and messages for standard output would then be written into it.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is `fd` since those below are open. Not
    // close-on-exec: it stands for the stream the parent did not give.
    if (::open("/dev/null", O_RDWR) < 0) return Error::system("open", "/dev/null", errno);
  }
  return Error();
}

FileAt FileAt::withSuffix(std::string_view suffix) const {
  // The suffix goes on both the name and the path so that errors show the file really used. The
  // directory descriptor is borrowed, not duplicated: the result works only while the original
  // stays open.
  return FileAt{directory, name + std::string(suffix), path + std::string(suffix)};
}

FileAt FileAt::directoryItself() const {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return FileAt{directory, ".", "."};
  // The root keeps its slash: "/var/a" gives "/var", "/a" gives "/" instead of an empty path, and
  // a bare "a" gives "." above.
  return FileAt{directory, ".", slash == 0 ? "/" : path.substr(0, slash)};
}

Result<FileDescriptor> openFile(const FileAt& file, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(file.directory, file.name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {FileDescriptor(), Error::system("open", file.path, errno)};
  return {FileDescriptor(fd), Error()};
}

Result<struct stat> statName(const FileAt& file) {
  Result<struct stat> result;
  if (::fstatat(file.directory, file.name.c_str(), &result.value, AT_SYMLINK_NOFOLLOW) != 0) {
    result.error = Error::system("lstat", file.path, errno);
  }
  return result;
}

Error unlinkName(const FileAt& file) {
  // With flags 0 unlinkat refuses to remove a directory. A missing name is an error too, which
  // callers can tell apart with isNotFound().
  if (::unlinkat(file.directory, file.name.c_str(), 0) != 0) {
    return Error::system("unlink", file.path, errno);
  }
  return Error();
}
