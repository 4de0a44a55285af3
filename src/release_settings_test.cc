/*
 * Holds parseReleaseSettings to the way CMake itself reads release.cmake. One table of accepted
 * texts is used twice: first against the values written in the table, then against what a real
 * cmake process gets from including the same text. A second table lists texts that must be
 * refused, with the exact message and line number. A new accepted form belongs in the shared
 * table, so that both readings are checked.
 */
#include "release_settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "files.h"
#include "process.h"
#include "release_tool.h"
#include "test.h"

namespace {

const std::string kGood = formatReleaseSettings("0.4.39", "h.invalid:8443");

// A row gives `version` and `host` only where they differ from the values in kGood.
struct Accepted {
  const char* name;
  std::string text;
  std::string version = "0.4.39";
  std::string host = "h.invalid:8443";
};

// Every form the reader takes; each is also read by the real CMake below.
const Accepted kAccepted[] = {
    {"as written", kGood},
    {"blanks, comments, no final line feed",
     "# KALVO 0.4.39\n\n  set(KALVO_DOWNLOAD_HOST \"h.invalid:8443\")\t\n"
     "set(KALVO_PINNED_VERSION \"0.4.39\")"},
    {"a later setting wins", "set(KALVO_PINNED_VERSION \"0.4.38\")\n" + kGood},
    {"CRLF line ends",
     "# KALVO\r\nset(KALVO_PINNED_VERSION \"0.4.39\")\r\nset(KALVO_DOWNLOAD_HOST "
     "\"h.invalid:8443\")\r\n\r\n"},
    {"a byte-order mark at the start", "\xEF\xBB\xBF" + kGood},
    {"blanks and carriage returns between the tokens",
     "set (\tKALVO_PINNED_VERSION \r \"0.4.39\"\r)\r\n"
     "\r set\r(\rKALVO_DOWNLOAD_HOST\t\"h.invalid:8443\" )"},
    {"a carriage return inside the quotes stays in the value",
     kGood + "set(KALVO_PINNED_VERSION \"0.4.39\r\")\r\n", "0.4.39\r"},
    {"line comments holding what a setting may not",
     "# \"\n#x[[\n# [[ \\ $ {\n" + kGood + "  # ]]\n"},
    {"an empty value", kGood + "set(KALVO_DOWNLOAD_HOST \"\")\n", "0.4.39", ""},
    {"control bytes and other text in a value",
     kGood + "set(KALVO_DOWNLOAD_HOST \"h\x1b[2J\x07;é@x@\")\n", "0.4.39",
     "h\x1b[2J\x07;é@x@"},
};

TEST(ReleaseSettingsTest, ReadsTheFormsCMakeReadsTheSameWay) {
  for (const Accepted& c : kAccepted) {
    Result<ReleaseSettings> settings = parseReleaseSettings(c.text, "R");
    ASSERT_FALSE(settings.error) << c.name << ": " << settings.error.message();
    EXPECT_EQ(settings.value.version, c.version) << c.name;
    EXPECT_EQ(settings.value.downloadHost, c.host) << c.name;
  }
}

// A file that can't be opened reads as an empty string, which readByCMake's caller sees as a
// mismatch, since it expects at least two line feeds.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Both settings as this machine's CMake reads `text` with include(), as the
// build does, in hexadecimal: "<version>\n<host>\n".
std::string readByCMake(const TempDir& temp, const std::string& text) {
  std::ofstream(temp / "release.cmake", std::ios::binary) << text;
  // Both variables are emptied before the include, so a setting that CMake doesn't take shows up
  // as an empty line. Hexadecimal keeps carriage returns, control bytes and semicolons in a value
  // from disturbing the two-line result.
  std::ofstream(temp / "probe.cmake")
      << "cmake_minimum_required(VERSION 3.25)\n"
         "set(KALVO_PINNED_VERSION \"\")\nset(KALVO_DOWNLOAD_HOST \"\")\n"
         "include(\"${SETTINGS}\")\n"
         "string(HEX \"${KALVO_PINNED_VERSION}\" version)\n"
         "string(HEX \"${KALVO_DOWNLOAD_HOST}\" host)\n"
         "file(WRITE \"${OUT}\" \"${version}\\n${host}\\n\")\n";
  Result<FileDescriptor> null = openFile("/dev/null", O_WRONLY);
  // CMake wants the -D definitions before -P, or the script would not see them. The child's output
  // and error streams go to /dev/null, so a failure is known by its exit status alone.
  Error error = runProcess(KALVO_CMAKE, {KALVO_CMAKE, "-DSETTINGS=" + temp / "release.cmake",
                                         "-DOUT=" + temp / "out", "-P", temp / "probe.cmake"},
                           {STDIN_FILENO, null.value.get(), null.value.get()});
  // The error text can't equal two lines of hexadecimal, so a failed run fails the comparison and
  // shows its reason. It also keeps an `out` file left by an earlier row from being read as this
  // one's result.
  return error ? "cmake: " + error.message() : readFile(temp / "out");
}

// The loop variable is unsigned because a byte such as 0xc3, the first of "é", could otherwise be
// negative and index before kDigits. Digits are lower case to match string(HEX): "0.4" gives
// "302e34".
std::string hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// The two readings cannot drift apart unseen: CMake gives each accepted
// form the values this reader gives it.
TEST(ReleaseSettingsTest, CMakeReadsTheSameValues) {
  TempDir temp;
  for (const Accepted& c : kAccepted) {
    // The error isn't tested here: this test compares the two readers with each other, while the
    // expected values are held by ReadsTheFormsCMakeReadsTheSameWay.
    Result<ReleaseSettings> settings = parseReleaseSettings(c.text, "R");
    EXPECT_EQ(readByCMake(temp, c.text),
              hex(settings.value.version) + "\n" + hex(settings.value.downloadHost) + "\n")
        << c.name;
  }
}

TEST(ReleaseSettingsTest, RefusesWhatItCannotReadAsCMakeDoes) {
  const char kBracket[] =
      " : commentaire entre crochets (#[…]) non pris en charge : une ligne # par commentaire";
  const std::pair<std::string, std::string> cases[] = {
      // CMake would not see the second host: the comment runs to "#]]".
      {kGood + "#[[ kept for the record:\nset(KALVO_DOWNLOAD_HOST \"x.invalid\")\n#]]\n",
       "R : ligne 3" + std::string(kBracket)},
      {"  #[=[\n]=]\n" + kGood, "R : ligne 1" + std::string(kBracket)},
      {kGood + "\r\t#[\n", "R : ligne 3" + std::string(kBracket)},
      // CMake reads "0.4\0.39" as 0.4.39, and refuses a NUL outside quotes.
      {"set(KALVO_PINNED_VERSION \"0.4" + std::string(1, '\0') + ".39\")\n",
       "R : ligne 1 : octet nul non pris en charge"},
      {kGood + "# x" + std::string(1, '\0') + "\n", "R : ligne 3 : octet nul non pris en charge"},
      {kGood + "message(\"x\")\n", "R : ligne 3 illisible"},
      {"set(KALVO_OTHER \"x\")\n" + kGood, "R : ligne 1 illisible"},
      {"SET(KALVO_PINNED_VERSION \"0.4.39\")\n", "R : ligne 1 illisible"},
      {"set(KALVO_PINNED_VERSION 0.4.39)\n", "R : ligne 1 illisible"},
      {"set(KALVO_PINNED_VERSION\"0.4.39\")\n", "R : ligne 1 illisible"},
      {"set(KALVO_PINNED_VERSION \"0.4.39\") # x\n", "R : ligne 1 illisible"},
      {"set(KALVO_PINNED_VERSION \"0.4.39\" PARENT_SCOPE)\n", "R : ligne 1 illisible"},
      {"set(KALVO_DOWNLOAD_HOST \"${HOST}\")\n", "R : ligne 1 illisible"},
      {"set(KALVO_DOWNLOAD_HOST \"h\\\\x\")\n", "R : ligne 1 illisible"},
      {"set(KALVO_DOWNLOAD_HOST \"h\"x\")\n", "R : ligne 1 illisible"},
      {"set(KALVO_DOWNLOAD_HOST \"h\nx\")\n", "R : ligne 1 illisible"},
      // A lone carriage return ends no line for CMake either.
      {"set(KALVO_PINNED_VERSION \"0.4.39\")\rset(KALVO_DOWNLOAD_HOST \"h\")\n",
       "R : ligne 1 illisible"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + kGood, "R : ligne 1 illisible"},
      {"\f\n" + kGood, "R : ligne 1 illisible"},
      {"set(KALVO_PINNED_VERSION \"0.4.39\")\n", "R : réglage KALVO_DOWNLOAD_HOST manquant"},
      {"", "R : réglage KALVO_PINNED_VERSION manquant"},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(parseReleaseSettings(text, "R").error.message(), error) << text;
  }
}

}  // namespace
