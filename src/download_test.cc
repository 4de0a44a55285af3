#include "download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "digest.h"
#include "test.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;

// One table for both ways of the check: libcurl's parser, and the text check
// used where libcurl has no parser. They must agree on every row.
TEST(CheckDownloadURLTest, ParserAndTextCheckPassOnlyPlainHttpsURLs) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://artifacts.kalvo.invalid/downloads/artifacts/project-launchers/objects/ab12", true},
      {"HTTPS://artifacts.kalvo.invalid/p", true},  // the scheme is compared lower-cased
      {"hTtPs://h/p", true},
      {"https://127.0.0.1:8443/p", true},
      {"https://h/p?", true},   // an empty query
      {"https://h/p#", true},   // an empty fragment
      {"https://h/p?#", true},  // both, empty
      {"https://h", true},
      {"https://h/p@x", true},  // an at sign in the path is no user information
      {"https://h/p:q", true},  // nor is a colon there a scheme
      {"", false},
      {"not a url", false},
      {"artifacts.kalvo.invalid/p", false},
      {"http://h/p", false},
      {"ftp://h/p", false},
      {"httpss://h/p", false},
      {"https:h/p", false},  // no authority
      {"https://h/p?a=1", false},
      {"https://h/p#frag", false},
      {"https://h/p#?", false},  // a fragment "?"
      {"https://h/p??", false},  // a query "?"
      {"https://h?q", false},    // a query right after the host
      {"https://h#@x/p", false},
      {"https://user@h/p", false},
      {"https://user:pw@h/p", false},
      {"https://@h/p", false},  // an at sign with nothing before it still names a user
      {"https://:@h/p", false},
      {"https://h@other/p", false},
      {"https://h:8443@other", false},
      {"https:///u@evil.example/p", false},  // libcurl: user "u" at host "evil.example"
  };
  const std::pair<const char*, Error (*)(const std::string&)> checks[] = {
      {"parser", checkParsedDownloadURL},
      {"text", checkDownloadURLText},
      {"chosen", checkDownloadURL},
  };
  for (const Case& c : cases) {
    for (const auto& [name, check] : checks) {
      Error error = check(c.url);
      if (c.accepted) {
        EXPECT_FALSE(error) << name << ": " << c.url << ": " << error.message();
      } else {
        EXPECT_EQ(error.message(), "origine HTTPS invalide") << name << ": " << c.url;
      }
    }
  }
}

TEST(FormatTest, AnnouncementHasOneDecimalOfMegabytes) {
  EXPECT_EQ(formatAnnouncement(175619724), "Téléchargement de KALVO : 175.6 Mo à recevoir.\n");
  EXPECT_EQ(formatAnnouncement(75619724), "Téléchargement de KALVO : 75.6 Mo à recevoir.\n");
  EXPECT_EQ(formatAnnouncement(1), "Téléchargement de KALVO : 0.0 Mo à recevoir.\n");
  EXPECT_EQ(formatAnnouncement(2147483648), "Téléchargement de KALVO : 2147.5 Mo à recevoir.\n");
}

