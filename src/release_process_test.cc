#include "release_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "files.h"

namespace {

TEST(RunProcessOutput, GivesWhatTheChildPrintedWithItsOutcome) {
  struct Case {
    const char* name;
    std::string script;
    size_t limit;
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {"two_lines", "printf 'kalvo\\n0.4.39\\n'", 100, "kalvo\n0.4.39\n", ""},
      {"nothing", "exit 0", 100, "", ""},
      {"output_and_failure", "printf 'partiel'; exit 2", 100, "partiel", "exit status 2"},
      // Far more than a pipe holds: the rest is read and dropped, so the
      // child ends instead of waiting to write.
      {"beyond_the_limit", "head -c 1000000 /dev/zero | tr '\\0' x", 5, "xxxxx", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> result = runProcessOutput("/bin/sh", {"sh", "-c", c.script}, {}, c.limit);
    EXPECT_EQ(result.value, c.output) << c.name;
    EXPECT_EQ(result.error.message(), c.error) << c.name;
  }
}

TEST(RunProcessOutput, AMissingProgramIsANotFoundError) {
  Result<std::string> result = runProcessOutput("/nonexistent", {"/nonexistent"});
  EXPECT_EQ(result.error.message(), "fork/exec /nonexistent: no such file or directory");
  EXPECT_TRUE(result.error.isNotFound());
}

TEST(RunProcessOutput, TheChildGetsOnlyItsThreeStreamsAndItsInput) {
  char name[] = "/tmp/kalvo-release-process-test-XXXXXX";
  FileDescriptor input(mkostemp(name, O_CLOEXEC));
  ASSERT_TRUE(input.valid());
  unlink(name);
  ASSERT_EQ(write(input.get(), "paquet", 6), 6);
  ASSERT_EQ(lseek(input.get(), 0, SEEK_SET), 0);
  // Standard input as given; nothing but 0, 1 and 2 open in the child
  // (ls's own directory handle aside), the pipe's reading end included.
  Result<std::string> result = runProcessOutput(
      "/bin/sh", {"sh", "-c", "cat; echo; ls /proc/self/fd"},
      ChildStreams{input.get(), -1, STDERR_FILENO});
  ASSERT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(result.value, "paquet\n0\n1\n2\n3\n");
}

}  // namespace
