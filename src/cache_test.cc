/*
 * Exercises the choice of cache base, the making and locking of the private cache directory, and
 * the digest of a copy in it, against real files, links, FIFOs and locks in temporary directories.
 * Results are compared as whole texts or error messages, so wording and the order of checks are
 * part of what is pinned. Environment, umask and working directory belong to the whole process;
 * the fixtures set them and put them back, so these tests must not share a process with parallel
 * ones. Cases that need a second user run only as root and switch identity in a child.
 */
#include "cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "digest.h"
#include "test.h"

namespace {

const char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Not the digest of any content here: setUpCache only pastes it into the final file's name, so a
// recognisable pattern is enough.
const char kSha[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Serves as user and group id alike. chown and setresuid take bare numbers, so no account with
// this id has to exist.
const uid_t kOtherUid = 4242;

// ---- cache base ----

struct BaseCase {
  const char* xdg;   // nullptr: unset
  const char* home;  // nullptr: unset
  const char* base;  // expected base, or nullptr when `error` is expected
  const char* error;
};

// An empty variable counts as unset: {"", "/home/u"} falls through to HOME and gives
// "/home/u/.cache". A relative XDG_CACHE_HOME is an error even when HOME is usable, as the "cache"
// row shows.
TEST(CacheBaseTest, Table) {
  const char kRelative[] = "path in $XDG_CACHE_HOME is relative";
  const char kUndefined[] = "neither $XDG_CACHE_HOME nor $HOME are defined";
  const BaseCase cases[] = {
      {"/var/cache/u", "/home/u", "/var/cache/u", nullptr},
      {"/var/cache/u/", nullptr, "/var/cache/u/", nullptr},  // cleaned later, not here
      {"", "/home/u", "/home/u/.cache", nullptr},
      {nullptr, "/home/u", "/home/u/.cache", nullptr},
      {nullptr, "home", "home/.cache", nullptr},  // HOME need not be absolute
      {"cache", "/home/u", nullptr, kRelative},
      {"./cache", nullptr, nullptr, kRelative},
      {nullptr, nullptr, nullptr, kUndefined},
      {"", "", nullptr, kUndefined},
      {nullptr, "", nullptr, kUndefined},
  };
  for (const BaseCase& c : cases) {
    // The null checks are needed: appending a null pointer to a std::string is undefined
    // behaviour.
    SCOPED_TRACE(std::string("XDG_CACHE_HOME=") + (c.xdg ? c.xdg : "<unset>") +
                 " HOME=" + (c.home ? c.home : "<unset>"));
    Result<std::string> base = cacheBase(c.xdg, c.home);
    if (c.base != nullptr) {
      EXPECT_FALSE(base.error) << base.error.message();
      EXPECT_EQ(base.value, c.base);
    } else {
      EXPECT_EQ(base.error.message(), c.error);
    }
  }
}

// ---- fixtures ----

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  // The temporary stream is destroyed at the end of this statement, so the content is flushed and
  // closed before chmod. The chmod then sets the exact mode whatever the umask, and allows a
  // read-only one such as 0444.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// digestFile's three results in one comparable text.
std::string describe(const Result<FileDigest>& result) {
  // A success ends in "error=" with nothing after it, so one comparison also catches an unexpected
  // error or a digest left in a failed result.
  return "sha=" + result.value.sha256 + " bytes=" + std::to_string(result.value.bytes) +
         " error=" + result.error.message();
}

// ---- digestFile ----

class DigestFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  TempDir dir_;
};

TEST_F(DigestFileTest, PrivateFilesAreReadWholeToTheirDigestAndSize) {
  writeFile(path("abc"), "abc");
  Result<FileDigest> abc = digestFile(path("abc"));
  EXPECT_EQ(describe(abc), describe({FileDigest{kAbcDigest, 3}, Error()}));

  writeFile(path("empty"), "");
  Result<FileDigest> empty = digestFile(path("empty"));
  EXPECT_EQ(describe(empty), describe({FileDigest{kEmptyDigest, 0}, Error()}));

  // Several buffers' worth and a ragged end.
  std::string large(3 * (1 << 20) + 7, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  writeFile(path("large"), large, 0444);  // permission bits are not examined
  // One update over the bytes in memory gives the expected value without reading a file, so a
  // mistake at a buffer boundary shows up. The fixed digests above pin the algorithm itself.
  Sha256 expected;
  expected.update(large);
  Result<FileDigest> measured = digestFile(path("large"));
  EXPECT_EQ(describe(measured),
            describe({FileDigest{expected.hex(), static_cast<int64_t>(large.size())}, Error()}));
}

TEST_F(DigestFileTest, OpenErrorsComeBackUnchangedWithoutDigest) {
  Result<FileDigest> missing = digestFile(path("missing"));
  // isNotFound must keep working on the returned error, because callers can tell an absent copy
  // from a refused one only if the open error is passed on as it is.
  EXPECT_TRUE(missing.error.isNotFound());
  EXPECT_EQ(describe(missing),
            "sha= bytes=0 error=open " + path("missing") + ": no such file or directory");

  // A link, even to a good private copy, is not followed.
  writeFile(path("copy"), "abc");
  // The target alone would pass every check, so the failure can only come from O_NOFOLLOW on the
  // last element.
  ASSERT_EQ(::symlink(path("copy").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(describe(digestFile(path("link"))),
            "sha= bytes=0 error=open " + path("link") + ": too many levels of symbolic links");
}

TEST_F(DigestFileTest, AnythingButAPrivateRegularFileIsReplaced) {
  ASSERT_EQ(::mkdir(path("directory").c_str(), 0700), 0);
  // No writer ever opens the FIFO: a blocking open would hang here.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  writeFile(path("linked"), "abc");
  // The second name raises the link count to 2 on the shared inode, so the first name, "linked",
  // is refused too.
  ASSERT_EQ(::link(path("linked").c_str(), path("second-name").c_str()), 0);
  // Each of these opens without error and is refused only by the check on the open descriptor: the
  // first two and /dev/null by type, "linked" by its link count.
  std::string cases[] = {path("directory"), path("fifo"), path("linked"), "/dev/null"};
  // Giving a file to another owner needs root, so the foreign file exists only then, and the same
  // condition guards its check below.
  if (::getuid() == 0) {
    writeFile(path("foreign"), "abc", 0644);
    ASSERT_EQ(::chown(path("foreign").c_str(), kOtherUid, kOtherUid), 0);
  }
  for (const std::string& file : cases) {
    EXPECT_EQ(describe(digestFile(file)), "sha= bytes=0 error=cache remplacé") << file;
  }
  if (::getuid() == 0) {
    EXPECT_EQ(describe(digestFile(path("foreign"))), "sha= bytes=0 error=cache remplacé");
  }
}

TEST_F(DigestFileTest, RootsFileIsReplacedForAnotherUserOrUnreadable) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The other user must be able to search the directory; otherwise all three opens would fail and
  // the owner check would not be reached.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  writeFile(path("readable"), "abc", 0644);
  writeFile(path("closed"), "abc", 0600);
  writeFile(path("own"), "abc", 0600);
  ASSERT_EQ(::chown(path("own").c_str(), kOtherUid, kOtherUid), 0);
  // The switch replaces the saved ids as well, so root cannot be regained afterwards. It therefore
  // belongs in the child's callback and not in the test body.
  std::string answer = inChild([&] {
    // The order matters: groups and group id go first, because once the user id has changed the
    // process no longer has the privilege to change them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
        ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      return std::string("cannot become another user");
    }
    // "readable" opens but belongs to root, "closed" already fails at the open, and "own" passes
    // with mode 0600 because its owner is the child's user.
    return describe(digestFile(path("readable"))) + "\n" + describe(digestFile(path("closed"))) +
           "\n" + describe(digestFile(path("own")));
  });
  EXPECT_EQ(answer, "sha= bytes=0 error=cache remplacé\n"
                    "sha= bytes=0 error=open " + path("closed") + ": permission denied\n"
                    "sha=" + std::string(kAbcDigest) + " bytes=3 error=");
}

// Bytes that differ from one offset to the next, so that a byte read at the
// wrong place changes the digest.
std::string patternBytes(size_t count) {
  std::string bytes(count, '\0');
  // Neighbours differ by 31, or by 32 where the quotient steps: offsets 0 and 1 hold 0 and 31,
  // offsets 4092 and 4093 hold 132 and 164 (modulo 256).
  for (uint64_t at = 0; at < count; ++at) bytes[at] = static_cast<char>(at * 31 + at / 4093);
  return bytes;
}

TEST(DigestFileReadErrorTest, ReadErrorPartWayKeepsTheDigestAndCountOfWhatWasRead) {
  if (std::string why = fuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // 1048576 + 12345 = 1060921 bytes.
  const size_t goodBytes = (1 << 20) + 12345;  // more than one buffer, then the failure
  TempDir dir;
  // "copy", a private regular file of the caller, reads fine up to goodBytes
  // and then fails with EIO, the way a failing disk does part-way through a file.
  const std::string good = patternBytes(goodBytes);
  FuseFileSystem fileSystem({.read = EIO});
  fileSystem.addFile("copy", good, 3 * goodBytes);
  std::string answer = fileSystem.runMounted(
      dir.path(), [&] { return describe(digestFile(dir.path() + "/copy")); });
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test. An
  // answer with that prefix is a reason to skip, not a digest text.
  if (answer.rfind("SKIP ", 0) == 0) GTEST_SKIP() << answer;
  Sha256 expected;
  expected.update(good);
  // The partial digest is returned next to the error and looks like any complete one, so a caller
  // has to test the error before using the digest.
  EXPECT_EQ(answer, describe({FileDigest{expected.hex(), static_cast<int64_t>(goodBytes)},
                              Error::text("read " + dir.path() + "/copy: input/output error")}));
}

TEST(DigestFileReadErrorTest, ReadErrorBeforeAnyByteGivesTheDigestOfEmptyInput) {
  // The process's own memory file is a private regular file whose first page
  // (address 0) is never mapped: the first read fails with EIO after 0 bytes,
  // so the digest is the one of empty input, not an empty text.
  Result<FileDigest> result = digestFile("/proc/self/mem");
  // An empty sha256 is kept for files refused before reading; here reading had begun, so the hash
  // of zero bytes is expected.
  EXPECT_EQ(describe(result),
            describe({FileDigest{kEmptyDigest, 0},
                      Error::text("read /proc/self/mem: input/output error")}));
}

// ---- setUpCache ----

// Sets (or, with nullopt, unsets) an environment variable for one test.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so it must outlive the object; the string literals used
  // here do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, since setenv or unsetenv may invalidate what
    // getenv returned. An empty old_ means the variable was unset, which differs from set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Gives each test its own home and an environment with both variables unset, so the account
// running the tests cannot influence the result. A test sets what it needs with a ScopedEnv in its
// body, which is undone before the fixture's own are.
class SetUpCacheTest : public ::testing::Test {
 protected:
  // With umask 022 the expected modes are exact: 0755 for the home, and 0700 and 0600 pass through
  // unchanged. The working directory is kept as a descriptor so that fchdir can return to it
  // without a path lookup.
  SetUpCacheTest() : oldMask_(::umask(022)), oldCwd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    home_ = dir_.path() + "/home";
    ::mkdir(home_.c_str(), 0755);
  }
  ~SetUpCacheTest() override {
    ::umask(oldMask_);
    // The destructor body runs before dir_ is destroyed, so the process has left the temporary
    // directory by then. ADD_FAILURE is used because the ASSERT macros cannot be used in a
    // destructor.
    if (oldCwd_.valid() && ::fchdir(oldCwd_.get()) != 0) ADD_FAILURE() << "cannot restore cwd";
  }
  // The version here must match the one passed in setUp, or the expected paths point beside the
  // directory made.
  std::string cacheDir(const std::string& base) const {
    return base + "/Torvanel/KALVO/installer-0.4.39";
  }
  Result<CacheSetup> setUp() { return setUpCache("0.4.39", kSha, "deb"); }

  TempDir dir_;
  std::string home_;
  ScopedEnv xdg_{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv homeEnv_{"HOME", std::nullopt};

 private:
  mode_t oldMask_;
  FileDescriptor oldCwd_;
};

mode_t modeOf(const std::string& path) {
  struct stat status;
  // lstat reports a link itself, not its target. 0 stands for a failed lookup and cannot be
  // mistaken for an existing file, whose type bits are never all zero.
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode;
}

// Whether another open file could take the lock now.
bool lockIsFree(const std::string& path) {
  // A flock belongs to the open file, not to the process, so a fresh open competes even with a
  // lock held by this same test. Read-only access suffices and also works for a directory.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A path that cannot be opened counts as not free, so expecting a free lock also requires that
  // the file exists.
  if (!file.valid()) return false;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
  ::flock(file.get(), LOCK_UN);
  return true;
}

TEST_F(SetUpCacheTest, FreshAccountGetsPrivateLayoutAndHeldLock) {
  ScopedEnv home("HOME", home_);
  const std::string base = home_ + "/.cache";
  const std::string lockPath = cacheDir(base) + "/installer.lock";
  {
    Result<CacheSetup> cache = setUp();
    ASSERT_FALSE(cache.error) << cache.error.message();
    EXPECT_EQ(cache.value.finalPath, cacheDir(base) + "/" + kSha + ".deb");
    for (const std::string& dir : {base, base + "/Torvanel", base + "/Torvanel/KALVO", cacheDir(base)}) {
      EXPECT_EQ(modeOf(dir), S_IFDIR | 0700) << dir;
    }
    EXPECT_EQ(modeOf(home_), S_IFDIR | 0755);  // existing: left alone
    EXPECT_EQ(modeOf(lockPath), S_IFREG | 0600);
    EXPECT_FALSE(lockIsFree(lockPath));
    EXPECT_FALSE(lockIsFree(cacheDir(base)));
    EXPECT_EQ(modeOf(cache.value.finalPath), 0u);  // only named here

    // The second attempt fails at the lock file and closes only its own descriptor. The first
    // holder's lock sits on another open file and must survive that.
    Result<CacheSetup> second = setUp();
    EXPECT_EQ(second.error.message(), "une installation KALVO est déjà en cours");
    EXPECT_FALSE(lockIsFree(lockPath)) << "the refused run must not release the holder's lock";
    EXPECT_FALSE(lockIsFree(cacheDir(base)));
  }
  EXPECT_TRUE(lockIsFree(lockPath));
  EXPECT_TRUE(lockIsFree(cacheDir(base)));

  // The next run reuses the same lock file.
  struct stat before;
  ASSERT_EQ(::stat(lockPath.c_str(), &before), 0);
  Result<CacheSetup> again = setUp();
  ASSERT_FALSE(again.error) << again.error.message();
  struct stat after;
  ASSERT_EQ(::stat(lockPath.c_str(), &after), 0);
  // The same inode shows that release leaves the lock file in place and that the next run opens it
  // instead of replacing it.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(SetUpCacheTest, ADirectoryLockedThroughAnotherOpenFileRefusesTheRun) {
  // As after the lock file of a running installer was removed: its lock
  // file is gone, its directory's lock is not. The refused run leaves the
  // lock file it made free again.
  ScopedEnv home("HOME", home_);
  const std::string dir = cacheDir(home_ + "/.cache");
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  // create_directories leaves 0755 under the fixture's umask, which the privacy check would refuse
  // before any lock is tried.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  FileDescriptor holder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(setUp().error.message(), "une installation KALVO est déjà en cours");
  EXPECT_TRUE(lockIsFree(dir + "/installer.lock")) << "the refused run kept the lock file locked";
  EXPECT_FALSE(lockIsFree(dir));
  // This descriptor is the only one on its open file, so closing it drops the lock.
  holder.reset();
  EXPECT_FALSE(setUp().error);
}

TEST_F(SetUpCacheTest, CacheDirectoryModesOfAnOrdinaryUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The lock file's open comes first: a closed directory fails there, as it
  // did before the directory had a lock of its own; one that can be written
  // and searched but not read fails at the directory's open for its lock.
  struct ModeCase {
    mode_t mode;
    const char* error;  // "<dir>" stands for the cache directory
  };
  // Neither 0000 nor 0300 has group or other bits, so both pass the privacy check. With 0300 the
  // lock file can be created, but opening the directory for reading fails.
  const ModeCase cases[] = {
      {0000, "open <dir>/installer.lock: permission denied"},
      {0300, "open <dir>: permission denied"},
      {0700, ""},
  };
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string base = dir_.path() + "/xdg";
  const std::string dir = cacheDir(base);
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  // Only the last directory changes owner. Its ancestors stay root's with mode 0755, which the
  // other user can search.
  ASSERT_EQ(::chown(dir.c_str(), kOtherUid, kOtherUid), 0);
  ScopedEnv xdg("XDG_CACHE_HOME", base);
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode));
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    std::string answer = inChild([&] {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
          ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
        return std::string("cannot become another user");
      }
      return setUp().error.message();
    });
    EXPECT_EQ(answer, std::regex_replace(c.error, std::regex("<dir>"), dir));
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    // Mode 0000 stops the run before a lock file is created, so there may be none to test. From
    // 0300 on it exists and must have been left unlocked.
    if (modeOf(dir + "/installer.lock") != 0) {
      EXPECT_TRUE(lockIsFree(dir + "/installer.lock"));
    }
    EXPECT_TRUE(lockIsFree(dir));
  }
}

