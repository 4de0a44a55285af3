/*
 * Checks how a release directory is read and how a refusal is worded, from single files up to the
 * whole directory. File reads that might hang or be measured run in a child process, which hands
 * its outcome back as one string. The contract cases start from one valid contract, break or vary
 * it, and put the resulting document through both parseContract and explainContract, so that the
 * verdict and its explanation cannot drift apart. The last group writes real files and calls
 * readReleaseDirectory, where the order of the checks decides which file is blamed. Messages are
 * compared whole, so a new wording in release_directory.cc has to be made here too.
 */
#include "release_directory.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "files.h"
#include "release_tool.h"
#include "test.h"

namespace {

// Shared start of both size refusals: the one that quotes the size from fstat and the one that
// says "plus de" after the read ran past the bound.
const std::string kTooLarge = " : trop grand (";

// ---- Files of the directory ------------------------------------------------------

// What readReleaseFile gives, read in a child that a hang cannot outlive.
std::string readInChild(const std::string& path) {
  // The alarm's default action ends the process that set it, so it is set in the child: a blocked
  // open then costs that child and not the whole test run.
  return inChild([&] {
    ::alarm(20);  // a FIFO opened for reading waits for a writer
    Result<std::string> content = readReleaseFile(path);
    // Success and refusal are folded into one string, so a table row needs a single expected text.
    // A success gives the number of bytes read, as in "read 100"; the content itself is not
    // compared.
    return content.error ? content.error.message() : "read " + std::to_string(content.value.size());
  });
}

TEST(ReleaseFileTest, OnlyASmallRegularFileIsRead) {
  TempDir temp;
  const std::string path = temp / "release.cmake";
  // Gives back a function that writes the file later, when its case runs. `bytes` is captured by
  // value because the parameter is gone by then; `path` outlives the table and can be a reference.
  auto sized = [&](size_t bytes) {
    return [&path, bytes] { std::ofstream(path, std::ios::binary) << std::string(bytes, 'x'); };
  };
  // `make` puts something at `path`, or nothing for the missing file, and `result` is the exact
  // string readInChild must then return.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string result;
  };
  // The bound is inclusive: 65536 bytes are read, 65537 are refused from the size alone, so the
  // message gives the exact figure. The FIFO and the directory do open and are refused by their
  // fstat mode, while a link fails the open with ELOOP and is named through lstat. A failed ASSERT
  // inside a `make` leaves only that lambda, and the comparison in the loop still runs.
  const Case cases[] = {
      {"a small file", sized(100), "read 100"},
      {"at the bound", sized(65536), "read 65536"},
      {"one byte past it", sized(65537), path + kTooLarge + "65537 octets ; au plus 65536)"},
      {"a MiB", sized(1 << 20), path + kTooLarge + "1048576 octets ; au plus 65536)"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       path + " : pas un fichier ordinaire (tube nommé)"},
      {"a link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       path + " : pas un fichier ordinaire (lien symbolique)"},
      {"a link to a small file",
       [&] {
         // The target is a small regular file that would be read if the link were followed, so
         // this case shows that the link itself is refused, whatever it points to. The temporary
         // stream closes at the end of the statement.
         std::ofstream(temp / "other") << "set()";
         ASSERT_EQ(::symlink((temp / "other").c_str(), path.c_str()), 0);
       },
       path + " : pas un fichier ordinaire (lien symbolique)"},
      {"a directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       path + " : pas un fichier ordinaire (dossier)"},
      {"missing", [] {}, "open " + path + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    // The previous case leaves a file, FIFO, link or directory under the same name, and mkfifo,
    // symlink and mkdir fail on a name that exists. remove_all removes a link and not its target,
    // and accepts a name that is absent.
    std::filesystem::remove_all(path);
    c.make();
    EXPECT_EQ(readInChild(path), c.result) << c.name;
  }
}

// Opening a socket file fails with ENXIO, which says nothing of the kind; openError then asks
// lstat and names it. The open fails at once, so no child is needed.
TEST(ReleaseFileTest, ASocketIsRefusedByItsKind) {
  TempDir temp;
  const std::string path = temp / "contract.json";
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the last byte stays zero from the
  // initialisation above, so the path is terminated whatever its length.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // It is bind that creates the socket file at `path`; without it the read would report a missing
  // file.
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(readReleaseFile(path).error.message(), path + " : pas un fichier ordinaire (socket)");
}

// The bytes this process has read so far, by /proc/self/io; -1 if unknown.
long long bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string name;
  long long value;
  // A line such as "rchar: 1234" is one word and one number, so each turn takes one line, and the
  // colon stays part of the name compared below.
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return -1;
}

// A file whose size says nothing of what a read returns (as a file that
// grows after its fstat): the read itself stops one byte past the bound.
TEST(ReleaseFileTest, AFileLargerThanItsSizeIsRefusedAtTheBound) {
  const std::string path = "/proc/kallsyms";  // size 0, megabytes to read
  struct stat status;
  // With a size other than 0 the fstat check could refuse the file first, with the other message,
  // and the bound on the read would go untested. Without the counter there is nothing to measure.
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0 ||
      bytesRead() < 0) {
    GTEST_SKIP() << "no /proc/kallsyms of size 0, or no /proc/self/io";
  }
  // The child returns the message and the growth of its counter on two lines. That growth includes
  // reading /proc/self/io itself, hence the 4096 bytes of slack below: at most 69633 in all, where
  // an unbounded read would take megabytes.
  const std::string result = inChild([&] {
    const long long before = bytesRead();
    const std::string message = readReleaseFile(path).error.message();
    return message + "\n" + std::to_string(bytesRead() - before);
  });
  const size_t end = result.find('\n');
  EXPECT_EQ(result.substr(0, end), path + kTooLarge + "plus de 65536 octets ; au plus 65536)");
  // The bound and a line of /proc/self/io, not the megabytes after it.
  EXPECT_LE(std::stoll(result.substr(end + 1)), 65537 + 4096) << result;
}

// ---- The contract, explained ---------------------------------------------------

const std::string kHost = "h.invalid";
// Constants of one file are initialised from top to bottom, so kHost has to stay above this line
// and above kPrefix, which are both built from it.
const ReleaseSettings kSettings{"0.4.39", kHost};
const std::string kPrefix = objectURLPrefixFor(kHost);

// The base of the contract cases. They rely on its order: Packages[0] is the rpm, with 9 bytes and
// a digest of 'a', and Packages[1] the deb, with 3 bytes and a digest of 'b'. Each URL is the
// prefix followed by the row's own digest.
contract validContract() {
  const std::string rpm(64, 'a'), deb(64, 'b');
  return {1, "kalvo", "0.4.39",
          {{"rpm", "kalvo-0.4.39.rpm", 9, rpm, kPrefix + rpm},
           {"deb", "kalvo-0.4.39.deb", 3, deb, kPrefix + deb}}};
}

// Applies `change` to a fresh valid contract and gives its JSON, for faults that the contract type
// can hold. Faults of JSON syntax or of a member's type need edited() instead.
std::string changed(const std::function<void(contract&)>& change) {
  contract release = validContract();
  change(release);
  return formatContract(release);
}

// The valid document with the first `from` replaced by `to`.
std::string edited(const std::string& from, const std::string& to) {
  std::string document = formatContract(validContract());
  // If `from` is not in the document, find gives npos and replace throws std::out_of_range, so an
  // edit that no longer matches the format fails instead of quietly testing the valid document.
  return document.replace(document.find(from), from.size(), to);
}

// True for bytes that a terminal could act on. Accented letters and the typographic apostrophe of
// the French messages pass: "é" is C3 A9, and the 80 and 99 of "’" do not follow a C2.
bool hasControlByte(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, the bytes of "é" are negative and would count as below 0x20 without
    // this cast.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls (U+0080 to U+009F), as UTF-8
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      return true;
    }
  }
  return false;
}

