/*
 * Runs chooseKind on os-release texts and checks the package format or the error message that
 * comes back. The texts come first from a table of small cases, where each row becomes a test of
 * its own, and then from sample files whose README lists the result expected of each. A last test
 * asks selectRow for rows of a small contract by their kind.
 */
#include "detection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

const char kUnsupported[] = "distribution non prise en charge par cet installateur";

struct Case {
  const char* name;
  std::string osRelease;
  std::string kind;  // empty: `error` expected
  // Left empty in a row that expects an error, it stands for kUnsupported, so only the
  // overlong-line rows spell a message out.
  std::string error = "";
};

class KindCases : public ::testing::TestWithParam<Case> {};

TEST_P(KindCases, GiveTheirKind) {
  const Case& c = GetParam();
  Result<std::string> result = chooseKind(c.osRelease);
  // Compared for refused texts too: c.kind is then empty, so an error must come with an empty
  // value.
  EXPECT_EQ(result.value, c.kind);
  if (c.kind.empty()) {
    EXPECT_EQ(result.error.message(), c.error.empty() ? kUnsupported : c.error);
  } else {
    EXPECT_FALSE(result.error) << result.error.message();
  }
}

// The limit kMaxOsReleaseLine, 65536, counts the line feed: 65535 bytes plus the feed pass, 65536
// plus the feed do not. A last line of 65536 bytes is refused even without a feed.
std::string lineOf(size_t bytes) { return std::string(bytes, 'x'); }
const std::string kTooLong = "ligne trop longue dans l’identification du système";

// The first known word in text order wins, so ID_LIKE=debian above ID=fedora gives deb. The
// overlong rows begin with ID=fedora to show that a word already found does not excuse a later
// line. The row names become test names, which GoogleTest wants unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    OsReleaseTexts, KindCases,
    ::testing::Values(
        Case{"ubuntu_like_debian", "ID=ubuntu\nID_LIKE=debian\n", "deb"},
        Case{"fedora_alone", "ID=fedora\n", "rpm"},
        Case{"mint_skips_unknown_first_word", "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "deb"},
        Case{"rocky", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "rpm"},
        Case{"arch_unsupported", "ID=arch\n", ""},
        Case{"empty_file", "", ""},
        Case{"line_order_decides", "ID_LIKE=debian\nID=fedora\n", "deb"},
        Case{"single_quotes", "ID='fedora'\n", "rpm"},
        Case{"mixed_quotes_and_spaces", "ID=\" ' fedora' \"\n", "rpm"},
        Case{"tab_stops_trimming", "ID=\"fedora\"\t\n", ""},
        Case{"tab_inside_value_separates_words", "ID=arch\tfedora\n", "rpm"},
        Case{"upper_case_value", "ID=Fedora\nID_LIKE=UBUNTU\n", ""},
        Case{"value_keeps_later_equals", "ID=fedora=x\n", ""},
        Case{"value_beginning_with_equals", "ID==fedora\n", ""},
        Case{"line_without_equals", "ID\nID_LIKE\n", ""},
        Case{"space_around_key", " ID=fedora\nID =fedora\n", ""},
        Case{"lower_case_key", "id=fedora\n", ""},
        Case{"comment_line", "#ID=fedora\n", ""},
        Case{"other_keys_ignored", "NAME=fedora\nVERSION_ID=debian\n", ""},
        Case{"crlf_line_ends", "ID=fedora\r\nID_LIKE=debian\r\n", "rpm"},
        Case{"crlf_without_final_feed", "ID=debian\r", "deb"},
        Case{"no_final_line_feed", "ID=suse", "rpm"},
        Case{"repeated_keys_all_count", "ID=arch\nID=opensuse-leap\n", "rpm"},
        Case{"no_prefix_match", "ID=debian-like\nID_LIKE=opensuse-tumbleweedx\n", ""},
        Case{"no_break_space_separates", "ID=arch\xC2\xA0ubuntu\n", "deb"},
        Case{"ideographic_space_separates", "ID=arch\xE3\x80\x80" "centos\n", "rpm"},
        Case{"invalid_utf8_is_not_space", "ID=arch\xA0ubuntu\n", ""},
        // Overlong forms of a space and of a no-break space: invalid, so no space.
        Case{"overlong_space_is_not_space", "ID=arch\xC0\xA0ubuntu\n", ""},
        Case{"overlong_no_break_space_is_not_space", "ID=arch\xE0\x82\xA0ubuntu\n", ""},
        Case{"line_of_65535_bytes", "ID=fedora\n" + lineOf(65535) + "\n", "rpm"},
        Case{"line_of_65535_with_cr", "ID=fedora\n" + lineOf(65534) + "\r\n", "rpm"},
        Case{"line_of_65536_bytes", "ID=fedora\n" + lineOf(65536) + "\n", "", kTooLong},
        Case{"last_line_of_65536_without_feed", "ID=fedora\n" + lineOf(65536), "", kTooLong},
        Case{"last_line_of_65535_without_feed", "ID=fedora\n" + lineOf(65535), "rpm"}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// The identification files of real distributions, and the kind each must give.
TEST(DetectionTest, RealDistributionsGiveTheirKind) {
  const std::string directory = KALVO_OS_RELEASE_SAMPLES;
  std::ifstream readme(directory + "/README.md");
  ASSERT_TRUE(readme) << directory;
  std::string line;
  int checked = 0;
  while (std::getline(readme, line)) {
    std::istringstream cells(line);
    std::string bar, name, kind;
    // The second bar overwrites the first, so the test is on the third word of the line. Prose,
    // the heading row and a "| --- | --- |" rule are skipped.
    if (!(cells >> bar >> name >> bar) || bar != "|" || name == "file" || name[0] == '-') continue;
    // Read up to the next bar rather than by word, so that "not supported" stays whole.
    std::getline(cells, kind, '|');
    // The cell must not be blank: substr would throw on npos.
    kind = kind.substr(kind.find_first_not_of(' '));
    kind = kind.substr(0, kind.find_last_not_of(' ') + 1);
    std::ifstream file(directory + "/" + name, std::ios::binary);
    ASSERT_TRUE(file) << name;
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Result<std::string> result = chooseKind(text);
    if (kind == "not supported") {
      EXPECT_EQ(result.error.message(), kUnsupported) << name;
    } else {
      EXPECT_EQ(result.value, kind) << name;
    }
    ++checked;
  }
  // Fails if no table row was recognised, which would otherwise pass without testing anything.
  EXPECT_GT(checked, 0);
}

TEST(DetectionTest, SelectRowCopiesTheRowOfTheKind) {
  contract c;
  // The rpm row stands first and the rows differ in every field, so a choice by position would
  // show.
  c.Packages = {packageRow{"rpm", "kalvo-0.4.39.rpm", 2, "r", "u1"},
                packageRow{"deb", "kalvo-0.4.39.deb", 1, "d", "u2"}};
  EXPECT_EQ(selectRow(c, "deb").SHA256, "d");
  EXPECT_EQ(selectRow(c, "rpm").URL, "u1");
}

}  // namespace