TEST_F(SetUpCacheTest, MissingAncestorsOfTheBaseAreCreatedAndPathsCleaned) {
  // The cleaned form of this suffix is "/a/b/cache", which the expected paths below are built
  // from.
  ScopedEnv xdg("XDG_CACHE_HOME", dir_.path() + "//a/./b//cache/");
  ScopedEnv home("HOME", "relative-home-ignored");
  Result<CacheSetup> cache = setUp();
  ASSERT_FALSE(cache.error) << cache.error.message();
  const std::string base = dir_.path() + "/a/b/cache";
  EXPECT_EQ(cache.value.finalPath, cacheDir(base) + "/" + kSha + ".deb");
  for (const std::string& dir : {dir_.path() + "/a", dir_.path() + "/a/b", base, cacheDir(base)}) {
    EXPECT_EQ(modeOf(dir), S_IFDIR | 0700) << dir;
  }
}

TEST_F(SetUpCacheTest, RelativeHomeStaysRelative) {
  // The working directory itself is reached through a link: only the
  // elements of the relative path are examined, not how cwd was reached.
  ASSERT_EQ(::symlink(dir_.path().c_str(), (dir_.path() + "/via-link").c_str()), 0);
  ASSERT_EQ(::chdir((dir_.path() + "/via-link").c_str()), 0);
  // "sub" does not exist, so the path must be cleaned as text before any lookup: "./sub/../home/"
  // with "/.cache" becomes "home/.cache".
  ScopedEnv home("HOME", "./sub/../home/");
  Result<CacheSetup> cache = setUp();
  ASSERT_FALSE(cache.error) << cache.error.message();
  EXPECT_EQ(cache.value.finalPath,
            std::string("home/.cache/Torvanel/KALVO/installer-0.4.39/") + kSha + ".deb");
  // Looking through the absolute home confirms that the relative path was resolved from the
  // working directory set above.
  EXPECT_EQ(modeOf(cacheDir(home_ + "/.cache") + "/installer.lock"), S_IFREG | 0600);
}

