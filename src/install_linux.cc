#include "install_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "digest.h"
#include "process.h"

namespace {

const char kAdministratorRequired[] = "confirmation administrateur requise";
const char kInvalidStagingBase[] = "dossier système de préparation invalide";
const char kInvalidSource[] = "source du paquet d’installation invalide";
const char kDigestMismatch[] = "le paquet remis à l’installation ne correspond pas à son empreinte";
const char kInstalled[] =
    "KALVO est installé. Ouvrez-le depuis les applications. Vos données personnelles sont "
    "conservées.\n";

constexpr int kStagingAttempts = 10000;
constexpr size_t kCopyChunk = 128 * 1024;

// Root-owned and not writable by anyone else, or sticky: otherwise another
// user could rename our staging directory away and put one of theirs in its
// place between the copy and the package manager's run.
Error checkStagingBase() {
  struct stat base;
  if (::lstat(kStagingBase, &base) != 0) return Error::system("lstat", kStagingBase, errno);
  bool othersWrite = (base.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!S_ISDIR(base.st_mode) || base.st_uid != 0 || (othersWrite && !(base.st_mode & S_ISVTX)))
    return Error::text(kInvalidStagingBase);
  return Error();
}

Result<uint32_t> randomNumber() {
  uint32_t number;
  ssize_t n;
  do {
    n = ::getrandom(&number, sizeof number, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof number))
    return {0, Error::text("getrandom: " + systemDescription(n < 0 ? errno : EIO))};
  return {number, Error()};
}

// A fresh "kalvo-package-<n>" directory of mode 0700 under `base`. A random
// name that exists already (perhaps planted by another user in a sticky base)
// is never reused: mkdir fails and another number is drawn.
Result<std::string> makeStagingDirectory(const std::string& base) {
  std::string prefix = base;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  prefix += "kalvo-package-";
  for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
    Result<uint32_t> number = randomNumber();
    if (number.error) return {"", number.error};
    std::string path = prefix + std::to_string(number.value);
    if (::mkdir(path.c_str(), 0700) == 0) return {path, Error()};
    if (errno != EEXIST) return {"", Error::system("mkdir", path, errno)};
  }
  return {"", Error::system("mkdir", prefix + "*", EEXIST)};
}

// write(2) until the chunk is out; a write that takes nothing without an
// error is "short write" rather than a loop without end.
Error writeChunk(int fd, const std::string& path, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::system("write", path, errno);
    if (n == 0) return Error::text("short write");
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Error();
}

struct Copied {
  int64_t bytes = 0;
  std::string sha256;
};

// Copies at most `limit` bytes; each chunk is written before it is hashed, so
// the digest covers exactly the bytes that reached the staged file.
Result<Copied> copyAndHash(const SourceFile& source, int target, const std::string& targetPath,
                           int64_t limit, Sha256& digest) {
  std::vector<char> buffer(kCopyChunk);
  Copied copied;
  while (copied.bytes < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(buffer.size(), limit - copied.bytes));
    ssize_t n = ::read(source.fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {copied, Error::system("read", source.name, errno)};
    if (n == 0) break;
    if (Error error = writeChunk(target, targetPath, buffer.data(), static_cast<size_t>(n)))
      return {copied, error};
    digest.update(buffer.data(), static_cast<size_t>(n));
    copied.bytes += n;
  }
  copied.sha256 = digest.hex();
  return {copied, Error()};
}

// Everything of stagePackage between the directory's creation and its removal.
Error stageInto(const SourceFile& source, const std::string& directory, const StagedAction& action,
                const packageRow& row, Sha256& digest) {
  std::string staged = directory + "/kalvo." + row.Kind;
  Result<FileDescriptor> file = openFile(staged, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (file.error) return file.error;
  // One byte past the expected size is enough to see that the source grew.
  Result<Copied> copied = copyAndHash(source, file.value.get(), staged, row.Bytes + 1, digest);
  Error closed = file.value.close(staged);
  if (copied.error || closed) return Error::join({copied.error, closed});
  if (copied.value.bytes != row.Bytes || copied.value.sha256 != row.SHA256)
    return Error::text(kDigestMismatch);
  return action(staged);
}

Error removeEntry(int parent, const std::string& name, const std::string& path);

// Removes what the directory `fd` holds; takes ownership of `fd`. Names are
// read first and removed afterwards, so that removal does not disturb the
// reading of the directory.
Error removeContents(int fd, const std::string& path) {
  DIR* directory = ::fdopendir(fd);
  if (directory == nullptr) {
    int errnum = errno;
    ::close(fd);
    return Error::system("fdopendir", path, errnum);
  }
  std::vector<std::string> names;
  Error error;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) error = Error::system("readdirent", path, errno);
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const std::string& name : names) {
    Error removed = removeEntry(::dirfd(directory), name, path + "/" + name);
    if (!error) error = removed;
  }
  ::closedir(directory);
  return error;
}