TEST(FormatTest, ProgressRoundsEveryFigureDown) {
  struct Case {
    int64_t received, total;
    const char* text;
  };
  const Case cases[] = {
      {999999, 1000000, "\r0 / 1 Mo (99%)"},
      {1, 1000000, "\r0 / 1 Mo (0%)"},
      {16384, 175619724, "\r0 / 175 Mo (0%)"},
      {87809862, 175619724, "\r87 / 175 Mo (50%)"},
      {175619723, 175619724, "\r175 / 175 Mo (99%)"},
      {175619724, 175619724, "\r175 / 175 Mo (100%)"},
      // Beyond 32 bits both in the sizes and in received × 100.
      {2147483647, 2147483648, "\r2147 / 2147 Mo (99%)"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatProgress(c.received, c.total), c.text);
}

// A private directory with a package of the test's own and `fetch`'s output
// collected in a file. The URL names a port where nothing listens, so any
// request that should not happen turns into a failure, unless the test
// serves the package.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    usePackage(300000);
    output_ = ::open((dir_ + "/output").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(output_, 0);
  }
  void TearDown() override {
    ::close(output_);
    ::unsetenv("SSL_CERT_FILE");
  }

  // A package of `size` bytes, and the row and paths that go with it.
  void usePackage(size_t size) {
    package_ = std::string(size, '\0');
    for (size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>(i * 7 + i / 251);
    Sha256 digest;
    digest.update(package_);
    row_.Kind = "deb";
    row_.Bytes = static_cast<int64_t>(package_.size());
    row_.SHA256 = digest.hex();
    urlPath_ = "/downloads/artifacts/project-launchers/objects/" + row_.SHA256;
    row_.URL = "https://127.0.0.1:9" + urlPath_;
    finalName_ = row_.SHA256 + ".deb";
    partialName_ = finalName_ + ".partial";
    finalPath_ = dir_ + "/" + finalName_;
    partialPath_ = dir_ + "/" + partialName_;
  }

  // Serves the package over HTTPS for the fetches that follow, answering
  // as `answers` says.
  std::unique_ptr<TestHttpsServer> serve(ServedAnswers answers = {}) {
    auto server = std::make_unique<TestHttpsServer>(package_, urlPath_, answers);
    row_.URL = server->url();
    ::setenv("SSL_CERT_FILE", server->caFile().c_str(), 1);
    return server;
  }

  Error fetchNow(std::chrono::nanoseconds deadlineLength = std::chrono::seconds(30)) {
    Deadline deadline(deadlineLength);
    DownloadClient client(std::chrono::seconds(30));
    // The cache directory open as the driver holds it; names relative to it.
    FileDescriptor directory(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const FileAt final{directory.get(), finalName_, finalPath_};
    return fetch(deadline, client, final, output_, row_);
  }
  std::string output() const { return readFile(dir_ + "/output"); }
  // `text` with "<partialName>" replaced by the partial file's name and
  // "<partial>" by its path.
  std::string withPaths(std::string text) const {
    text = std::regex_replace(text, std::regex("<partialName>"), partialName_);
    return std::regex_replace(text, std::regex("<partial>"), partialPath_);
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  static void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  TempDir temp_;
  std::string dir_ = temp_.path();
  std::string package_, urlPath_, finalName_, partialName_, finalPath_, partialPath_;
  packageRow row_;
  int output_ = -1;
};

TEST_F(FetchTest, AnInvalidURLTouchesNoFile) {
  row_.URL = "https://h/p?x";
  writeFile(partialPath_, "abc");
  EXPECT_EQ(fetchNow().message(), "origine HTTPS invalide");
  EXPECT_FALSE(fs::exists(finalPath_));
  EXPECT_EQ(readFile(partialPath_), "abc");
}

TEST_F(FetchTest, AVerifiedCopyIsReusedSilentlyWithoutLookingAtThePartialFile) {
  writeFile(finalPath_, package_);
  ASSERT_EQ(::mkdir(partialPath_.c_str(), 0700), 0);  // would be refused if looked at
  EXPECT_FALSE(fetchNow());
  EXPECT_EQ(output(), "");
  EXPECT_EQ(readFile(finalPath_), package_);
}

TEST_F(FetchTest, ACopyThatDiffersIsKeptAndRefused) {
  std::string sameSize = package_;
  sameSize[1000] ^= 1;
  for (const std::string& copy : {sameSize, package_.substr(1), package_ + "x"}) {
    writeFile(finalPath_, copy);
    EXPECT_EQ(fetchNow().message(),
              "copie en cache différente du paquet attendu ; fichier conservé");
    EXPECT_EQ(readFile(finalPath_), copy);
    EXPECT_FALSE(fs::exists(partialPath_));
  }
  EXPECT_EQ(output(), "");
}

TEST_F(FetchTest, ALinkAtTheFinalPathIsNotFollowed) {
  writeFile(dir_ + "/elsewhere", package_);
  fs::create_symlink(dir_ + "/elsewhere", finalPath_);
  EXPECT_EQ(fetchNow().message(), "open " + finalPath_ + ": too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(partialPath_));
}

TEST_F(FetchTest, PartialFilesThatAreNotOursToResumeAreLeftUntouched) {
  const std::string target = dir_ + "/target";
  writeFile(target, package_.substr(0, 10));
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"symbolic link", [&] { fs::create_symlink(target, partialPath_); }},
      {"directory", [&] { fs::create_directory(partialPath_); }},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(partialPath_.c_str(), 0600), 0); }},
      {"larger than the package", [&] { writeFile(partialPath_, package_ + "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    struct stat before;
    ASSERT_EQ(::lstat(partialPath_.c_str(), &before), 0);
    EXPECT_EQ(fetchNow().message(), "téléchargement partiel remplacé");
    struct stat after;
    ASSERT_EQ(::lstat(partialPath_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_FALSE(fs::exists(finalPath_));
    fs::remove(partialPath_);
  }
  EXPECT_EQ(readFile(target), package_.substr(0, 10));
  EXPECT_EQ(output(), "");
}

TEST_F(FetchTest, APartialFileWithASecondLinkIsNotPrivate) {
  writeFile(partialPath_, package_.substr(0, 1000));
  ASSERT_EQ(::link(partialPath_.c_str(), (dir_ + "/second").c_str()), 0);
  EXPECT_EQ(fetchNow().message(), "téléchargement partiel non privé");
  EXPECT_EQ(readFile(partialPath_), package_.substr(0, 1000));
}

TEST_F(FetchTest, APartialFileOfAnotherOwnerIsNotPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  writeFile(partialPath_, package_.substr(0, 1000));
  ASSERT_EQ(::chown(partialPath_.c_str(), 4242, 4242), 0);
  EXPECT_EQ(fetchNow().message(), "téléchargement partiel non privé");
  EXPECT_EQ(readFile(partialPath_), package_.substr(0, 1000));
}

TEST_F(FetchTest, ACompletePartialFileIsVerifiedWithoutARequest) {
  writeFile(partialPath_, package_);
  EXPECT_FALSE(fetchNow());
  EXPECT_EQ(output(), "\nPaquet vérifié.\n");
  EXPECT_EQ(readFile(finalPath_), package_);
  EXPECT_FALSE(fs::exists(partialPath_));
}

TEST_F(FetchTest, ACompletePartialFileWithAnotherDigestIsRemoved) {
  std::string other = package_;
  other[0] ^= 1;
  writeFile(partialPath_, other);
  EXPECT_EQ(fetchNow().message(), "intégrité du paquet refusée ; fichier invalide retiré");
  EXPECT_FALSE(fs::exists(partialPath_));
  EXPECT_FALSE(fs::exists(finalPath_));
  EXPECT_EQ(output(), "");
}

// Someone replaces the partial file's name while it is being read: the
// file now under that name is not the one that failed, and stays.
TEST_F(FetchTest, AFileSwappedInUnderThePartialNameIsNotRemoved) {
  if (std::string why = fuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string& partialName = partialName_;
  std::string other = package_;
  other[0] ^= 1;
  FuseFileSystem fileSystem({.replaceAfterRead = partialName});
  fileSystem.addFile(partialName, other, other.size());
  std::string answer = fileSystem.runMounted(dir_, [&] {
    std::string result = fetchNow().message() + "|";
    for (const std::string& path : fileSystem.paths()) result += path + " ";
    return result + "|" + fileSystem.contents(partialName);
  });
  if (answer.rfind("SKIP ", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "téléchargement partiel remplacé|" + partialName + " |swapped");
}

TEST_F(FetchTest, AnExpiredDeadlineLeavesTheNewPartialFileEmpty) {
  ::umask(022);
  Error error = fetchNow(std::chrono::nanoseconds(0));
  EXPECT_EQ(error.message(), "Get \"" + row_.URL + "\": context deadline exceeded");
  struct stat status;
  ASSERT_EQ(::lstat(partialPath_.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(output(), "");
}

TEST_F(FetchTest, AResumedPrefixIsKeptWhenTheRequestFails) {
  writeFile(partialPath_, package_.substr(0, 123456));
  Error error = fetchNow();
  EXPECT_EQ(error.message().rfind("Get \"" + row_.URL + "\": ", 0), 0u) << error.message();
  EXPECT_EQ(readFile(partialPath_), package_.substr(0, 123456));
}

// The system refuses to drop the prefix's pages from its cache (a sandbox
// that filters posix_fadvise): the prefix cannot be read from storage, so it
// cannot be trusted as the package's start. The partial file goes, and no
// request is sent.
TEST_F(FetchTest, APrefixThatCannotBeReadPastTheCacheIsNotResumed) {
  writeFile(partialPath_, package_.substr(0, 1000));
  std::unique_ptr<TestHttpsServer> server = serve();
  std::string answer = inChild([&] {
    const RefusedCall dropPages = {__NR_fadvise64, EPERM};
    if (std::string why = refuseCalls({dropPages}); !why.empty()) return "SKIP " + why;
    return fetchNow().message();
  });
  if (answer.rfind("SKIP ", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "fadvise " + partialPath_ + ": operation not permitted");
  EXPECT_EQ(temp_.entries(), std::vector<std::string>({"output"}));
  EXPECT_EQ(server->ranges(), std::vector<std::string>());
}

// Sets or clears the append-only flag of `path`; returns errno, or 0.
int setAppendOnly(const std::string& path, bool on) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  if (!file.valid() || ::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) != 0) return errno;
  flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
  return ::ioctl(file.get(), FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
}

// In an append-only directory nothing can be removed: the run must say that
// the invalid file stays, not that it was removed.
TEST_F(FetchTest, AnInvalidFileThatCannotBeRemovedIsNotToldAsRemoved) {
  std::string other = package_;
  other[0] ^= 1;
  writeFile(partialPath_, other);
  if (int errnum = setAppendOnly(dir_, true)) {
    GTEST_SKIP() << "no append-only directory here: " << systemDescription(errnum);
  }
  Error error = fetchNow();
  EXPECT_EQ(setAppendOnly(dir_, false), 0);
  EXPECT_EQ(error.message(), "unlink " + partialPath_ + ": operation not permitted");
  EXPECT_EQ(readFile(partialPath_), other);
}

// ---- A disk that fails to store what it was given ----------------------------------

// What a run on a FUSE file system left: its error, the files there, and
// whether the server (the "disk") stored the final file as the package.
std::string describeRun(Error error, FuseFileSystem& fileSystem, const std::string& finalName,
                        const std::string& package) {
  std::string files;
  for (const std::string& path : fileSystem.paths()) files += path + " ";
  const std::string stored = fileSystem.contents(finalName);
  return error.message() + "|" + files + "|" + (stored == package ? "stored" : "");
}

struct LostWriteCase {
  std::string what;
  size_t packageSize;
  FuseFaults faults;
  std::string error;  // of the first run; "<partial>" stands for the partial path
};

// The page cache is kept across opens, as on a local disk: after a failed
// write-back it still holds the right bytes, and a later fsync reports
// nothing. The first run must not leave a partial file that the second would
// resume from those cached bytes and publish while the disk holds others.
TEST_F(FetchTest, AFailedWriteBackRemovesThePartialFileAndTheNextRunDownloadsItAll) {
  if (std::string why = fuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  std::vector<LostWriteCase> cases;
  // Every errno that a write-back can leave, the ones once taken for
  // "unsupported" included: 20 MiB reach the wait of the write-back during
  // the transfer, 300 kB only the final fsync.
  for (int errnum : {EIO, ENOSPC, EDQUOT, EINVAL, EPERM, EOPNOTSUPP, ENOSYS, ESPIPE, ENOMEM,
                     EAGAIN}) {
    for (size_t size : {size_t{20} << 20, size_t{300000}}) {
      cases.push_back({systemDescription(errnum) + ", " + std::to_string(size) + " bytes", size,
                       {.write = errnum, .failingWrites = 2},
                       "sync <partial>: " + systemDescription(errnum)});
    }
  }
  // A file system that reports the failed write at the close (NFS does).
  cases.push_back({"close", 300000, {.flush = EIO, .failingFlushes = 1},
                   "close <partial>: input/output error"});
  for (const LostWriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    usePackage(c.packageSize);
    std::unique_ptr<TestHttpsServer> server = serve();
    FuseFileSystem fileSystem(c.faults, FuseCaching::writeBack);
    std::string answer = fileSystem.runMounted(dir_, [&] {
      std::string first = describeRun(fetchNow(), fileSystem, finalName_, package_);
      return first + "#" + describeRun(fetchNow(), fileSystem, finalName_, package_);
    });
    if (answer.rfind("SKIP ", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, withPaths(c.error) + "||#|" + finalName_ + " |stored");
    EXPECT_EQ(server->ranges(), std::vector<std::string>({"", ""}));
  }
}

// The network fails, and then the disk reports that it lost bytes of the
// file: the data sync still running when the transfer failed, or the close
// that follows (NFS writes back there). The result is waited for, not
// dropped, and the partial file goes: the next run would otherwise resume
// from bytes the disk never stored.
TEST_F(FetchTest, ADiskFailureAfterAFailedTransferRemovesThePartialFile) {
  if (std::string why = fuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string what;
    size_t packageSize;
    int64_t cutAfter;
    FuseFaults faults;
    std::string lost;  // the disk's error, after the network's
  };
  // The first data sync starts at 16 MiB; no write-back step comes after it
  // before the cut at 17 MiB, so nothing asks after it until the transfer
  // has failed.
  const Case cases[] = {
      {"a data sync", size_t{20} << 20, 17 << 20, {.fsync = EIO},
       "sync <partial>: input/output error"},
      {"the close", 300000, 100000, {.flush = EIO, .failingFlushes = 1},
       "close <partial>: input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    usePackage(c.packageSize);
    std::unique_ptr<TestHttpsServer> server = serve({.cutAfter = c.cutAfter});
    FuseFileSystem fileSystem(c.faults, FuseCaching::writeBack);
    std::string answer = fileSystem.runMounted(dir_, [&] {
      return describeRun(fetchNow(), fileSystem, finalName_, package_);
    });
    if (answer.rfind("SKIP ", 0) == 0) GTEST_SKIP() << answer;
    const std::string failed = "Get \"" + row_.URL + "\": ";
    const std::string lost = "\n" + withPaths(c.lost) + "||";
    EXPECT_EQ(answer.rfind(failed, 0), 0u) << answer;
    ASSERT_GE(answer.size(), lost.size()) << answer;
    EXPECT_EQ(answer.substr(answer.size() - lost.size()), lost) << answer;
  }
}

// A run that removed the partial file because the disk may have lost bytes
// of it must not promise that file to the next run ("reprise disponible",
// "fichiers conservés"): the disk's error says why it stopped. On a sound
// disk the same answers keep the file, and say so.
TEST_F(FetchTest, NoMessagePromisesAPartialFileThatTheRunRemoved) {
  if (std::string why = fuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string what;
    size_t packageSize;
    size_t prefix;  // bytes of the package in the partial file before the run
    ServedAnswers answers;
    FuseFaults faults;
    std::string result;  // describeRun's
  };
  const std::string interrupted = "téléchargement interrompu ; reprise disponible";
  const std::string refused = "reprise du téléchargement refusée ; fichiers conservés";
  const FuseFaults failedClose = {.flush = EIO, .failingFlushes = 1};
  const Case cases[] = {
      // The body ends cleanly at 17 MiB, after the data sync started at 16.
      {"a short body, then a failed data sync", size_t{20} << 20, 0, {.endAfter = 17 << 20},
       {.fsync = EIO}, "sync <partial>: input/output error||"},
      {"a short body, then a failed close", 300000, 0, {.endAfter = 100000}, failedClose,
       "close <partial>: input/output error||"},
      {"a refused resume, then a failed close", 300000, 1000, {.ignoreRange = true}, failedClose,
       "close <partial>: input/output error||"},
      {"a short body on a sound disk", 300000, 0, {.endAfter = 100000}, {},
       interrupted + "|<partialName> |"},
      {"a refused resume on a sound disk", 300000, 1000, {.ignoreRange = true}, {},
       refused + "|<partialName> |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    usePackage(c.packageSize);
    std::unique_ptr<TestHttpsServer> server = serve(c.answers);
    FuseFileSystem fileSystem(c.faults, FuseCaching::writeBack);
    if (c.prefix > 0) fileSystem.addFile(partialName_, package_.substr(0, c.prefix), c.prefix);
    std::string answer = fileSystem.runMounted(dir_, [&] {
      return describeRun(fetchNow(), fileSystem, finalName_, package_);
    });
    if (answer.rfind("SKIP ", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, withPaths(c.result));
  }
}

// The partial file had to go, and its removal failed: the run says so with
// the removal's own error after the disk's, and never as done, since every
// later run would resume from the file left there.
TEST_F(FetchTest, ALostPartialFileThatCannotBeRemovedIsReportedSo) {
  if (std::string why = fuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string what;
    FuseFaults faults;
    std::string lost;
  };
  const Case cases[] = {
      {"the final fsync", {.fsync = EIO, .unlink = EROFS}, "sync <partial>: input/output error"},
      {"the final close", {.flush = EIO, .failingFlushes = 1, .unlink = EROFS},
       "close <partial>: input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TestHttpsServer> server = serve();
    FuseFileSystem fileSystem(c.faults, FuseCaching::writeBack);
    std::string answer = fileSystem.runMounted(dir_, [&] {
      return describeRun(fetchNow(), fileSystem, finalName_, package_);
    });
    if (answer.rfind("SKIP ", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, withPaths(c.lost + "\nunlink <partial>: read-only file system|<partialName> |"));
  }
}

// Someone gives the partial file's name to another file during the run, and
// the disk then fails the one written: the file now under that name is not
// the one whose bytes were lost, and stays.
TEST_F(FetchTest, ALostPartialFileIsNotRemovedOnceItsNameHoldsAnother) {
  if (std::string why = fuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string what;
    FuseFaults faults;
    std::string error;
  };
  const Case cases[] = {
      // The sync before the prefix is read back passes; the final one fails.
      {"the final fsync", {.replaceAfterRead = partialName_, .fsync = EIO, .passingFsyncs = 1},
       "sync <partial>: input/output error"},
      // The name check before the rename sees the swap first.
      {"the final close", {.flush = EIO, .replaceAfterRead = partialName_, .failingFlushes = 1},
       "téléchargement partiel remplacé\nclose <partial>: input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TestHttpsServer> server = serve();
    // The prefix is re-read first, and the name swapped once it has been.
    FuseFileSystem fileSystem(c.faults);
    fileSystem.addFile(partialName_, package_.substr(0, 1000), 1000);
    std::string answer = fileSystem.runMounted(dir_, [&] {
      const std::string run = describeRun(fetchNow(), fileSystem, finalName_, package_);
      return run + "|" + fileSystem.contents(partialName_);
    });
    if (answer.rfind("SKIP ", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, withPaths(c.error + "|<partialName> ||swapped"));
  }
}

// The verified file has its final name, and the directory's fsync that
// would store that name fails: the download is not told as verified, and
// the name goes, as after any failed flush, unless it holds another file by
// then. A file system that cannot flush a directory at all (EINVAL) still
// publishes. A directory that cannot be opened for its flush stops the run
// before the rename, the complete partial file kept for the next run.
TEST_F(FetchTest, AFinalNameThatTheDiskDidNotStoreIsNotToldAsVerified) {
  if (std::string why = fuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string what;
    FuseFaults faults;
    std::string result;  // describeRun's, then what the final name holds
    bool verified;
  };
  const std::string& finalName = finalName_;
  const std::string failed = "sync " + dir_ + ": input/output error";
  // No prefix to read back, no write-back step in 300 kB: the one fsync that
  // passes is the partial file's, the next is the directory's.
  const Case cases[] = {
      {"a failed write", {.fsync = EIO, .passingFsyncs = 1}, failed + "|||", false},
      {"a removal that fails", {.fsync = EIO, .passingFsyncs = 1, .unlink = EROFS},
       failed + "\nunlink " + finalPath_ + ": read-only file system|" + finalName + " |stored|",
       false},
      {"the name given to another file",
       {.fsync = EIO, .passingFsyncs = 1, .replaceAtDirectorySync = finalName},
       failed + "|" + finalName + " ||swapped", false},
      {"no directory flush here", {.fsync = EINVAL, .passingFsyncs = 1},
       "|" + finalName + " |stored|", true},
      {"a directory that cannot be opened", {.opendir = EACCES},
       "open " + dir_ + ": permission denied|" + partialName_ + " ||", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::ftruncate(output_, 0), 0);
    ASSERT_EQ(::lseek(output_, 0, SEEK_SET), 0);
    std::unique_ptr<TestHttpsServer> server = serve();
    FuseFileSystem fileSystem(c.faults);
    std::string answer = fileSystem.runMounted(dir_, [&] {
      const std::string run = describeRun(fetchNow(), fileSystem, finalName, package_);
      return run + "|" + (fileSystem.contents(finalName) == "swapped" ? "swapped" : "");
    });
    if (answer.rfind("SKIP ", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, c.result);
    const std::string said = output();
    EXPECT_EQ(said.ends_with("\nPaquet vérifié.\n"), c.verified) << said;
  }
}

// Writes `bytes` through the mount to a new file at `path`, as a run that was
// stopped did: the file system fails the write-back, and the fsync that hears
// of it is this one, whose answer nobody reads again. With `leaveDirty`, no
// fsync: the bytes wait in the page cache, and the returned descriptor keeps
// them there (a close would write them back). Returns that descriptor, or
// none, and the fsync's errno (or 0) in `synced`.
FileDescriptor writeUnheard(const std::string& path, const std::string& bytes, bool leaveDirty,
                            int& synced) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  synced = 0;
  if (!file.valid() || writeAll(file.get(), path, bytes)) return FileDescriptor();
  if (leaveDirty) return file;
  synced = ::fsync(file.get()) == 0 ? 0 : errno;
  return FileDescriptor();
}

// How the resumed prefix got to be what the file system holds.
enum class PrefixState {
  givenToTheServer,  // the server holds the first 1000 bytes of the prefix, no cache
  writeBackFailedUnheard,  // the cache holds the prefix, the server other bytes
  dirtyWriteBackFails,     // the cache holds the prefix, dirty; its write-back will fail
};

// A resumed prefix that storage does not give back as the file was given it,
// while the page cache may still hold the bytes meant. The first run must
// not publish it, and must remove the partial file; the next downloads the
// whole package and publishes what the file system stored.
TEST_F(FetchTest, AResumedPrefixIsJudgedByWhatStorageGivesBack) {
  if (std::string why = fuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const size_t prefix = 200000;
  struct Case {
    std::string what;
    FuseFaults faults;
    PrefixState state;
    std::string error;  // of the first run; "<partial>" stands for the partial path
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      // Caught by the digest once the rest is downloaded.
      {"read back as other bytes", {.write = EIO, .failingWrites = 1},
       PrefixState::writeBackFailedUnheard, "intégrité du paquet refusée ; fichier invalide retiré",
       {"bytes=200000-", ""}},
      // Before any request.
      {"a read that fails", {.read = EIO}, PrefixState::givenToTheServer,
       "read <partial>: input/output error", {""}},
      {"a write-back that fails at the sync before the read", {.write = EIO, .failingWrites = 1},
       PrefixState::dirtyWriteBackFails, "sync <partial>: input/output error", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TestHttpsServer> server = serve();
    FuseFileSystem fileSystem(c.faults, FuseCaching::writeBack);
    if (c.state == PrefixState::givenToTheServer) {
      fileSystem.addFile(partialName_, package_.substr(0, 1000), prefix);
    }
    std::string answer = fileSystem.runMounted(dir_, [&] {
      int synced = 0;
      FileDescriptor dirty;
      if (c.state != PrefixState::givenToTheServer) {
        dirty = writeUnheard(partialPath_, package_.substr(0, prefix),
                             c.state == PrefixState::dirtyWriteBackFails, synced);
      }
      std::string first = describeRun(fetchNow(), fileSystem, finalName_, package_);
      dirty.reset();
      return std::to_string(synced) + "#" + first + "#" +
             describeRun(fetchNow(), fileSystem, finalName_, package_);
    });
    if (answer.rfind("SKIP ", 0) == 0) GTEST_SKIP() << answer;
    const std::string error = std::regex_replace(c.error, std::regex("<partial>"), partialPath_);
    const int synced = c.state == PrefixState::writeBackFailedUnheard ? EIO : 0;
    EXPECT_EQ(answer, std::to_string(synced) + "#" + error + "||#|" + finalName_ + " |stored");
    EXPECT_EQ(server->ranges(), c.ranges);
  }
}

}  // namespace
