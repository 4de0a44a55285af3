/*
 * Starts real children through runProcess and checks the error text it returns and what the child
 * sees of this process. The outcome cases come from a parameter table; the other tests rely on
 * runProcess returning only once the child has ended, so a Capture used as standard output can be
 * read straight afterwards. Some tests change the signal disposition, environment or working
 * directory of the whole test process, and put it back for the tests that follow.
 */
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

namespace {

// A temporary file that a child writes its output to.
class Capture {
 public:
  Capture() {
    char name[] = "/tmp/kalvo-process-test-XXXXXX";
    // Close-on-exec keeps this descriptor itself out of the child, which gets only the copy made
    // on a standard stream.
    fd_ = mkostemp(name, O_CLOEXEC);
    // mkostemp replaces the X's in place, so the name is copied after the call.
    path_ = name;
  }
  ~Capture() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::string text() const {
    std::string content;
    char buffer[4096];
    ssize_t n;
    off_t offset = 0;
    // The child's writes move the file offset it shares with fd_. pread ignores that offset and
    // leaves it alone, so text() starts at the first byte however often it is called.
    while ((n = pread(fd_, buffer, sizeof buffer, offset)) > 0) {
      content.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return content;
  }

 private:
  int fd_;
  std::string path_;
};

struct OutcomeCase {
  const char* name;
  std::string path;
  std::vector<std::string> arguments;
  std::string error;  // empty: success
};

class Outcomes : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(Outcomes, ReadAsTheirStatus) {
  const OutcomeCase& c = GetParam();
  Error error = runProcess(c.path, c.arguments);
  EXPECT_EQ(error.message(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Children, Outcomes,
    ::testing::Values(
        OutcomeCase{"exit_zero", "/bin/sh", {"sh", "-c", "exit 0"}, ""},
        OutcomeCase{"exit_three", "/bin/sh", {"sh", "-c", "exit 3"}, "exit status 3"},
        OutcomeCase{"exit_255", "/bin/sh", {"sh", "-c", "exit 255"}, "exit status 255"},
        OutcomeCase{"killed", "/bin/sh", {"sh", "-c", "kill -KILL $$"}, "signal: killed"},
        OutcomeCase{"terminated", "/bin/sh", {"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
        OutcomeCase{"segmentation_fault",
                    "/bin/sh",
                    {"sh", "-c", "kill -SEGV $$"},
                    "signal: segmentation fault"},
        OutcomeCase{"missing_program",
                    "/nonexistent",
                    {"/nonexistent"},
                    "fork/exec /nonexistent: no such file or directory"},
        // A bare name is not looked up in PATH.
        OutcomeCase{"no_search_path",
                    "sh",
                    {"sh", "-c", "exit 0"},
                    "fork/exec sh: no such file or directory"},
        OutcomeCase{"directory", "/", {"/"}, "fork/exec /: permission denied"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& param) {
      // This becomes part of the test's name, so it must be unique and hold only letters, digits
      // and underscores.
      return std::string(param.param.name);
    });

TEST(RunProcess, ChildGetsOnlyItsThreeStreams) {
  // A descriptor this process holds without close-on-exec, as one inherited
  // from a careless parent would be.
  int leaked = open("/etc/hostname", O_RDONLY);
  ASSERT_GE(leaked, 3);
  int cloexec = open("/etc/hostname", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cloexec, 3);
  Capture output;
  Error error = runProcess("/bin/ls", {"ls", "-l", "/proc/self/fd"},
                           ChildStreams{STDIN_FILENO, output.fd(), STDERR_FILENO});
  // Closed before the assertion, which returns from the test when it fails.
  close(leaked);
  close(cloexec);
  ASSERT_FALSE(error) << error.message();

  // "lr-x------ 1 root root 64 ... 3 -> /proc/1234/fd": ls's own directory
  // handle is the only entry allowed beyond 0, 1 and 2.
  std::set<int> streams;
  std::istringstream lines(output.text());
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    // The "total" line that ls prints first has no arrow.
    if (arrow == std::string::npos) continue;
    // The number stands between the last space before the arrow and the arrow itself: the search
    // starts at arrow - 1, its last digit, and runs backwards.
    size_t space = line.rfind(' ', arrow - 1);
    int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
    std::string target = line.substr(arrow + 4);
    if (target.rfind("/proc/", 0) == 0 && target.find("/fd") != std::string::npos) continue;
    streams.insert(fd);
    EXPECT_LE(fd, 2) << line;
  }
  // The check in the loop finds a descriptor too many; this one also finds a standard stream that
  // is missing.
  EXPECT_EQ(streams, (std::set<int>{0, 1, 2})) << output.text();
}

TEST(RunProcess, ChildGetsTheDefaultSigpipeAlthoughThisProcessIgnoresIt) {
  struct sigaction ignore = {}, saved;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
  // With SIGPIPE still ignored, the shell would survive its own kill and exit 0.
  Error error = runProcess("/bin/sh", {"sh", "-c", "kill -PIPE $$"});
  sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(error.message(), "signal: broken pipe");
}

TEST(RunProcess, StandardInputEnvironmentAndDirectoryReachTheChild) {
  Capture input;
  ASSERT_EQ(write(input.fd(), "paquet\n", 7), 7);
  // The write left the offset at 7, and the child shares it: without the rewind, cat would start
  // at the end and print nothing.
  ASSERT_EQ(lseek(input.fd(), 0, SEEK_SET), 0);
  Capture output;
  setenv("KALVO_PROCESS_TEST", "hérité", 1);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir("/usr"), 0);
  // argv[0] differs from the path on purpose: the shell prints it as $0, which shows that it
  // arrives as given.
  Error error = runProcess(
      "/bin/sh", {"kalvo-child", "-c", "echo \"$0\"; pwd; echo \"$KALVO_PROCESS_TEST\"; cat"},
      ChildStreams{input.fd(), output.fd(), STDERR_FILENO});
  // Restored before the error is asserted, since a failure there returns and would leave later
  // tests in /usr.
  ASSERT_EQ(chdir(cwd), 0);
  unsetenv("KALVO_PROCESS_TEST");
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(output.text(), "kalvo-child\n/usr\nhérité\npaquet\n");
}

}  // namespace
