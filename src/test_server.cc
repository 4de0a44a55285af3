/*
 * Runs helper programs as child processes and talks to them over two pipes: one whose closing
 * tells the child to end, one that carries the lines it prints. The HTTPS server and SOCKS proxy
 * fixtures each start such a child, block until its first line says it is ready, and build their
 * URL. Later queries drain the lines printed since and keep those with a known prefix, so
 * readiness has to be read before any query.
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
  // The pipe ends are close-on-exec; the copies dup2 makes on descriptors 0 and 1 are not, so only
  // these reach the new program.
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and does not search PATH, so
  // argv[0] must be a path.
  const int failed =
      ::posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + systemDescription(failed));
  }
  return pid;
}

// The lines after `prefix` among those the child printed so far.
std::vector<std::string> linesAfter(ServingChild& child, const std::string& prefix) {
  std::vector<std::string> found;
  // A timeout of 0 takes only what is already there. Lines read here leave the buffer, matching or
  // not, so a later call finds only newer ones.
  for (std::string line = child.nextLine(0); !line.empty(); line = child.nextLine(0)) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

}  // namespace

// ---- ServingChild -------------------------------------------------------------

ServingChild::ServingChild(const std::vector<std::string>& argv) {
  int toChild[2], fromChild[2];
  // Without O_CLOEXEC a child started later would inherit this pipe's write end, and closing
  // input_ would no longer give the first child its end of file.
  if (::pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe2: " + systemDescription(errno));
  FileDescriptor childInput(toChild[0]);
  input_ = FileDescriptor(toChild[1]);
  if (::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe2: " + systemDescription(errno));
  FileDescriptor childOutput(fromChild[1]);
  output_ = FileDescriptor(fromChild[0]);
  pid_ = spawnWithPipes(argv, childInput.get(), childOutput.get());
}

ServingChild::~ServingChild() {
  // This must come before the wait: the child serves until its input closes, so waitpid would
  // otherwise block forever.
  input_.reset();
  int status;
  while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string ServingChild::nextLine(int timeoutMs) {
  for (;;) {
    // One read may bring several lines: after "a\nb\n" this call returns "a" and the next returns
    // "b" without polling.
    if (size_t end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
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

// ---- TestHttpsServer ------------------------------------------------------------

TestHttpsServer::TestHttpsServer(const std::string& package, const std::string& path,
                                 ServedAnswers answers) {
  const std::string packageFile = directory_ / "package";
  // The temporary stream is closed at the end of this statement, so the package is on file before
  // the server starts.
  std::ofstream(packageFile, std::ios::binary) << package;
  std::vector<std::string> argv = {KALVO_PYTHON3,  KALVO_TEST_SERVER,       "--package",
                                   packageFile,    "--path",                path,
                                   "--certs",      directory_ / "certs"};
  // 0 is a real limit and is passed on; only a negative value leaves the option out.
  if (answers.cutAfter >= 0) {
    argv.insert(argv.end(), {"--cut-after", std::to_string(answers.cutAfter)});
  }
  if (answers.endAfter >= 0) {
    argv.insert(argv.end(), {"--end-after", std::to_string(answers.endAfter)});
  }
  if (answers.ignoreRange) argv.push_back("--ignore-range");
  child_ = std::make_unique<ServingChild>(argv);
  // Making the CA and the certificate takes the openssl command a moment.
  std::istringstream ready(child_->nextLine(60000));
  ready >> port_ >> caFile_;
  if (port_.empty() || caFile_.empty()) {
    throw std::runtime_error("the test HTTPS server did not start");
  }
  url_ = "https://127.0.0.1:" + port_ + path;
}

std::vector<std::string> TestHttpsServer::ranges() {
  // Each request's line is printed before its answer goes out, so every
  // request whose answer the test has seen is there already.
  std::vector<std::string> found;
  for (const std::string& value : linesAfter(*child_, "range ")) {
    found.push_back(value == "-" ? "" : value);
  }
  return found;
}

// ---- TestSocksProxy -------------------------------------------------------------

TestSocksProxy::TestSocksProxy() {
  const std::string socket = directory_ / "socks";
  child_ = std::make_unique<ServingChild>(
      std::vector<std::string>{KALVO_PYTHON3, KALVO_TEST_SOCKS_PROXY, "--socket", socket});
  if (child_->nextLine(30000) != "ready") {
    throw std::runtime_error("the test SOCKS5 proxy did not start");
  }
  url_ = "socks5h://localhost" + socket;
}

std::vector<std::string> TestSocksProxy::connects() {
  // Each CONNECT's line is printed before the proxy answers it.
  return linesAfter(*child_, "connect ");
}