// One refused document and the message it must give; `name` tells the cases apart when a check
// fails.
struct Explained {
  const char* name;
  std::string document;
  std::string error;  // after "C : ", or "S : …" when the settings are blamed
};

// The URL of a row whose digest is `digit` 64 times: 'a' for the valid rpm row, 'b' for the deb.
std::string urlOf(const std::string& host, char digit) {
  return objectURLPrefixFor(host) + std::string(64, digit);
}

// The valid document padded with blanks to `size` bytes.
std::string paddedTo(size_t size) {
  // Blanks after the JSON value leave it valid, so the length is all that changes. `size` must not
  // be below the document's own length, or the unsigned subtraction wraps and append throws.
  std::string document = formatContract(validContract());
  return document.append(size - document.size(), ' ');
}

// The contract's rules come first, then the size limit and the decoding. Where an edit plants a
// member of the wrong type, the true one is renamed "x", so the document stays readable JSON and
// the type is its fault.
std::vector<Explained> explainedCases() {
  const std::string rpmURL = urlOf(kHost, 'a');
  return {
      {"schema 2", changed([](contract& c) { c.Schema = 2; }),
       "C : schéma 2 non pris en charge (1 attendu)"},
      {"project", changed([](contract& c) { c.Project = "kalvo "; }),
       "C : projet \"kalvo \" invalide (kalvo attendu)"},
      {"version of the contract", changed([](contract& c) { c.Version = "0.4.40"; }),
       "S : version 0.4.39 différente de celle du contrat (0.4.40)"},
      {"one row", changed([](contract& c) { c.Packages.pop_back(); }),
       "C : packages : 1 ligne, 2 attendues (une deb et une rpm)"},
      {"three rows", changed([](contract& c) { c.Packages.push_back(c.Packages[0]); }),
       "C : packages : 3 lignes, 2 attendues (une deb et une rpm)"},
      {"no row", changed([](contract& c) { c.Packages.clear(); }),
       "C : packages : aucune ligne, 2 attendues (une deb et une rpm)"},
      {"every URL on another host",
       changed([](contract& c) {
         for (packageRow& row : c.Packages) row.URL.replace(8, 9, "downloads.example.com");
       }),
       "S : hôte h.invalid différent de celui du contrat (downloads.example.com)"},
      {"one URL on another host",
       changed([](contract& c) { c.Packages[1].URL.replace(8, 9, "x.invalid"); }),
       "C : ligne deb : URL " + urlOf("x.invalid", 'b') + " invalide (" + urlOf(kHost, 'b') +
           " attendue)"},
      {"a URL with a slash after it",
       changed([](contract& c) { c.Packages[0].URL += "/"; }),
       "C : ligne rpm : URL " + rpmURL + "/ invalide (" + rpmURL + " attendue)"},
      {"a kind twice", changed([](contract& c) { c.Packages[1].Kind = "rpm"; }),
       "C : ligne 2 de packages : type rpm en double"},
      {"a kind in capitals", changed([](contract& c) { c.Packages[0].Kind = "RPM"; }),
       "C : ligne 1 de packages : type RPM inconnu (deb ou rpm attendu)"},
      {"a kind with an escape", changed([](contract& c) { c.Packages[0].Kind = "r\x1b[2Jpm"; }),
       "C : ligne 1 de packages : type \"r\\x1b[2Jpm\" inconnu (deb ou rpm attendu)"},
      {"a file name of the other kind",
       changed([](contract& c) { c.Packages[0].Filename = "kalvo-0.4.39.deb"; }),
       "C : ligne rpm : nom de fichier kalvo-0.4.39.deb invalide (kalvo-0.4.39.rpm attendu)"},
      {"a size of 0", changed([](contract& c) { c.Packages[1].Bytes = 0; }),
       "C : ligne deb : taille 0 hors limites (de 1 à 2147483648)"},
      {"a size past the bound", changed([](contract& c) { c.Packages[1].Bytes = 2147483649; }),
       "C : ligne deb : taille 2147483649 hors limites (de 1 à 2147483648)"},
      {"a negative size", changed([](contract& c) { c.Packages[0].Bytes = -1; }),
       "C : ligne rpm : taille -1 hors limites (de 1 à 2147483648)"},
      {"a digest in capitals",
       changed([](contract& c) {
         c.Packages[0].SHA256 = std::string(64, 'A');
         // The URL follows the new digest, so the capitals are the row's one fault.
         c.Packages[0].URL = kPrefix + c.Packages[0].SHA256;
       }),
       "C : ligne rpm : SHA-256 " + std::string(64, 'A') +
           " invalide (64 chiffres hexadécimaux en minuscules attendus)"},
      {"a digest and a line feed", changed([](contract& c) { c.Packages[1].SHA256 += "\n"; }),
       "C : ligne deb : SHA-256 \"" + std::string(64, 'b') +
           "\\n\" invalide (64 chiffres hexadécimaux en minuscules attendus)"},
      {"16385 bytes", paddedTo(16385),
       "C : trop grand pour un contrat (16385 octets ; au plus 16384)"},
      {"a byte-order mark", "\xEF\xBB\xBF" + formatContract(validContract()),
       "C : marque d’ordre des octets (BOM) en tête, que l’installateur refuse"},
      {"a NUL byte", edited("\"kalvo\"", std::string("\"ka\0lvo\"", 8)),
       "C : octet nul à la ligne 3, colonne 17, que l’installateur refuse"},
      {"cut short", formatContract(validContract()).substr(0, 40),
       "C : JSON illisible : \"parse error at line 4, column 2: syntax error while parsing "
       "object key - unexpected end of input; expected string literal\""},
      {"a control byte in the bad token", "\xc2\x9b" + formatContract(validContract()),
       "C : JSON illisible : \"parse error at line 1, column 1: syntax error while parsing value "
       "- invalid literal; last read: '\\xc2'\""},
      {"something after it", formatContract(validContract()) + "{}",
       "C : JSON illisible : \"parse error at line 22, column 1: syntax error while parsing "
       "value - unexpected '{'; expected end of input\""},
      {"a schema in quotes", edited("\"schema\": 1", "\"schema\": \"1\""),
       "C : membre schema : entier attendu, texte trouvé"},
      {"a schema of 1.0", edited("\"schema\": 1", "\"Schema\": 1.0"),
       "C : membre Schema : entier attendu, nombre non entier trouvé"},
      {"a size past 64 bits", edited("\"bytes\": 3", "\"bytes\": 9223372036854775808"),
       "C : ligne 2 de packages : membre bytes : entier attendu, entier hors des 64 bits signés "
       "trouvé"},
      {"a kind that is a number", edited("\"kind\": \"rpm\"", "\"kind\": 1"),
       "C : ligne 1 de packages : membre kind : texte attendu, entier trouvé"},
      {"a digest that is true", edited("\"sha256\"", "\"SHA256\": true, \"x\""),
       "C : ligne 1 de packages : membre SHA256 : texte attendu, booléen trouvé"},
      {"packages as an object", edited("\"packages\": [", "\"packages\": {}, \"x\": ["),
       "C : membre packages : tableau attendu, objet trouvé"},
      {"a row that is text", edited("\"packages\": [", "\"packages\": [\"x\", "),
       "C : ligne 1 de packages : objet attendu, texte trouvé"},
      {"a document that is an array", "[" + formatContract(validContract()) + "]",
       "C : document : objet attendu, tableau trouvé"},
  };
}