// Removes `name` in the directory `parent`, and what it holds if it is a
// directory. Nothing is followed: unlinkat removes a symbolic link itself, and
// a directory is entered only through O_NOFOLLOW|O_DIRECTORY, so a link in the
// staging tree cannot steer root's removal to files elsewhere.
Error removeEntry(int parent, const std::string& name, const std::string& path) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return Error();
  int unlinkErrno = errno;
  if (unlinkErrno != EISDIR && unlinkErrno != EPERM)
    return Error::system("unlinkat", path, unlinkErrno);
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Error();
    if (errno == ENOTDIR || errno == ELOOP) return Error::system("unlinkat", path, unlinkErrno);
    return Error::system("openat", path, errno);
  }
  Error contents = removeContents(fd, path);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Error();
  int rmdirErrno = errno;
  // A member that could not go is the cause; "directory not empty" would hide it.
  return contents ? contents : Error::system("unlinkat", path, rmdirErrno);
}

// dpkg --install replaces an installed copy of any version. rpm --upgrade
// alone refuses the version already installed, which would fail every run
// after a first success (a repair, a forgotten earlier run); --replacepkgs
// lets it reinstall that version. No option forces either one past its own
// checks: what it refuses (a missing dependency, for rpm a newer version
// installed) ends the run with its status.
std::vector<std::string> packageManagerCommand(const std::string& kind,
                                               const std::string& stagedPath) {
  if (kind == "deb") return {kDpkg, "--install", stagedPath};
  return {kRpm, "--upgrade", "--replacepkgs", stagedPath};
}

// What the cache's final name holds once the package manager has run.
enum class FinalName { kHandedOver, kOther, kNothing, kUnexamined };

// Compares by device and inode with the file handed over: only that very
// file may be removed, or said to be kept, whatever was put at its name
// while the approval dialog or the package manager ran.
FinalName examineFinalName(const FileAt& final, const struct stat& handedOver) {
  Result<struct stat> now = statName(final);
  if (now.error) return now.error.isNotFound() ? FinalName::kNothing : FinalName::kUnexamined;
  if (now.value.st_dev == handedOver.st_dev && now.value.st_ino == handedOver.st_ino)
    return FinalName::kHandedOver;
  return FinalName::kOther;
}

// The closing lines of an installation that succeeded; the cached download
// is removed if the final name still holds it.
void reportInstalled(const FileAt& final, FinalName now) {
  if (now == FinalName::kHandedOver) {
    if (Error kept = unlinkName(final)) {
      writeMessage(STDOUT_FILENO,
                   "Le paquet a été installé. Le téléchargement reste dans le cache : " +
                       kept.message() + "\n");
    }
  } else if (now == FinalName::kNothing) {
    writeMessage(STDOUT_FILENO, "Le cache a changé pendant l’installation. Le téléchargement "
                                "n’est plus dans le cache.\n");
  } else {
    writeMessage(STDOUT_FILENO,
                 "Le cache a changé pendant l’installation. Le fichier actuel est conservé.\n");
  }
  writeMessage(STDOUT_FILENO, kInstalled);
}

// The error of an installation that failed: the download is said to be kept
// only while the final name still holds the file handed over.
Error installFailure(FinalName now, const Error& failure) {
  if (now == FinalName::kHandedOver)
    return Error::wrap("installation à vérifier, téléchargement conservé : %w", failure);
  return Error::wrap("installation à vérifier ; le téléchargement n’est plus dans le cache : %w",
                     failure);
}

}  // namespace