TEST_F(SetUpCacheTest, BaseErrorsComeFirst) {
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "cache");
    ScopedEnv home("HOME", home_);
    EXPECT_EQ(setUp().error.message(), "path in $XDG_CACHE_HOME is relative");
  }
  // The block's variables are gone, so the fixture's unset state applies again.
  EXPECT_EQ(setUp().error.message(), "neither $XDG_CACHE_HOME nor $HOME are defined");
  // The base is settled before any directory is made, so neither failure leaves a trace.
  EXPECT_EQ(modeOf(home_ + "/.cache"), 0u);
}

TEST_F(SetUpCacheTest, NonDirectoryOnTheWayGivesMkdirError) {
  ScopedEnv home("HOME", home_);
  writeFile(home_ + "/.cache", "");
  // makeDirectories climbs from the deepest element until a lookup succeeds. That is the file at
  // .cache, so the message names it and not the full cache path.
  EXPECT_EQ(setUp().error.message(), "mkdir " + home_ + "/.cache: not a directory");
  ASSERT_EQ(::unlink((home_ + "/.cache").c_str()), 0);
  ASSERT_EQ(::mkdir((home_ + "/.cache").c_str(), 0755), 0);
  writeFile(home_ + "/.cache/Torvanel", "");
  EXPECT_EQ(setUp().error.message(), "mkdir " + home_ + "/.cache/Torvanel: not a directory");
}

