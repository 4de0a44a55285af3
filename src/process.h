// Child processes: started from an absolute path, without a shell or a
// search path, with exactly three standard streams, and always waited for.
#ifndef KALVO_PROCESS_H_
#define KALVO_PROCESS_H_

#include <unistd.h>

#include <string>
#include <vector>

#include "error.h"

// The descriptors that become the child's standard streams.
struct ChildStreams {
  int input = STDIN_FILENO;
  int output = STDOUT_FILENO;
  int error = STDERR_FILENO;
};

// Runs `path` with the argument vector `arguments` (argv[0] included), the
// environment and working directory of this process, and `streams`; no other
// descriptor reaches the child, and SIGPIPE has its default disposition
// there. Waits for it. Returns nothing for exit status
// 0, "exit status N", "signal: <description>", or "fork/exec <path>: ..."
// when the program cannot be started.
Error runProcess(const std::string& path, const std::vector<std::string>& arguments,
                 ChildStreams streams = {});

// runProcess with the child's standard output read into the result instead
// (`streams.output` is not used): its first `limit` bytes, the rest read and
// dropped so that the child never waits on a full pipe. The output comes
// back with the outcome's error too.
Result<std::string> runProcessOutput(const std::string& path,
                                     const std::vector<std::string>& arguments,
                                     ChildStreams streams = {}, size_t limit = 65536);

#endif  // KALVO_PROCESS_H_