std::optional<uint32_t> parseUserId(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

Error acceptPackageInstall(packageRow row) {
  const char* variable = std::getenv("PKEXEC_UID");
  std::optional<uint32_t> owner = parseUserId(variable ? variable : "");
  if (!owner || ::geteuid() != 0) return Error::text(kAdministratorRequired);
  // Without a terminal the package manager reads /dev/null instead.
  Result<FileDescriptor> terminal = openFile("/dev/tty", O_RDONLY);
  return installFromDescriptor(SourceFile{STDIN_FILENO, "/dev/stdin"}, *owner,
                               terminal.error ? -1 : terminal.value.get(), row);
}

Error installFromDescriptor(const SourceFile& source, uint32_t owner, int terminal,
                            const packageRow& row) {
  if (::geteuid() != 0) return Error::text(kAdministratorRequired);
  if (Error error = checkStagingBase()) return error;
  StagedAction install = [&row, terminal](const std::string& stagedPath) {
    return runPackageManager(row.Kind, terminal, stagedPath);
  };
  return stagePackage(source, owner, kStagingBase, install, row);
}

Result<struct stat> packageSource(const SourceFile& source, uint32_t owner, const packageRow& row) {
  // By descriptor: the file that will be read, not whatever the name holds now.
  Result<struct stat> status = statDescriptor(source.fd, source.name);
  if (status.error) return status;
  const struct stat& s = status.value;
  // One link: a second name elsewhere would let its owner change the file
  // after this test.
  if (!S_ISREG(s.st_mode) || s.st_nlink != 1 || s.st_uid != owner || s.st_size != row.Bytes)
    status.error = Error::text(kInvalidSource);
  return status;
}

Error stagePackage(const SourceFile& source, uint32_t owner, const std::string& base,
                   const StagedAction& action, const packageRow& row) {
  Result<struct stat> checked = packageSource(source, owner, row);
  if (checked.error) return checked.error;
  // Before the directory is made: a run that cannot hash leaves none behind.
  Sha256 digest;
  if (digest.error()) return digest.error();
  Result<std::string> directory = makeStagingDirectory(base);
  if (directory.error) return directory.error;
  Error result = stageInto(source, directory.value, action, row, digest);
  Error removal = removeAll(directory.value);
  if (!removal) return result;
  return Error::join({result, Error::wrap("nettoyage du paquet temporaire : %w", removal)});
}

Error runPackageManager(const std::string& kind, int terminal, const std::string& stagedPath) {
  FileDescriptor devNull;
  if (terminal < 0) {
    Result<FileDescriptor> opened = openFile("/dev/null", O_RDONLY);
    if (opened.error) return opened.error;
    devNull = std::move(opened.value);
    terminal = devNull.get();
  }
  std::vector<std::string> command = packageManagerCommand(kind, stagedPath);
  return runProcess(command.front(), command,
                    ChildStreams{terminal, STDOUT_FILENO, STDERR_FILENO});
}

// Written with openat/unlinkat rather than std::filesystem::remove_all: the
// walk holds each directory open and never resolves a path twice, so a link
// swapped in between two steps cannot redirect it, and its errors read as the
// platform's ("unlinkat <path>: ...").
Error removeAll(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  Result<FileDescriptor> directory = openFile(parent, O_RDONLY | O_DIRECTORY);
  if (directory.error) return directory.error;
  return removeEntry(directory.value.get(), name, path);
}

Error requestPackageInstall(const SourceFile& package, const packageRow& row) {
  if (::geteuid() == 0) return installFromDescriptor(package, ::getuid(), STDIN_FILENO, row);
  // The hand-off path names this open file, not a file name: the elevated
  // child runs this very program even if its file is moved or replaced.
  Result<FileDescriptor> self = openFile("/proc/self/exe", O_RDONLY);
  if (self.error) return self.error;
  const std::string handOff =
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(self.value.get());
  writeMessage(STDOUT_FILENO,
               "Confirmez l’installation de KALVO dans la demande administrateur.\n");
  return runProcess(kElevationTool, {kElevationTool, handOff, "--install-verified"},
                    ChildStreams{package.fd, STDOUT_FILENO, STDERR_FILENO});
}

Error installCachedPackage(const FileAt& final, const packageRow& row, FileDescriptor& package) {
  // O_NOFOLLOW: a link planted at the final path would hand over another
  // file; O_NONBLOCK: a FIFO put there must not hang the open.
  Result<FileDescriptor> opened = openFile(final, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (opened.error) return opened.error;
  package = std::move(opened.value);
  const SourceFile source{package.get(), final.path};
  Result<struct stat> handedOver = packageSource(source, ::getuid(), row);
  if (handedOver.error) return handedOver.error;

  Error failed = requestPackageInstall(source, row);
  const FinalName now = examineFinalName(final, handedOver.value);
  if (failed) return installFailure(now, failed);
  reportInstalled(final, now);
  return Error();
}
