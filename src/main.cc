// kalvo-installer: installs the pinned release of KALVO on this host.
#include <unistd.h>

#include <string>
#include <vector>

#include "driver.h"
#include "files.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  Error error = run(arguments);
  if (!error) return 0;
  writeMessage(STDERR_FILENO, "KALVO : " + error.message() + "\n");
  return 1;
}
