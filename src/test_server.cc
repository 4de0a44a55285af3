/*
 * Runs an HTTPS server as a child process and talks to it over two pipes. The constructor writes
 * the package to a file, spawns the server and blocks until its first output line gives the port
 * and CA file. Later output lines report requests, and ranges() collects them through the same
 * buffer that nextLine() fills. Closing the input pipe tells the child to end.
 */
#include "test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "error.h"

extern char** environ;

namespace {

// Starts `argv` with `input` as its standard input and `output` as its
// standard output; its standard error stays the test's.
pid_t spawnWithPipes(const std::vector<std::string>& argv, int input, int output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and it does not search PATH, so
  // argv[0] must be a path.
  const int failed =
      ::posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + systemDescription(failed));
  }
  return pid;
}

}  // namespace

TestHttpsServer::TestHttpsServer(const std::string& package, const std::string& path,
                                 int64_t cutAfter) {
  const std::string packageFile = directory_ / "package";
  // The temporary stream closes at the end of this statement, so the package is on file before the
  // server starts.
  std::ofstream(packageFile, std::ios::binary) << package;
  int toServer[2], fromServer[2];
  // Without O_CLOEXEC the child would inherit the write end of its own input and never see it
  // close. The dup2 copies on 0 and 1 lose the flag and survive the exec.
  if (::pipe2(toServer, O_CLOEXEC) != 0 || ::pipe2(fromServer, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2: " + systemDescription(errno));
  }
  FileDescriptor serverInput(toServer[0]), serverOutput(fromServer[1]);
  input_ = FileDescriptor(toServer[1]);
  output_ = FileDescriptor(fromServer[0]);
  std::vector<std::string> argv = {KALVO_PYTHON3,  KALVO_TEST_SERVER,       "--package",
                                   packageFile,    "--path",                path,
                                   "--certs",      directory_ / "certs"};
  if (cutAfter >= 0) argv.insert(argv.end(), {"--cut-after", std::to_string(cutAfter)});
  pid_ = spawnWithPipes(argv, serverInput.get(), serverOutput.get());
  // Making the CA and the certificate takes the openssl command a moment.
  std::istringstream ready(nextLine(60000));
  std::string port;
  ready >> port >> caFile_;
  if (port.empty() || caFile_.empty()) {
    throw std::runtime_error("the test HTTPS server did not start");
  }
  url_ = "https://127.0.0.1:" + port + path;
}

// The input must close before the wait, or waitpid would block on a server still running. The
// directory member is removed only after this body, once the child is gone.
TestHttpsServer::~TestHttpsServer() {
  input_.reset();
  int status;
  while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::vector<std::string> TestHttpsServer::ranges() {
  // Each request's line is printed before its answer goes out, so every
  // request whose answer the test has seen is there already.
  std::vector<std::string> found;
  // Lines are consumed as they are read, so a second call returns only later requests.
  for (std::string line = nextLine(0); !line.empty(); line = nextLine(0)) {
    if (line.rfind("range ", 0) != 0) continue;
    // "range bytes=5-" yields "bytes=5-", and "range -" yields "".
    const std::string value = line.substr(6);
    found.push_back(value == "-" ? "" : value);
  }
  return found;
}

std::string TestHttpsServer::nextLine(int timeoutMs) {
  for (;;) {
    if (size_t end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      // Bytes after the newline stay for the next call: from "range -\nran", "ran" is kept until
      // its line is complete.
      buffered_.erase(0, end + 1);
      return line;
    }
    pollfd wait = {output_.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "";
    char chunk[4096];
    const ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
    if (n <= 0) return "";
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}