TEST_F(SetUpCacheTest, SymbolicLinkAnywhereOnThePathIsRefused) {
  // Each case puts the real directory elsewhere and a link at one element.
  const std::string base = home_ + "/.cache";
  const std::string elements[] = {home_, base, base + "/Torvanel", base + "/Torvanel/KALVO",
                                  cacheDir(base)};
  for (const std::string& element : elements) {
    SCOPED_TRACE(element);
    std::filesystem::remove_all(home_);
    std::filesystem::remove_all(dir_.path() + "/real");
    ASSERT_TRUE(std::filesystem::create_directories(dir_.path() + "/real"));
    // Mode 0700 keeps the privacy check from being the reason for refusal when the link stands at
    // the last element.
    ASSERT_EQ(::chmod((dir_.path() + "/real").c_str(), 0700), 0);
    // Only the parent is made, so the element's own name stays free for the link.
    std::filesystem::create_directories(std::filesystem::path(element).parent_path());
    ASSERT_EQ(::symlink((dir_.path() + "/real").c_str(), element.c_str()), 0);
    ScopedEnv home("HOME", home_);
    // makeDirectories follows links and succeeds, creating the rest under "real". The refusal
    // comes from the element-by-element open that follows it.
    EXPECT_EQ(setUp().error.message(), "cache d’installation remplacé");
  }
}

