// Child processes: started from an absolute path, without a shell or a
// search path, with exactly three standard streams, and always waited for.
#ifndef KALVO_PROCESS_H_
#define KALVO_PROCESS_H_

#include <sys/types.h>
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

// The two halves of runProcess, for a caller that talks with the child
// while it runs: starts `path` as runProcess does and returns its process
// id, or "fork/exec <path>: ..."; then waits for that child and returns its
// outcome as runProcess does.
Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& arguments,
                           const ChildStreams& streams);
Error waitProcess(pid_t child, const std::string& path);

#endif  // KALVO_PROCESS_H_