TEST(ExplainContractTest, NamesTheFileTheRowAndTheFieldOfEachRefusal) {
  for (const Explained& c : explainedCases()) {
    // Each case is one the installer refuses: the explanation only says why.
    EXPECT_TRUE(parseContract(c.document, "0.4.39", kPrefix).error) << c.name;
    // "S" and "C" take the place of the settings' and the contract's paths, so the first letter of
    // the message shows which file is blamed.
    Error reason = explainContract(c.document, kSettings, "S", "C");
    EXPECT_EQ(reason.message(), c.error) << c.name;
    EXPECT_FALSE(hasControlByte(reason.message())) << c.name;
  }
}

TEST(ExplainContractTest, FindsNothingInWhatTheInstallerAccepts) {
  // The accepted edges: exactly 16384 bytes, a package of exactly 2147483648 bytes, the rows in
  // the other order, and an unknown member next to a "SCHEMA" in capitals.
  const std::string documents[] = {
      formatContract(validContract()),
      paddedTo(16384),
      changed([](contract& c) { c.Packages[0].Bytes = 2147483648; }),
      changed([](contract& c) { std::swap(c.Packages[0], c.Packages[1]); }),
      edited("\"schema\"", "\"channel\": [{}], \"SCHEMA\""),
  };
  for (const std::string& document : documents) {
    EXPECT_FALSE(parseContract(document, "0.4.39", kPrefix).error) << document;
    // readReleaseDirectory asks for an explanation only after parseContract has refused, so a
    // fault found here would show that the two sets of rules disagree.
    EXPECT_FALSE(explainContract(document, kSettings, "S", "C")) << document;
  }
}