TEST_F(SetUpCacheTest, FilesAreNamedInTheCheckedDirectoryAfterAParentIsSwappedForALink) {
  ScopedEnv home("HOME", home_);
  const std::string base = home_ + "/.cache";
  Result<CacheSetup> cache = setUp();
  ASSERT_FALSE(cache.error) << cache.error.message();
  const std::string decoy = dir_.path() + "/decoy";
  ASSERT_TRUE(std::filesystem::create_directories(cacheDir(decoy)));
  // The held descriptor follows the directory through the rename, while the old path will lead to
  // the decoy once the link is in place.
  ASSERT_EQ(::rename((base + "/Torvanel").c_str(), (base + "/checked").c_str()), 0);
  ASSERT_EQ(::symlink((decoy + "/Torvanel").c_str(), (base + "/Torvanel").c_str()), 0);

  FileAt final = cache.value.finalFile();
  EXPECT_EQ(final.path, cacheDir(base) + "/" + kSha + ".deb");  // messages keep the path
  ASSERT_FALSE(openFile(final, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600).error);
  // The file lands under the renamed parent although final.path still shows the old location: the
  // open goes by the descriptor and the bare name.
  EXPECT_EQ(modeOf(base + "/checked/KALVO/installer-0.4.39/" + kSha + ".deb"), S_IFREG | 0600);
  EXPECT_TRUE(std::filesystem::is_empty(cacheDir(decoy)));
}

TEST_F(SetUpCacheTest, OpenCacheDirectoryIsReportedAndLeftAsItIs) {
  ScopedEnv home("HOME", home_);
  const std::string dir = cacheDir(home_ + "/.cache");
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  // Each mode has a bit within 077: 0755 leaves 055, 0750 leaves 050 and 0701 leaves 001. A single
  // search bit for others is enough to refuse.
  for (mode_t mode : {0755, 0750, 0701}) {
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    EXPECT_EQ(setUp().error.message(), "cache d’installation non privé") << std::oct << mode;
    EXPECT_EQ(modeOf(dir), S_IFDIR | mode);
    // No lock file may appear: the privacy check has to stay ahead of the locking so that nothing
    // is written into a refused directory.
    EXPECT_EQ(modeOf(dir + "/installer.lock"), 0u);
  }
  if (::getuid() == 0) {
    // With the mode now correct, only the owner comparison can refuse the directory.
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), kOtherUid, kOtherUid), 0);
    EXPECT_EQ(setUp().error.message(), "cache d’installation non privé");
  }
}

}  // namespace
