// kalvo-stage-bench BASE FILE SHA256: the root side's staging copy as one
// whole process, for timing beside `cp` and `sha256sum`. Stages FILE (which
// the real user must own) under BASE exactly as an installation would, with
// an action that does nothing in place of the package manager.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "files.h"
#include "install_linux.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    writeMessage(STDERR_FILENO, "usage: kalvo-stage-bench BASE FILE SHA256\n");
    return 2;
  }
  const std::string base = argv[1], path = argv[2];
  Result<FileDescriptor> file = openFile(path, O_RDONLY | O_NOFOLLOW);
  if (file.error) {
    writeMessage(STDERR_FILENO, file.error.message() + "\n");
    return 1;
  }
  Result<struct stat> status = statDescriptor(file.value.get(), path);
  if (status.error) {
    writeMessage(STDERR_FILENO, status.error.message() + "\n");
    return 1;
  }
  packageRow row{"deb", "kalvo-0.4.39.deb", status.value.st_size, argv[3], ""};
  const StagedAction nothing = [](const std::string&) { return Error(); };
  Error error = stagePackage(SourceFile{file.value.get(), path}, ::getuid(), base, nothing, row);
  if (error) {
    writeMessage(STDERR_FILENO, error.message() + "\n");
    return 1;
  }
  return 0;
}
