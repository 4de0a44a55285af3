#include "release_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "files.h"

namespace {

// Reads `fd` to its end, keeping the first `limit` bytes.
Result<std::string> readUpTo(int fd, const std::string& path, size_t limit) {
  Result<std::string> result;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = Error::system("read", path, errno);
      return result;
    }
    if (n == 0) return result;
    const size_t room = limit - std::min(limit, result.value.size());
    result.value.append(buffer, std::min(room, static_cast<size_t>(n)));
  }
}


}  // namespace

Result<std::string> runProcessOutput(const std::string& path,
                                     const std::vector<std::string>& arguments,
                                     ChildStreams streams, size_t limit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {"", Error::system("pipe", path, errno)};
  FileDescriptor reading(ends[0]);
  FileDescriptor writing(ends[1]);
  streams.output = writing.get();
  Result<pid_t> child = startProcess(path, arguments, streams);
  // From here on only the child holds the writing end: its end is the pipe's.
  writing.reset();
  if (child.error) return {"", child.error};
  Result<std::string> output = readUpTo(reading.get(), path, limit);
  // Closed before the wait: a child still writing after a read error gets
  // EPIPE instead of blocking on a full pipe for ever.
  reading.reset();
  Error ended = waitProcess(child.value, path);
  return {output.value, ended ? ended : output.error};
}
