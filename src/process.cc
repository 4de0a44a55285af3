#include "process.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>

extern char** environ;

namespace {

// glibc 2.34's posix_spawn_file_actions_addclosefrom_np, looked up at run
// time so that the program also starts on older C libraries.
using AddClosefrom = int (*)(posix_spawn_file_actions_t*, int);
AddClosefrom addClosefrom() {
  static const auto function = reinterpret_cast<AddClosefrom>(
      ::dlsym(RTLD_DEFAULT, "posix_spawn_file_actions_addclosefrom_np"));
  return function;
}

// Without addclosefrom: every descriptor from 3 up is marked close-on-exec
// instead, through /proc/self/fd. Returns an errno value, or 0.
int markInheritedCloseOnExec() {
  DIR* directory = ::opendir("/proc/self/fd");  // close-on-exec itself
  if (directory == nullptr) return errno;
  const int own = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name || fd < 3 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(directory);
  return 0;
}

// posix_spawn file actions that leave the child exactly its three standard
// streams: dup2 clears close-on-exec even when source and target are equal,
// and closefrom(3) also closes what this process inherited without
// close-on-exec, so no stray descriptor reaches a root child.
class StreamActions {
 public:
  StreamActions() { posix_spawn_file_actions_init(&actions_); }
  ~StreamActions() { posix_spawn_file_actions_destroy(&actions_); }
  StreamActions(const StreamActions&) = delete;
  StreamActions& operator=(const StreamActions&) = delete;

  // Returns an errno value, or 0.
  int set(const ChildStreams& streams) {
    const int sources[] = {streams.input, streams.output, streams.error};
    for (int target = 0; target < 3; ++target) {
      if (int rc = posix_spawn_file_actions_adddup2(&actions_, sources[target], target)) return rc;
    }
    if (AddClosefrom closefrom = addClosefrom()) return closefrom(&actions_, 3);
    return markInheritedCloseOnExec();
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// posix_spawn attributes that give the child SIGPIPE's default disposition:
// this process ignores it for its own messages, and an ignored signal would
// otherwise stay ignored in pkexec and the package manager.
class DefaultSignals {
 public:
  DefaultSignals() { posix_spawnattr_init(&attributes_); }
  ~DefaultSignals() { posix_spawnattr_destroy(&attributes_); }
  DefaultSignals(const DefaultSignals&) = delete;
  DefaultSignals& operator=(const DefaultSignals&) = delete;

  // Returns an errno value, or 0.
  int set() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    if (int rc = posix_spawnattr_setsigdefault(&attributes_, &signals)) return rc;
    return posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// "fork/exec <path>: <description>", keeping the errno: a caller can tell a
// program that is not installed (ENOENT) from one that failed.
Error startFailure(const std::string& path, int errnum) {
  return Error::system("fork/exec", path, errnum);
}

// "killed", "terminated": the system's description with a lower-case first letter.
std::string signalDescription(int signal) {
  // strsignal reads in English: the program never sets a locale.
  const char* description = ::strsignal(signal);
  std::string text = description ? description : "signal " + std::to_string(signal);
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error outcome(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error::text("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::text("signal: " + signalDescription(WTERMSIG(status)));
  return Error::text("wait status " + std::to_string(status));
}

}  // namespace

Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& arguments,
                           const ChildStreams& streams) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  StreamActions actions;
  if (int rc = actions.set(streams)) return {0, startFailure(path, rc)};
  DefaultSignals attributes;
  if (int rc = attributes.set()) return {0, startFailure(path, rc)};
  // posix_spawn, not posix_spawnp: the path is used as given, never searched for.
  pid_t child;
  if (int rc = posix_spawn(&child, path.c_str(), actions.get(), attributes.get(), argv.data(),
                           environ))
    return {0, startFailure(path, rc)};
  return {child, Error()};
}

Error waitProcess(pid_t child, const std::string& path) {
  int status;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return Error::system("wait", path, errno);
  }
  return outcome(status);
}

Error runProcess(const std::string& path, const std::vector<std::string>& arguments,
                 ChildStreams streams) {
  Result<pid_t> child = startProcess(path, arguments, streams);
  if (child.error) return child.error;
  return waitProcess(child.value, path);
}
