/*
 * Drives the installation code with real files, pipes, links and directories, and compares the
 * messages it returns. The cases share one content, kContent, and the row that describes it; a
 * case then bends one thing, such as the source, the moment it changes or the file system under
 * the staging base, and states which error must come out. stagePackage gets a lambda as its action
 * where the real run starts the package manager, so the tests see the staged file without
 * installing anything. Cases that need root, FUSE or fanotify are skipped or fail with a reason
 * where those are unavailable.
 */
#include "install_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "digest.h"
#include "test.h"

namespace {

namespace fs = std::filesystem;

// These repeat texts that install_linux.cc keeps in its own unnamed namespace, so a change of
// wording there must be made here too.
const char kInvalidSource[] = "source du paquet d’installation invalide";
const char kMismatch[] = "le paquet remis à l’installation ne correspond pas à son empreinte";
// Has to differ from the effective user of the test, which is root wherever this is used.
const uint32_t kOtherUser = 4242;

// Uses the same Sha256 class as the installer: the tests show that staged bytes and row agree, not
// that the hash itself is right.
std::string digestOf(const std::string& content) {
  Sha256 digest;
  digest.update(content);
  return digest.hex();
}

// A row that fits `content` exactly. The failing cases keep the row of kContent and vary the
// source, so the row is the fixed side of the comparison.
packageRow rowFor(const std::string& content) {
  packageRow row;
  row.Kind = "deb";
  row.Bytes = static_cast<int64_t>(content.size());
  row.SHA256 = digestOf(content);
  return row;
}

// The same bytes on each run, with values spread over the whole range so that text-mode or
// NUL-terminated handling would show. Byte 0 is 0; byte 1 is 7919 >> 3 = 989, which is 221 once
// cut to eight bits.
std::string packageContent(size_t bytes) {
  std::string content(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  return content;
}

// A file that cannot be opened reads as "", the same as an empty one, so compare with non-empty
// text to prove that a file exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A package file of the calling user, opened for reading as the installer
// hands it over.
struct OpenPackage {
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before reopen() opens it for reading.
  OpenPackage(const std::string& name, const std::string& content) : path(name) {
    std::ofstream(path, std::ios::binary) << content;
    reopen();
  }
  // Gives a new open file with its offset at 0. Tests that set a fanotify mark call it afterwards,
  // since the descriptor from the constructor was opened before the mark existed.
  void reopen() { fd = FileDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
  // Lends the descriptor without giving it up: the OpenPackage must outlive the SourceFile, and
  // reopen() makes an earlier one stale.
  SourceFile source() const { return SourceFile{fd.get(), path}; }
  std::string path;
  FileDescriptor fd;
};

// ---- "PKEXEC_UID" ----

struct UserIdCase {
  // Becomes part of the test's name, for which GoogleTest takes letters, digits and underscores,
  // without duplicates in one suite.
  const char* name;
  // A std::string rather than a C string, so that the case with a NUL inside keeps its full
  // length.
  std::string text;
  std::optional<uint32_t> id;
};

class UserIds : public ::testing::TestWithParam<UserIdCase> {};

// Compares optionals, so the valid id 0 and a refusal stay distinct.
TEST_P(UserIds, ParseAsUnsigned32BitDecimal) {
  EXPECT_EQ(parseUserId(GetParam().text), GetParam().id);
}

// 4294967295 is the largest 32-bit value; 4294967296 passes it with its last digit. The run of
// nines is refused at its tenth digit, 9999999999, long before the 64-bit sum could overflow.
// Leading zeros keep the sum at 0, so length alone refuses nothing. The fullwidth digit arrives as
// three bytes, none of them between '0' and '9'.
INSTANTIATE_TEST_SUITE_P(
    PkexecUid, UserIds,
    ::testing::Values(UserIdCase{"plain", "1000", 1000u},
                      UserIdCase{"leading_zeros", "0001000", 1000u}, UserIdCase{"zero", "0", 0u},
                      UserIdCase{"largest", "4294967295", 4294967295u},
                      UserIdCase{"zeros_then_largest", "0004294967295", 4294967295u},
                      UserIdCase{"empty", "", std::nullopt},
                      UserIdCase{"negative", "-1", std::nullopt},
                      UserIdCase{"plus_sign", "+1000", std::nullopt},
                      UserIdCase{"trailing_space", "1000 ", std::nullopt},
                      UserIdCase{"leading_space", " 1000", std::nullopt},
                      UserIdCase{"one_too_large", "4294967296", std::nullopt},
                      UserIdCase{"far_too_large", "99999999999999999999999", std::nullopt},
                      UserIdCase{"fullwidth_digit", "\xef\xbc\x91", std::nullopt},
                      UserIdCase{"hexadecimal", "0x10", std::nullopt},
                      UserIdCase{"embedded_nul", std::string("10\0", 3), std::nullopt}),
    [](const ::testing::TestParamInfo<UserIdCase>& param) {
      return std::string(param.param.name);
    });

// The bad id and the lack of root rights share one message, so it is in a run as root that this
// singles out the id check.
TEST(AcceptPackageInstall, RefusesAnAbsentOrMalformedUserIdBeforeAnythingElse) {
  const char* saved = getenv("PKEXEC_UID");
  // Copied because setenv and unsetenv below may invalidate the pointer from getenv; afterwards
  // `saved` serves just to tell whether the variable was set.
  std::string kept = saved ? saved : "";
  // The cast gives the list a single element type; a bare nullptr would be deduced as
  // std::nullptr_t and the loop would not compile.
  for (const char* value : {static_cast<const char*>(nullptr), "", "-1", "1000 ", "4294967296"}) {
    if (value) {
      setenv("PKEXEC_UID", value, 1);
    } else {
      unsetenv("PKEXEC_UID");
    }
    EXPECT_EQ(acceptPackageInstall(rowFor("x")).message(), "confirmation administrateur requise")
        << (value ? value : "(absent)");
  }
  // Put back as found, since the environment belongs to the whole process and later tests run in
  // it.
  if (saved) {
    setenv("PKEXEC_UID", kept.c_str(), 1);
  } else {
    unsetenv("PKEXEC_UID");
  }
}

// ---- packageSource ----

const std::string kContent = packageContent(5000);

// kSecondLink, kOtherOwner, kShort and kLong each break one condition of packageSource and meet
// the others, so dropping that condition from the code makes its case fail. The pipe, the
// directory and the device stand for what is no regular file.
enum class SourceKind {
  kRegular,
  kPipe,
  kDirectory,
  kCharacterDevice,
  kSecondLink,
  kOtherOwner,
  kShort,
  kLong
};

struct SourceCase {
  const char* name;
  SourceKind kind;
};

class PackageSources : public ::testing::TestWithParam<SourceCase> {};

// Starts from an acceptable file, then either spoils it through its name or descriptor, or puts
// `other` in its place. The expected row and owner stay the same throughout.
TEST_P(PackageSources, AreAcceptedOnlyAsTheUsersOwnSingleLinkFileOfExactSize) {
  TempDir dir;
  const SourceKind kind = GetParam().kind;
  // Giving a file to another user takes root, so this case is left out before anything is created.
  if (kind == SourceKind::kOtherOwner && geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  std::string content = kContent;
  if (kind == SourceKind::kShort) content.pop_back();
  if (kind == SourceKind::kLong) content.push_back('x');
  OpenPackage package(dir / "package.deb", content);
  int pipeEnds[2] = {-1, -1};
  FileDescriptor other;
  if (kind == SourceKind::kPipe) {
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    other.reset(pipeEnds[0]);
    // The write end is not needed: packageSource asks for the status and reads no data.
    close(pipeEnds[1]);
  } else if (kind == SourceKind::kDirectory) {
    other.reset(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else if (kind == SourceKind::kCharacterDevice) {
    other.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  } else if (kind == SourceKind::kSecondLink) {
    // Raises the link count of the inode that is already open, which a status by descriptor sees
    // as 2.
    ASSERT_EQ(link(package.path.c_str(), (dir / "second").c_str()), 0);
  } else if (kind == SourceKind::kOtherOwner) {
    // Changes the owner after the open, so the descriptor stays readable and ownership is the sole
    // reason to refuse.
    ASSERT_EQ(fchown(package.fd.get(), kOtherUser, kOtherUser), 0);
  }
  SourceFile source = other.valid() ? SourceFile{other.get(), "/dev/stdin"} : package.source();

  Result<struct stat> status = packageSource(source, geteuid(), rowFor(kContent));
  if (kind == SourceKind::kRegular) {
    ASSERT_FALSE(status.error) << status.error.message();
    struct stat expected;
    ASSERT_EQ(stat(package.path.c_str(), &expected), 0);
    // Device and inode together identify a file. installCachedPackage relies on these two fields
    // to tell whether the cache still holds the file it handed over.
    EXPECT_EQ(status.value.st_ino, expected.st_ino);
    EXPECT_EQ(status.value.st_dev, expected.st_dev);
  } else {
    EXPECT_EQ(status.error.message(), kInvalidSource);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PackageSources,
                         ::testing::Values(SourceCase{"regular", SourceKind::kRegular},
                                           SourceCase{"pipe", SourceKind::kPipe},
                                           SourceCase{"directory", SourceKind::kDirectory},
                                           SourceCase{"character_device",
                                                      SourceKind::kCharacterDevice},
                                           SourceCase{"second_hard_link", SourceKind::kSecondLink},
                                           SourceCase{"other_owner", SourceKind::kOtherOwner},
                                           SourceCase{"one_byte_short", SourceKind::kShort},
                                           SourceCase{"one_byte_long", SourceKind::kLong}),
                         [](const ::testing::TestParamInfo<SourceCase>& param) {
                           return std::string(param.param.name);
                         });

// Descriptor -1 makes the status call itself fail, before owner or size is looked at; the message
// carries the name from the SourceFile.
TEST(PackageSource, StatFailureIsTheSystemError) {
  Result<struct stat> status = packageSource(SourceFile{-1, "/dev/stdin"}, 0, rowFor(kContent));
  EXPECT_EQ(status.error.message(), "stat /dev/stdin: bad file descriptor");
}

// ---- stagePackage ----

// Descriptors of this process that name `path`.
int openDescriptorsOf(const std::string& path) {
  // Relies on each entry of /proc/self/fd being a link to the open file's absolute path, so `path`
  // must be absolute and still exist: the kernel appends " (deleted)" to the target of a removed
  // file. The iterator's own descriptor is listed too but names another directory.
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    // With an error code, a descriptor that closed since it was listed gives an empty path instead
    // of an exception.
    if (fs::read_symlink(entry.path(), ignored) == path) ++count;
  }
  return count;
}

// Sources live apart from the staging base, so an empty base_ after a run proves that the staging
// directory is gone.
class StagePackage : public ::testing::Test {
 protected:
  TempDir base_;
  TempDir sources_;
};

// The checks on the staged file sit inside the action because the directory exists just until
// stagePackage returns.
TEST_F(StagePackage, HandsTheCompleteClosedCopyToTheActionAndRemovesIt) {
  OpenPackage package(sources_ / "package.deb", kContent);
  std::string seen;
  // The base ends in a slash here, and the pattern below expects a single one:
  // makeStagingDirectory adds a slash where it is lacking.
  Error result = stagePackage(
      package.source(), geteuid(), base_.path() + "/",
      [&](const std::string& staged) {
        seen = staged;
        std::string directory = fs::path(staged).parent_path();
        // The number is an unsigned 32-bit value in decimal: no leading zeros, and ten digits at
        // most.
        EXPECT_TRUE(std::regex_match(
            staged, std::regex(base_.path() + "/kalvo-package-(0|[1-9][0-9]{0,9})/kalvo\\.deb")))
            << staged;
        struct stat dirStatus, fileStatus;
        EXPECT_EQ(lstat(directory.c_str(), &dirStatus), 0);
        EXPECT_EQ(lstat(staged.c_str(), &fileStatus), 0);
        EXPECT_TRUE(S_ISDIR(dirStatus.st_mode));
        // The mask takes in the set-id and sticky bits as well, so an unexpected one fails the
        // test too.
        EXPECT_EQ(dirStatus.st_mode & 07777, 0700u);
        EXPECT_EQ(dirStatus.st_uid, geteuid());
        EXPECT_TRUE(S_ISREG(fileStatus.st_mode));
        EXPECT_EQ(fileStatus.st_mode & 07777, 0600u);
        EXPECT_EQ(readFile(staged), kContent);
        // A descriptor still open for writing would mean that the action ran before the close,
        // whose error could then no longer stop it.
        EXPECT_EQ(openDescriptorsOf(staged), 0) << "the staged file is still open";
        return Error();
      },
      rowFor(kContent));
  EXPECT_FALSE(result) << result.message();
  // Proves that the action ran; without this, the checks inside it could be skipped unnoticed.
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(base_.entries(), std::vector<std::string>{});
}

TEST_F(StagePackage, ActionErrorIsReturnedUnchangedAndTheDirectoryRemoved) {
  OpenPackage package(sources_ / "package.rpm", kContent);
  packageRow row = rowFor(kContent);
  // The kind becomes the extension of the staged file, checked below as kalvo.rpm.
  row.Kind = "rpm";
  std::string seen;
  Error result = stagePackage(
      package.source(), geteuid(), base_.path(),
      [&](const std::string& staged) {
        seen = staged;
        // Leftovers of a package manager: the clean-up takes them too.
        fs::create_directories(fs::path(staged).parent_path() / "a/b");
        // A file two directories down makes removeEntry and removeContents call each other through
        // several levels before the staging directory itself can go.
        std::ofstream(fs::path(staged).parent_path() / "a/b/c") << "x";
        return Error::text("exit status 2");
      },
      row);
  EXPECT_EQ(result.message(), "exit status 2");
  EXPECT_EQ(fs::path(seen).filename(), "kalvo.rpm");
  EXPECT_EQ(base_.entries(), std::vector<std::string>{});
}

struct MismatchCase {
  const char* name;
  std::string content;  // what the source holds; the row is always kContent's
  std::string error;
};

class StageMismatches : public ::testing::TestWithParam<MismatchCase> {};

// The refusal comes at two stages. A wrong size is caught by packageSource before any directory is
// made; a changed byte passes that test and is found by the digest once the copy is complete and
// closed, so there the empty base also shows the clean-up.
TEST_P(StageMismatches, NeverReachTheActionAndLeaveNoDirectory) {
  TempDir base, sources;
  OpenPackage package(sources / "package.deb", GetParam().content);
  bool acted = false;
  Error result = stagePackage(
      package.source(), geteuid(), base.path(),
      [&](const std::string&) {
        acted = true;
        return Error();
      },
      rowFor(kContent));
  EXPECT_EQ(result.message(), GetParam().error);
  EXPECT_FALSE(acted);
  EXPECT_EQ(base.entries(), std::vector<std::string>{});
}

// Flipping the lowest bit is sure to change the byte and keeps the length: byte 2500 goes from
// 0xbf to 0xbe.
std::string withOneByteChanged() {
  std::string content = kContent;
  content[2500] ^= 1;
  return content;
}

// The row expects 5000 bytes; the sources hold 5000, 4999 and 5001.
INSTANTIATE_TEST_SUITE_P(
    Sources, StageMismatches,
    ::testing::Values(MismatchCase{"one_byte_changed", withOneByteChanged(), kMismatch},
                      MismatchCase{"one_byte_short", kContent.substr(1), kInvalidSource},
                      MismatchCase{"one_byte_long", kContent + "x", kInvalidSource}),
    [](const ::testing::TestParamInfo<MismatchCase>& param) {
      return std::string(param.param.name);
    });

// Changes the source file the moment the staging copy first reads it, after
// its status was tested: a fanotify permission event holds the read until
// `change` has run. The kernel decides at open time whether a file reports
// permission events, so the file must be opened after this is set up.
class ChangeOnFirstRead {
 public:
  // On failure this returns with ready() false and no thread, so callers must test ready().
  // FAN_CLASS_CONTENT is needed because plain notification groups cannot hold an access until it
  // is answered.
  ChangeOnFirstRead(const std::string& path, std::function<void()> change) {
    fanotify_ =
        FileDescriptor(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
    if (!fanotify_.valid() ||
        fanotify_mark(fanotify_.get(), FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0)
      return;
    ready_ = true;
    listener_ = std::thread([this, change] { listen(change); });
  }
  // The thread must be joined before the members go: it uses fanotify_ and stop_, and destroying a
  // joinable std::thread ends the program. It notices stop_ within about one poll interval of 50
  // ms.
  ~ChangeOnFirstRead() {
    stop_ = true;
    if (listener_.joinable()) listener_.join();
  }
  bool ready() const { return ready_; }

 private:
  // Runs on the listener thread while the reader is blocked in read(2). `change` may write or
  // truncate the marked file but must not read it: that read would raise an event which this very
  // thread has to answer.
  void listen(const std::function<void()>& change) {
    bool changed = false;
    while (!stop_) {
      pollfd wait{fanotify_.get(), POLLIN, 0};
      // A timeout or an interrupted poll leads back to the test of stop_; a blocking read here
      // would keep the destructor waiting.
      if (poll(&wait, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(fanotify_.get(), buffer, sizeof buffer);
      // One read may return several events. FAN_EVENT_NEXT lowers `n` as it advances, and
      // FAN_EVENT_OK ends the loop when no whole event is left or when the read failed.
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, n);
           event = FAN_EVENT_NEXT(event, n)) {
        // Must come before the answer: once the read is allowed, the copy could take the old
        // content. Later reads are allowed without a second change.
        if (!changed) change();
        changed = true;
        fanotify_response allow{event->fd, FAN_ALLOW};
        ssize_t ignored = write(fanotify_.get(), &allow, sizeof allow);
        (void)ignored;
        // The kernel opens a descriptor for each event, which the listener owns and would
        // otherwise leak.
        close(event->fd);
      }
    }
  }
  FileDescriptor fanotify_;
  bool ready_ = false;
  // Atomic because the destructor sets it while the listener thread reads it.
  std::atomic<bool> stop_{false};
  std::thread listener_;
};

TEST_F(StagePackage, SourceThatGrowsAfterItsStatusTestIsCopiedOneBytePastTheSizeOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "fanotify permission events need root";
  OpenPackage package(sources_ / "package.deb", kContent);
  ChangeOnFirstRead grow(package.path,
                         [&] { std::ofstream(package.path, std::ios::app) << "0123456789"; });
  ASSERT_TRUE(grow.ready()) << "fanotify unavailable";
  package.reopen();
  bool acted = false;
  Error result = stagePackage(
      package.source(), geteuid(), base_.path(),
      [&](const std::string&) {
        acted = true;
        return Error();
      },
      rowFor(kContent));
  EXPECT_EQ(result.message(), kMismatch);
  EXPECT_FALSE(acted);
  // The copy stopped one byte after the expected size, not at the end of the file.
  EXPECT_EQ(lseek(package.fd.get(), 0, SEEK_CUR), static_cast<off_t>(kContent.size() + 1));
  EXPECT_EQ(base_.entries(), std::vector<std::string>{});
}

TEST_F(StagePackage, SourceThatShrinksAfterItsStatusTestIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "fanotify permission events need root";
  OpenPackage package(sources_ / "package.deb", kContent);
  // The copy gets 4000 bytes, then an end of file, and 4000 is not the 5000 of the row. The
  // truncation itself reads nothing, so it raises no access event.
  ChangeOnFirstRead shrink(package.path,
                          [&] { EXPECT_EQ(truncate(package.path.c_str(), 4000), 0); });
  ASSERT_TRUE(shrink.ready()) << "fanotify unavailable";
  package.reopen();
  Error result = stagePackage(
      package.source(), geteuid(), base_.path(), [](const std::string&) { return Error(); },
      rowFor(kContent));
  EXPECT_EQ(result.message(), kMismatch);
  EXPECT_EQ(base_.entries(), std::vector<std::string>{});
}

// A regular file as the base makes mkdir fail with ENOTDIR. Only EEXIST leads to another random
// name, so this error returns at the first attempt.
TEST_F(StagePackage, StagingDirectoryCreationFailureIsTheSystemError) {
  OpenPackage package(sources_ / "package.deb", kContent);
  std::string notADirectory = sources_ / "package.deb";
  Error result = stagePackage(
      package.source(), geteuid(), notADirectory, [](const std::string&) { return Error(); },
      rowFor(kContent));
  EXPECT_TRUE(std::regex_match(
      result.message(),
      std::regex("mkdir " + notADirectory + "/kalvo-package-[0-9]+: not a directory")))
      << result.message();
}

// ---- Failures of the file system under the staging base ----

// What staging left in the file system standing for the staging base, as
// "directory", "directory file" or "" (nothing).
std::string leftOver(FuseFileSystem& fileSystem) {
  // A path that ends in a slash counts as a directory, any other as a file. A file without a
  // directory would give " file", with its leading space.
  bool directory = false, file = false;
  for (const std::string& path : fileSystem.paths()) (path.back() == '/' ? directory : file) = true;
  return std::string(directory ? "directory" : "") + (file ? " file" : "");
}

struct FaultCase {
  const char* name;
  // Error numbers for writing, closing and removing the directory, in that order; 0 lets the step
  // succeed.
  FuseFaults faults;
  bool acts;                // whether the action is reached
  const char* actionError;  // what the action returns, or nullptr for success
  std::string error;        // "<dir>" stands for the staging directory
  std::string leftOver;
};

class StagingFaults : public ::testing::TestWithParam<FaultCase> {};

// Runs stagePackage against a base mounted from the FUSE file system and compares message, whether
// the action ran, and what was left, in one string.
TEST_P(StagingFaults, GiveTheirErrorsJoinedInOrder) {
  if (std::string why = fuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const FaultCase& c = GetParam();
  TempDir base, sources;
  OpenPackage package(sources / "package.deb", kContent);
  // The staging base fails every write, every close of the staged file or the
  // removal of the staging directory, as the case says.
  FuseFileSystem fileSystem(c.faults);
  std::string answer = fileSystem.runMounted(base.path(), [&]() -> std::string {
    bool acted = false;
    Error result = stagePackage(
        package.source(), geteuid(), base.path(),
        [&](const std::string&) {
          acted = true;
          return c.actionError ? Error::text(c.actionError) : Error();
        },
        rowFor(kContent));
    // Joined with "|" because the mounted run returns a single string. The leftovers are listed
    // here, after stagePackage has finished its own clean-up.
    return result.message() + "|" + (acted ? "acted" : "") + "|" + leftOver(fileSystem);
  });
  if (answer.rfind("SKIP ", 0) == 0) GTEST_SKIP() << answer;
  std::string expected =
      std::regex_replace(c.error, std::regex("<dir>"), base.path() + "/kalvo-package-N") + "|" +
      (c.acts ? "acted" : "") + "|" + c.leftOver;
  // The random number of the staging directory becomes N on both sides. For a failed write the
  // result is "write <base>/kalvo-package-N/kalvo.deb: no space left on device||": no action,
  // nothing left.
  EXPECT_EQ(std::regex_replace(answer, std::regex("kalvo-package-[0-9]+"), "kalvo-package-N"),
            expected);
}

// A failed write does not skip the close, so both errors appear, in that order. A failed close
// stops the action even though all bytes were written. Where the removal fails with EBUSY, the
// staged file is already gone and the directory alone remains; its error follows the earlier one,
// or stands alone after a success.
INSTANTIATE_TEST_SUITE_P(
    FileSystem, StagingFaults,
    ::testing::Values(
        FaultCase{"write_and_close_fail",
                  {ENOSPC, EIO, 0},
                  false,
                  nullptr,
                  "write <dir>/kalvo.deb: no space left on device\n"
                  "close <dir>/kalvo.deb: input/output error",
                  ""},
        FaultCase{"write_fails",
                  {ENOSPC, 0, 0},
                  false,
                  nullptr,
                  "write <dir>/kalvo.deb: no space left on device",
                  ""},
        FaultCase{"close_fails",
                  {0, EIO, 0},
                  false,
                  nullptr,
                  "close <dir>/kalvo.deb: input/output error",
                  ""},
        FaultCase{"clean_up_fails_after_success",
                  {0, 0, EBUSY},
                  true,
                  nullptr,
                  "nettoyage du paquet temporaire : unlinkat <dir>: device or resource busy",
                  "directory"},
        FaultCase{"clean_up_fails_after_failure",
                  {0, 0, EBUSY},
                  true,
                  "exit status 2",
                  "exit status 2\n"
                  "nettoyage du paquet temporaire : unlinkat <dir>: device or resource busy",
                  "directory"},
        FaultCase{"write_and_clean_up_fail",
                  {ENOSPC, 0, EBUSY},
                  false,
                  nullptr,
                  "write <dir>/kalvo.deb: no space left on device\n"
                  "nettoyage du paquet temporaire : unlinkat <dir>: device or resource busy",
                  "directory"}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// ---- installCachedPackage ----

// Standard output sent to a file for as long as this lives.
class StdoutCapture {
 public:
  // Redirects the descriptor itself, not std::cout, because the installer addresses its messages
  // to STDOUT_FILENO. `out` closes at the end of the constructor, while descriptor 1 keeps the
  // file open.
  StdoutCapture() : file_(dir_ / "stdout") {
    FileDescriptor out(open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    saved_ = dup(STDOUT_FILENO);
    dup2(out.get(), STDOUT_FILENO);
  }
  ~StdoutCapture() { restore(); }
  // Ends the capture before reading, so what is printed afterwards, failure reports included, goes
  // to the real output again.
  std::string text() {
    restore();
    return readFile(file_);
  }

 private:
  // Called by both text() and the destructor; saved_ falls back to -1 so that the second call does
  // nothing.
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  // Declared before file_, whose initialiser uses it, and destroyed after the destructor has
  // restored the output.
  TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

// kMissing and kSymlink fail in the open; the others are opened and then refused by packageSource.
enum class CachedKind { kMissing, kSymlink, kFifo, kSecondLink, kShort, kDirectory };

struct CachedCase {
  const char* name;
  CachedKind kind;
  std::string error;  // "<path>" stands for the final path
  bool opened;        // whether the driver is left holding an open file
};

class CachedPackages : public ::testing::TestWithParam<CachedCase> {};

// An unwrapped error shows that the refusal came before the request, whose errors gain the prefix
// "installation à vérifier". The empty output agrees: an unprivileged request announces itself
// before it starts the elevation tool.
TEST_P(CachedPackages, AreRefusedBeforeAnyMessageOrApprovalRequest) {
  const CachedCase& c = GetParam();
  TempDir cache;
  const std::string finalPath = cache / "final.deb";
  // Holds exactly the content of the row, so a symbolic link to it would be accepted if the open
  // followed it.
  const std::string other = cache / "other.deb";
  std::ofstream(other, std::ios::binary) << kContent;
  switch (c.kind) {
    case CachedKind::kMissing:
      break;
    case CachedKind::kSymlink:
      fs::create_symlink(other, finalPath);
      break;
    case CachedKind::kFifo:
      // Nobody writes to it: an open without O_NONBLOCK would hang here.
      ASSERT_EQ(mkfifo(finalPath.c_str(), 0600), 0);
      break;
    case CachedKind::kSecondLink:
      fs::create_hard_link(other, finalPath);
      break;
    case CachedKind::kShort:
      std::ofstream(finalPath, std::ios::binary) << kContent.substr(1);
      break;
    case CachedKind::kDirectory:
      fs::create_directory(finalPath);
      break;
  }
  // O_PATH is enough for a descriptor that serves as the starting point of a lookup by name.
  FileDescriptor directory(open(cache.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  FileDescriptor package;
  StdoutCapture output;
  const FileAt final{directory.get(), "final.deb", finalPath};
  Error error = installCachedPackage(final, rowFor(kContent), package);
  EXPECT_EQ(output.text(), "");
  EXPECT_EQ(error.message(), std::regex_replace(c.error, std::regex("<path>"), finalPath));
  EXPECT_EQ(package.valid(), c.opened);
  // Tests that refusing the final path did not remove the file it links to.
  EXPECT_TRUE(fs::exists(fs::symlink_status(other)));
}

// O_NOFOLLOW turns the link into ELOOP, "too many levels of symbolic links". A directory can be
// opened for reading, so it is the status test that refuses it, with the file left open.
INSTANTIATE_TEST_SUITE_P(
    FinalPath, CachedPackages,
    ::testing::Values(CachedCase{"missing", CachedKind::kMissing,
                                 "open <path>: no such file or directory", false},
                      CachedCase{"symbolic_link", CachedKind::kSymlink,
                                 "open <path>: too many levels of symbolic links", false},
                      CachedCase{"fifo", CachedKind::kFifo, kInvalidSource, true},
                      CachedCase{"second_hard_link", CachedKind::kSecondLink, kInvalidSource, true},
                      CachedCase{"one_byte_short", CachedKind::kShort, kInvalidSource, true},
                      CachedCase{"directory", CachedKind::kDirectory, kInvalidSource, true}),
    [](const ::testing::TestParamInfo<CachedCase>& param) {
      return std::string(param.param.name);
    });

// ---- removeAll ----

TEST(RemoveAll, RemovesTheTreeWithoutFollowingLinks) {
  TempDir dir;
  // Target of the links planted in the tree; it lies beside the tree and must survive its removal.
  const std::string outside = dir / "outside";
  fs::create_directories(outside + "/kept");
  std::ofstream(outside + "/kept/file") << "x";
  const std::string tree = dir / "kalvo-package-7";
  fs::create_directories(tree + "/a/b/c");
  std::ofstream(tree + "/a/b/c/file") << "x";
  std::ofstream(tree + "/kalvo.deb") << "x";
  // Placed one level down, so that the descent into `a` has to leave links alone as well, not just
  // the first step.
  fs::create_directory_symlink(outside, tree + "/a/to-directory");
  fs::create_symlink(outside + "/kept/file", tree + "/to-file");
  fs::create_symlink("/nonexistent", tree + "/dangling");
  ASSERT_EQ(mkfifo((tree + "/a/fifo").c_str(), 0600), 0);

  // The call in the message runs only if the first one failed; it tries the removal again and
  // shows that second attempt's error.
  EXPECT_FALSE(removeAll(tree)) << removeAll(tree).message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(readFile(outside + "/kept/file"), "x");
  EXPECT_EQ(removeAll(tree).message(), "") << "a missing tree is already removed";
}

// removeAll opens the parent and unlinks the last name in it, so a link given as the path goes in
// the first unlinkat and its target is not entered.
TEST(RemoveAll, ASymbolicLinkAtTheTopIsRemovedNotFollowed) {
  TempDir dir;
  fs::create_directories(dir / "target/inner");
  fs::create_directory_symlink(dir / "target", dir / "link");
  EXPECT_FALSE(removeAll(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "target/inner"));
  // symlink_status looks at the link itself; a plain exists would report on its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
}

}  // namespace
