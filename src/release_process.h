// A child process whose standard output the release tool reads: the
// distribution's own readers of a package file (dpkg-deb, rpm).
#ifndef KALVO_RELEASE_PROCESS_H_
#define KALVO_RELEASE_PROCESS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "error.h"
#include "process.h"

// runProcess with the child's standard output read into the result instead
// (`streams.output` is not used): its first `limit` bytes, the rest read and
// dropped so that the child never waits on a full pipe. The output comes
// back with the outcome's error too; "pipe <path>: ..." and "read <path>:
// ..." name the program whose output could not be read.
Result<std::string> runProcessOutput(const std::string& path,
                                     const std::vector<std::string>& arguments,
                                     ChildStreams streams = {}, size_t limit = 65536);

#endif  // KALVO_RELEASE_PROCESS_H_
