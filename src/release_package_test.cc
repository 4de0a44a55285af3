/*
 * Checks how a package file is recognised and identified, in two stages. Table-driven tests give
 * checkPackageStart, upstreamVersion and checkPackageIdentity literal bytes and strings and
 * compare the exact French messages, an empty message standing for acceptance. The last two tests
 * open files and go through readPackageIdentity, so they run the distribution's dpkg-deb and rpm
 * and need both installed.
 */
#include "release_package.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "files.h"
#include "test.h"

namespace {

using namespace std::string_literals;

// An ar member header's name field, padded as ar pads it.
std::string arStart(const std::string& member) {
  // `member` may have at most 16 characters: the subtraction is unsigned and would wrap to a huge
  // count. For "debian-binary" it adds 3 spaces, giving 8 + 16 = 24 bytes, which is
  // kPackageStartBytes.
  return "!<arch>\n" + member + std::string(16 - member.size(), ' ');
}

TEST(PackageStartTest, EachKindFromItsFirstBytesAndWhatElseWasFound) {
  // The s suffix keeps the NUL bytes; as a plain literal the string would stop after \x03.
  const std::string rpmLead = "\xed\xab\xee\xdb\x03\x00\x00\x00\x00\x01kalvo-0."s;
  struct Case {
    const char* name;
    const char* kind;
    std::string start;
    std::string error;  // empty: accepted
  };
  // The refusal of an unknown format shows at most 16 bytes in hexadecimal: the gzip row holds 18,
  // and its last two, cd and ef, are absent from the expected message. Shorter inputs are shown
  // whole.
  const Case cases[] = {
      {"deb", "deb", arStart("debian-binary"), ""},
      {"deb_of_gnu_ar", "deb", arStart("debian-binary/"), ""},
      {"rpm", "rpm", rpmLead, ""},
      {"rpm_of_four_bytes", "rpm", "\xed\xab\xee\xdb", ""},
      {"deb_as_rpm", "rpm", arStart("debian-binary"),
       "pas un paquet rpm (archive ar d’un paquet deb)"},
      {"rpm_as_deb", "deb", rpmLead, "pas un paquet deb (en-tête d’un paquet rpm)"},
      {"other_ar", "deb", arStart("control.tar.gz"),
       "pas un paquet deb (archive ar dont le premier membre est \"control.tar.gz\")"},
      {"ar_member_of_controls", "deb", arStart("\x1b[2J"),
       "pas un paquet deb (archive ar dont le premier membre est \"\\x1b[2J\")"},
      {"empty_ar", "deb", "!<arch>\n", "pas un paquet deb (archive ar vide)"},
      // A prefix of debian-binary in a cut header is no deb.
      {"cut_ar_header", "deb", "!<arch>\ndebian",
       "pas un paquet deb (archive ar dont le premier membre est \"debian\")"},
      {"gzip", "rpm", "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01\x64\x00\x9b\xff\xab\xcd\xef"s,
       "ni deb ni rpm (début : 1f8b08000000000000030164009bffab)"},
      {"three_bytes_of_the_lead", "rpm", "\xed\xab\xee", "ni deb ni rpm (début : edabee)"},
      {"text", "deb", "kalvo", "ni deb ni rpm (début : 6b616c766f)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkPackageStart(c.kind, c.start).message(), c.error) << c.name;
  }
}

TEST(PackageIdentityTest, TheUpstreamVersionOfEachKind) {
  struct Case {
    const char* kind;
    const char* version;
    const char* upstream;
  };
  // The epoch goes first, then everything from the last hyphen: "12:0.4.39-1~deb12u1" becomes
  // "0.4.39-1~deb12u1", then "0.4.39". With "0.4.39-rc1-2" only "-2" is cut.
  const Case cases[] = {
      {"deb", "0.4.39", "0.4.39"},
      {"deb", "0.4.39-1", "0.4.39"},
      {"deb", "2:0.4.39", "0.4.39"},
      {"deb", "12:0.4.39-1~deb12u1", "0.4.39"},
      {"deb", "0.4.39-rc1-2", "0.4.39-rc1"},
      // Only digits make an epoch.
      {"deb", "x:0.4.39", "x:0.4.39"},
      // The version and the release of an rpm are two fields: its VERSION
      // has neither an epoch nor a release.
      {"rpm", "0.4.39", "0.4.39"},
      {"rpm", "0.4.39-1", "0.4.39-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upstreamVersion(c.kind, c.version), c.upstream) << c.kind << " " << c.version;
  }
}

TEST(PackageIdentityTest, NameAndVersionMustBeKalvosWithWhatWasFound) {
  struct Case {
    const char* kind;
    PackageIdentity identity;
    std::string error;
  };
  // Comparison uses the upstream part, so "1:0.4.40-2" passes for 0.4.40, but a refusal quotes the
  // version as the package carries it, epoch and revision included. The name is compared first and
  // is case-sensitive.
  const Case cases[] = {
      {"deb", {"kalvo", "1:0.4.40-2"}, ""},
      {"rpm", {"kalvo", "0.4.40"}, ""},
      {"deb", {"kalvo-beta", "0.4.40"}, "nom \"kalvo-beta\" dans le paquet, attendu kalvo"},
      {"rpm", {"Kalvo", "0.4.40"}, "nom \"Kalvo\" dans le paquet, attendu kalvo"},
      {"deb", {"", "0.4.40"}, "nom \"\" dans le paquet, attendu kalvo"},
      {"deb", {"kalvo", "0.4.38"}, "version \"0.4.38\" dans le paquet, attendu 0.4.40"},
      {"deb", {"kalvo", "1:0.4.38-1"}, "version \"1:0.4.38-1\" dans le paquet, attendu 0.4.40"},
      {"rpm", {"kalvo", "0.4.40.1"}, "version \"0.4.40.1\" dans le paquet, attendu 0.4.40"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkPackageIdentity(c.kind, c.identity, "0.4.40").message(), c.error)
        << c.identity.name << " " << c.identity.version;
  }
}

// The descriptor has to stay open until readPackageIdentity returns, because the tool reads the
// package from it as standard input; `file` holds it for that long.
Result<PackageIdentity> identityOf(const std::string& kind, const std::string& path) {
  Result<FileDescriptor> file = openFile(path, O_RDONLY);
  if (file.error) return {{}, file.error};
  return readPackageIdentity(kind, file.value.get());
}

TEST(PackageIdentityTest, TheDistributionsToolsReadTheRealPackages) {
  for (const std::string kind : {"deb", "rpm"}) {
    Result<PackageIdentity> identity =
        identityOf(kind, std::string(KALVO_TEST_PACKAGES) + "/kalvo-0.4.39." + kind);
    // Stops at the first kind whose tool fails, since the name and version would mean nothing
    // after an error.
    ASSERT_FALSE(identity.error) << kind << ": " << identity.error.message();
    EXPECT_EQ(identity.value.name, "kalvo") << kind;
    EXPECT_EQ(identity.value.version, "0.4.39") << kind;
  }
}

TEST(PackageIdentityTest, ADamagedPackageIsRefusedWithTheToolsStatus) {
  TempDir temp;
  const std::string path = temp / "kalvo-0.4.39.deb";
  // The start is that of a genuine deb, so checkPackageStart would accept it; only dpkg-deb finds
  // the damage. The temporary stream is closed at the end of this statement, so the bytes are on
  // file before identityOf opens it.
  std::ofstream(path, std::ios::binary) << arStart("debian-binary") << "garbage";
  Result<PackageIdentity> identity = identityOf("deb", path);
  EXPECT_EQ(identity.error.message(),
            "lecture du nom et de la version par /usr/bin/dpkg-deb impossible : exit status 2");
}

}  // namespace