// ---- The directory -------------------------------------------------------------

class ReleaseDirectoryTest : public ::testing::Test {
 protected:
  // Replaces both files, with the valid contract unless another is given, so a test can call it
  // again to start afresh. Binary mode keeps the carriage returns of the settings as they are
  // written.
  void write(const std::string& settings, const contract& release = validContract()) {
    std::ofstream(temp_ / "contract.json") << formatContract(release);
    std::ofstream(temp_ / "release.cmake", std::ios::binary) << settings;
  }
  // The refusal's text, or "" when the directory is accepted.
  std::string read() { return readReleaseDirectory(temp_.path()).error.message(); }

  // Declared before settingsPath_, which is built from it: members are initialised in the order of
  // their declaration.
  TempDir temp_;
  const std::string settingsPath_ = temp_ / "release.cmake";
};

TEST_F(ReleaseDirectoryTest, IsReadWithTheInstallersValidation) {
  write(formatReleaseSettings("0.4.39", kHost));
  Result<contract> release = readReleaseDirectory(temp_.path());
  ASSERT_FALSE(release.error) << release.error.message();
  EXPECT_EQ(release.value.Packages[0].URL, validContract().Packages[0].URL);
  EXPECT_EQ(formatValidRelease(temp_.path(), release.value),
            temp_.path() +
                " : dossier de version valide (KALVO 0.4.39, hôte h.invalid, rpm 9 octets, deb 3 "
                "octets)\n");
  // Written with CRLF line ends: CMake reads the same settings.
  write("set(KALVO_PINNED_VERSION \"0.4.39\")\r\nset(KALVO_DOWNLOAD_HOST \"h.invalid\")\r\n");
  // The carriage returns stand after the closing parentheses and so are not part of the values.
  EXPECT_EQ(read(), "");
}

