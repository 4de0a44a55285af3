// kalvo-installer: installs the pinned release of KALVO on this host.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver.h"
#include "files.h"

int main(int argc, char** argv) {
  // Before anything else is opened: a stream the parent closed would go to
  // the next file opened, the lock file for one, and then messages would be
  // written into it and a child (pkexec, the package manager) get it as a
  // stream.
  if (Error error = openClosedStandardStreams()) {
    writeMessage(STDERR_FILENO, "KALVO : " + error.message() + "\n");
    return 1;
  }
  // A message written into a pipe that nobody reads any more fails with
  // EPIPE, which writeMessage ignores, instead of ending the run half-way.
  // Ignored, not caught: children get the default back (runProcess).
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  Error error = run(arguments);
  if (!error) return 0;
  writeMessage(STDERR_FILENO, "KALVO : " + error.message() + "\n");
  return 1;
}
