/*
 * Exercises the making of a release on real files: packages are measured into a contract, which is
 * then written beside its build settings. Tests of refusals start from an input known to be good
 * and spoil one part of it, so that the error can be put down to that part. Expected values are
 * worked out apart from the code under test where possible, by hashing the packages again or
 * reading the written files back. The fixture's scratch directory holds whatever a test writes.
 */
#include "release_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "digest.h"
#include "release_data.h"
#include "test.h"

namespace {

namespace fs = std::filesystem;

class ReleaseToolTest : public ::testing::Test {
 protected:
  // `name` may hold a subdirectory, which must already exist. The stream is a temporary, closed at
  // the end of its statement, so the bytes are in the file before the path is returned.
  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // A file that cannot be opened reads as "", just like an empty one; a test that must tell them
  // apart has to check existence itself.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The tests' real packages of KALVO 0.4.39 (tests/packages/make_packages.sh).
  static std::string package(const std::string& kind) {
    return std::string(KALVO_TEST_PACKAGES) + "/kalvo-0.4.39." + kind;
  }
  ReleaseInput validInput() {
    return {"0.4.39", "artifacts.kalvo.invalid", package("rpm"), package("deb")};
  }

  // Must stay declared before `dir_`, whose initialiser calls it: members are initialised in
  // declaration order. Its destructor removes the whole tree after the test.
  TempDir temp_;
  std::string dir_ = temp_.path();
};

// A round trip: the built-in document is decoded and formatted again, so a changed indent, member
// order or final line feed fails here.
TEST_F(ReleaseToolTest, FormatGivesTheStoredLayoutByteForByte) {
  Result<contract> builtIn = decodeContract(contractJSON());
  ASSERT_FALSE(builtIn.error);
  EXPECT_EQ(formatContract(builtIn.value), contractJSON());
}

TEST_F(ReleaseToolTest, BuildMeasuresBothFilesRpmFirst) {
  Result<contract> release = buildRelease(validInput());
  ASSERT_FALSE(release.error) << release.error.message();
  ASSERT_EQ(release.value.Packages.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const packageRow& row = release.value.Packages[i];
    const std::string kind = i == 0 ? "rpm" : "deb";
    const std::string bytes = read(package(kind));
    // Hashes the bytes in one go, independently of the measuring done through the descriptor in
    // buildRelease.
    Sha256 digest;
    digest.update(bytes);
    EXPECT_EQ(row.Kind, kind);
    EXPECT_EQ(row.Filename, "kalvo-0.4.39." + kind);
    EXPECT_EQ(row.Bytes, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(row.SHA256, digest.hex());
    EXPECT_EQ(row.URL, objectURLPrefixFor("artifacts.kalvo.invalid") + row.SHA256);
  }
}

TEST_F(ReleaseToolTest, BuildRefusesWhatWouldMakeAnInvalidContract) {
  struct Case {
    const char* name;
    ReleaseInput input;
    const char* error_start;
  };
  ReleaseInput good = validInput();
  // A genuine 0.4.39 deb under another version's name: the name is checked before the package's
  // content, so the name error is the one expected.
  std::string renamed = file("kalvo-0.4.40.deb", read(good.debPath));
  const Case cases[] = {
      {"version_of_two_numbers", {"0.4", good.downloadHost, good.rpmPath, good.debPath}, "version invalide"},
      {"version_with_leading_zero", {"0.04.39", good.downloadHost, good.rpmPath, good.debPath}, "version invalide"},
      {"host_with_slash", {"0.4.39", "a.invalid/x", good.rpmPath, good.debPath}, "hôte de téléchargement invalide"},
      {"host_only_colon", {"0.4.39", ":", good.rpmPath, good.debPath}, "hôte de téléchargement invalide"},
      {"file_name_of_other_version", {"0.4.39", good.downloadHost, good.rpmPath, renamed}, "nom de fichier invalide"},
      {"kinds_swapped", {"0.4.39", good.downloadHost, good.debPath, good.rpmPath}, "nom de fichier invalide"},
      {"missing_file", {"0.4.39", good.downloadHost, dir_ + "/kalvo-0.4.39.rpm.gone", good.debPath}, "open "},
  };
  for (const Case& c : cases) {
    Result<contract> release = buildRelease(c.input);
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(release.error.message().rfind(c.error_start, 0), 0u)
        << c.name << ": " << release.error.message();
  }
}

TEST_F(ReleaseToolTest, HostNamesAreLabelsWithAnOptionalPort) {
  for (const char* good : {"a", "downloads.kalvo.invalid", "x-1.example", "h.invalid:8443", "127.0.0.1"})
    EXPECT_TRUE(isDownloadHost(good)) << good;
  // The split is at the first colon, so "a:b:c" has the port "b:c", refused for its non-digits.
  // "a." ends in an empty label, and "h:65536" has a permitted length but is one above the range.
  for (const char* bad : {"", ":", "host:", "a:b:c", "-", "..", "a..b", ".a", "a.", "-a.b", "a-.b",
                          "h:0", "h:65536", "h:8a", "a b", "a/b", "a@b", "h\"x"})
    EXPECT_FALSE(isDownloadHost(bad)) << bad;
}

// A port with leading zeros names the same port, but libcurl reads the URL
// back without them: the release tool refuses to write such a host, while
// the check of a release written before reads it and shows what it does.
TEST_F(ReleaseToolTest, APortWithLeadingZerosIsAHostButNoDownloadHost) {
  // "00443" has five digits, the longest port accepted, and still counts as 443; only the stricter
  // check looks at its first digit.
  for (const char* padded : {"h.invalid:0443", "h.invalid:00443", "h:01"}) {
    EXPECT_TRUE(isHostWithPort(padded)) << padded;
    EXPECT_FALSE(isDownloadHost(padded)) << padded;
  }
  // Port 10 shows that a zero after the first digit is fine.
  for (const char* plain : {"h.invalid:443", "h.invalid:10", "h.invalid"})
    EXPECT_TRUE(isDownloadHost(plain)) << plain;
  ReleaseInput input = validInput();
  input.downloadHost = "downloads.example.com:0443";
  EXPECT_EQ(buildRelease(input).error.message(),
            "hôte de téléchargement invalide : downloads.example.com:0443");
}

TEST_F(ReleaseToolTest, EmptyPackageIsOutOfRange) {
  std::string sub = dir_ + "/empty";
  fs::create_directory(sub);
  std::ofstream(sub + "/kalvo-0.4.39.rpm").flush();
  ReleaseInput input = validInput();
  // The base name is the expected one, so the name check passes and the size of 0, below the
  // minimum of 1, is what gets refused.
  input.rpmPath = sub + "/kalvo-0.4.39.rpm";
  EXPECT_EQ(buildRelease(input).error.message().rfind("taille hors limites", 0), 0u);
}

TEST_F(ReleaseToolTest, WriteLeavesTwoCompleteFilesAndNothingElse) {
  Result<contract> release = buildRelease(validInput());
  ASSERT_FALSE(release.error);
  std::string out = dir_ + "/out";
  fs::create_directory(out);
  ASSERT_FALSE(writeReleaseDirectory(out, release.value, "artifacts.kalvo.invalid"));
  std::string document = read(out + "/contract.json");
  EXPECT_EQ(document, formatContract(release.value));
  EXPECT_FALSE(parseContract(document, "0.4.39", objectURLPrefixFor("artifacts.kalvo.invalid")).error);
  EXPECT_EQ(read(out + "/release.cmake"),
            "set(KALVO_PINNED_VERSION \"0.4.39\")\n"
            "set(KALVO_DOWNLOAD_HOST \"artifacts.kalvo.invalid\")\n");
  // Exactly two entries means that no ".tmp-" file and no ".previous" backup stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
}

TEST_F(ReleaseToolTest, WriteRefusesAnInvalidContractAndWritesNothing) {
  Result<contract> release = buildRelease(validInput());
  ASSERT_FALSE(release.error);
  // One byte over the limit, in the deb row. The write parses its own document before staging
  // anything, hence the empty directory below.
  release.value.Packages[1].Bytes = kMaxPackageBytes + 1;
  std::string out = dir_ + "/out";
  fs::create_directory(out);
  EXPECT_EQ(writeReleaseDirectory(out, release.value, "artifacts.kalvo.invalid").message(),
            "paquet non épinglé");
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(ReleaseToolTest, WriteIntoAMissingDirectoryNamesTheDirectory) {
  Result<contract> release = buildRelease(validInput());
  ASSERT_FALSE(release.error);
  Error error = writeReleaseDirectory(dir_ + "/missing", release.value, "artifacts.kalvo.invalid");
  EXPECT_EQ(error.message(), "stat " + dir_ + "/missing: no such file or directory");
}

TEST_F(ReleaseToolTest, FailedSecondFileKeepsTheOldPair) {
  Result<contract> release = buildRelease(validInput());
  ASSERT_FALSE(release.error);
  std::string out = dir_ + "/out";
  fs::create_directory(out);
  std::string oldContract = file("out/contract.json", "old contract");
  // Both files get staged and the contract is renamed first; the failure comes only at the second
  // rename, which forces the rollback.
  fs::create_directory(out + "/release.cmake");  // a rename cannot replace a directory
  Error error = writeReleaseDirectory(out, release.value, "artifacts.kalvo.invalid");
  EXPECT_NE(error.message().find("is a directory"), std::string::npos) << error.message();
  EXPECT_EQ(read(oldContract), "old contract");
  // The old contract and the blocking directory: the backup link and both temporary files are
  // gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);

  // Second round, with no old contract to restore: the rollback must then remove the new one
  // instead of leaving it without its settings.
  fs::remove_all(out);
  fs::create_directory(out);
  fs::create_directory(out + "/release.cmake");
  EXPECT_TRUE(writeReleaseDirectory(out, release.value, "artifacts.kalvo.invalid"));
  EXPECT_FALSE(fs::exists(out + "/contract.json"));
}

}  // namespace