TEST_F(ReleaseDirectoryTest, RefusesSettingsOfTheWrongFormBeforeTheContractIsRead) {
  // In the last case the carriage return is inside the quotes and belongs to the version, which is
  // refused and shown escaped.
  const std::pair<std::string, std::string> cases[] = {
      {formatReleaseSettings("0.4.39", "h/x"), " : hôte de téléchargement invalide : h/x"},
      {formatReleaseSettings("0.4.39", "h\x1b]0;x\a"),
       " : hôte de téléchargement invalide : \"h\\x1b]0;x\\a\""},
      {formatReleaseSettings("0.4", kHost),
       " : version 0.4 invalide (trois nombres séparés par des points attendus)"},
      {"set(KALVO_PINNED_VERSION \"0.4.39\r\")\nset(KALVO_DOWNLOAD_HOST \"h.invalid\")\n",
       " : version \"0.4.39\\r\" invalide (trois nombres séparés par des points attendus)"},
  };
  for (const auto& [settings, error] : cases) {
    write(settings);
    // With contract.json gone, reading it would give an open error; the settings' own message
    // therefore proves that they are judged first.
    std::filesystem::remove(temp_ / "contract.json");
    EXPECT_EQ(read(), settingsPath_ + error) << settings;
  }
}

TEST_F(ReleaseDirectoryTest, NamesTheFileAtFault) {
  contract release = validContract();
  release.Packages[1].Bytes = 0;
  write(formatReleaseSettings("0.4.39", kHost), release);
  EXPECT_EQ(read(),
            temp_ / "contract.json" + " : ligne deb : taille 0 hors limites (de 1 à 2147483648)");
  // Writes the valid contract back as well, so the size of 0 no longer counts. The new host has
  // the right form and passes readSettings; the disagreement shows only against the host in the
  // rows' URLs.
  write(formatReleaseSettings("0.4.39", "other.invalid"));
  EXPECT_EQ(read(),
            settingsPath_ + " : hôte other.invalid différent de celui du contrat (h.invalid)");
  // The settings still pass their own checks, so the read gets as far as the contract and gives
  // the platform's error for it.
  std::filesystem::remove(temp_ / "contract.json");
  EXPECT_EQ(read(), "open " + temp_ / "contract.json" + ": no such file or directory");
}

// Such a host can only come from a release written by hand or before the
// release tool refused it; its rows are checked, and show what it does.
TEST_F(ReleaseDirectoryTest, AHostWithAPaddedPortIsReadForItsRowsToShowIt) {
  const std::string host = "h.invalid:0443";
  contract release = validContract();
  // The URLs of validContract name h.invalid without a port; left so, they would not match the
  // prefix built from the settings, and the contract would be refused.
  for (packageRow& row : release.Packages) row.URL = objectURLPrefixFor(host) + row.SHA256;
  write(formatReleaseSettings("0.4.39", host), release);
  EXPECT_EQ(read(), "");
}

}  // namespace
