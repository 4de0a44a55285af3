/*
 * Checks which contract documents are accepted and which of the two error texts the others give.
 * The helpers row() and document() assemble JSON as plain text, so a case can hold repeated
 * members, wrong types or broken syntax that a JSON writer would not produce. The table of cases
 * runs through parseContract with one pinned version and prefix, while the tests after it cover
 * version syntax, row order and the contract built into the program. Many cases start from a good
 * document and override one member, relying on the rule that a later member wins.
 */
#include "contract.h"

#include <gtest/gtest.h>

#include <string>

#include "release_data.h"

namespace {

// Ends in a slash because row() appends the digest directly to form the URL.
const std::string kPrefix = "https://h.invalid/downloads/artifacts/project-launchers/objects/";
// The parentheses matter: with braces, 64 and 'a' would be taken as two characters. The two
// digests differ so that a test can tell the rows apart.
const std::string kRpmDigest(64, 'a');
const std::string kDebDigest(64, 'b');
const char kInvalid[] = "contrat d’installation invalide";
const char kUnpinned[] = "paquet non épinglé";

// `digest` goes into both "sha256" and "url", so a malformed digest still agrees with its URL and
// the case tests the digest's form alone. `bytes` is pasted without quotes, letting the caller
// choose the JSON type: 1000.0 is a fraction and "\"1000\"" a string. `extra` lands just before
// the closing brace, so it must begin with a comma, and its members override the ones before it.
// The file name holds 0.4.39 whatever version the document states.
std::string row(const std::string& kind, const std::string& digest, const std::string& extra = "",
                const std::string& bytes = "1000") {
  return R"({"kind":")" + kind + R"(","filename":"kalvo-0.4.39.)" + kind + R"(","bytes":)" +
         bytes + R"(,"sha256":")" + digest + R"(","url":")" + kPrefix + digest + "\"" + extra + "}";
}

// `head` is placed first and must end with a comma unless it is empty. Since "project" and
// "version" follow it, a value given for them in `head` would be overwritten; the project_number
// case fails all the same, because a wrong type stops decoding at once.
std::string document(const std::string& rows, const std::string& head = R"("schema":1,)",
                     const std::string& version = "0.4.39") {
  return R"({)" + head + R"("project":"kalvo","version":")" + version + R"(","packages":[)" + rows +
         "]}";
}

// Built at start-up from kPrefix and the digests, so it must stay below them: objects in one file
// are initialized from top to bottom.
const std::string kRows = row("rpm", kRpmDigest) + "," + row("deb", kDebDigest);

// Pads a valid document with white space to exactly `size` bytes.
std::string paddedTo(size_t size) {
  std::string text = document(kRows);
  // `size` must be at least the length of the document, because the subtraction is unsigned and
  // would wrap round.
  text.append(size - text.size(), ' ');
  return text;
}

// `name` becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores, as GoogleTest requires.
struct Case {
  const char* name;
  std::string text;
  const char* error;  // nullptr: accepted
};

class ContractCases : public ::testing::TestWithParam<Case> {};

TEST_P(ContractCases, GiveTheirOutcome) {
  const Case& c = GetParam();
  Result<contract> result = parseContract(c.text, "0.4.39", kPrefix);
  if (c.error == nullptr) {
    EXPECT_FALSE(result.error) << result.error.message();
  } else {
    EXPECT_EQ(result.error.message(), c.error);
  }
}

const std::string D = kDebDigest;
const std::string R = kRpmDigest;

// The expected text shows which stage refuses a document. A null second row keeps the count at two
// and fails as a row, while a third row already fails the count. Limits are tested on both sides:
// 16384 and 16385 bytes of text, 2147483648 and 2147483649 for a package. Some literals need their
// odd form: the NUL case passes length 4, or the string would end at the NUL; the long s literal
// is split, or the "c" of "chema" would be read as part of the hex escape; and "\\n" reaches the
// JSON as an escape that decodes to a line feed.
INSTANTIATE_TEST_SUITE_P(
    Documents, ContractCases,
    ::testing::Values(
        Case{"valid", document(kRows), nullptr},
        Case{"deb_row_first", document(row("deb", D) + "," + row("rpm", R)), nullptr},
        Case{"exactly_16384_bytes", paddedTo(16384), nullptr},
        Case{"16385_bytes", paddedTo(16385), kInvalid},
        Case{"empty", "", kInvalid},
        Case{"trailing_value", document(kRows) + " {}", kInvalid},
        Case{"white_space_around", "\n\t " + document(kRows) + " \r\n", nullptr},
        Case{"byte_order_mark", "\xEF\xBB\xBF" + document(kRows), kInvalid},
        Case{"nul_byte_after_value", document(kRows) + std::string("\0 {}", 4), kInvalid},
        Case{"syntax_error", document(kRows).substr(1), kInvalid},
        Case{"top_level_array", "[" + document(kRows) + "]", kInvalid},
        Case{"schema_2", document(kRows, R"("schema":2,)"), kInvalid},
        Case{"schema_absent", document(kRows, ""), kInvalid},
        Case{"schema_string", document(kRows, R"("schema":"1",)"), kInvalid},
        Case{"schema_fraction", document(kRows, R"("schema":1.0,)"), kInvalid},
        Case{"schema_exponent", document(kRows, R"("schema":1e0,)"), kInvalid},
        Case{"schema_out_of_int64", document(kRows, R"("schema":9223372036854775808,)"), kInvalid},
        Case{"schema_true", document(kRows, R"("schema":true,)"), kInvalid},
        Case{"schema_null_after_one", document(kRows, R"("schema":1,"schema":null,)"), nullptr},
        Case{"keys_in_other_case", document(kRows, R"("Schema":1,"SCHEMA":1,)"), nullptr},
        Case{"later_member_wins_whatever_case", document(kRows, R"("schema":1,"Schema":2,)"),
             kInvalid},
        Case{"later_member_wins_back", document(kRows, R"("Schema":2,"schema":1,)"), nullptr},
        Case{"long_s_folds_to_s", document(kRows, "\"\xC5\xBF" "chema\":1,"), nullptr},
        Case{"ignored_member_of_any_type",
             document(kRows, R"("channel":{"a":[1,2.5,null,true,"x"]},"schema":1,)"), nullptr},
        Case{"project_number", document(kRows, R"("schema":1,"project":7,)"), kInvalid},
        Case{"wrong_version", document(kRows, R"("schema":1,)", "0.4.40"), kInvalid},
        Case{"version_fault_wins_over_row_fault",
             document(row("deb", D) + "," + row("deb", D), R"("schema":1,)", "0.4.40"), kInvalid},
        Case{"one_row", document(row("rpm", R)), kInvalid},
        Case{"three_rows", document(kRows + "," + row("deb", D)), kInvalid},
        Case{"packages_null_empties_rows",
             R"({"schema":1,"project":"kalvo","version":"0.4.39","packages":[)" + kRows +
                 R"(],"packages":null})",
             kInvalid},
        Case{"packages_object",
             R"({"schema":1,"project":"kalvo","version":"0.4.39","packages":{"a":1}})", kInvalid},
        Case{"row_not_object", document(kRows + ",3"), kInvalid},
        Case{"null_row_is_empty_row", document(row("rpm", R) + ",null"), kUnpinned},
        Case{"two_deb_rows", document(row("deb", D) + "," + row("deb", D)), kUnpinned},
        Case{"upper_case_kind", document(row("DEB", D) + "," + row("rpm", R)), kUnpinned},
        Case{"kind_with_blank", document(row("deb ", D) + "," + row("rpm", R)), kUnpinned},
        Case{"bytes_max", document(row("rpm", R, "", "2147483648") + "," + row("deb", D)), nullptr},
        Case{"bytes_over_max", document(row("rpm", R, "", "2147483649") + "," + row("deb", D)),
             kUnpinned},
        Case{"bytes_zero", document(row("rpm", R, "", "0") + "," + row("deb", D)), kUnpinned},
        Case{"bytes_negative", document(row("rpm", R, "", "-1") + "," + row("deb", D)), kUnpinned},
        Case{"bytes_fraction", document(row("rpm", R, "", "1000.0") + "," + row("deb", D)),
             kInvalid},
        Case{"bytes_string", document(row("rpm", R, "", "\"1000\"") + "," + row("deb", D)),
             kInvalid},
        Case{"digest_upper_case", document(row("rpm", std::string(64, 'A')) + "," + row("deb", D)),
             kUnpinned},
        Case{"digest_63", document(row("rpm", std::string(63, 'a')) + "," + row("deb", D)),
             kUnpinned},
        Case{"digest_65", document(row("rpm", std::string(65, 'a')) + "," + row("deb", D)),
             kUnpinned},
        Case{"digest_with_line_feed", document(row("rpm", R + "\\n") + "," + row("deb", D)),
             kUnpinned},
        Case{"url_trailing_slash", document(row("rpm", R, R"(,"url":")" + kPrefix + R + "/\"") +
                                            "," + row("deb", D)),
             kUnpinned},
        Case{"url_http", document(row("rpm", R, R"(,"URL":"http)" + kPrefix.substr(5) + R + "\"") +
                                  "," + row("deb", D)),
             kUnpinned},
        Case{"url_other_host",
             document(row("rpm", R, R"(,"url":"https://x.invalid/downloads/artifacts/project-launchers/objects/)" + R + "\"") +
                      "," + row("deb", D)),
             kUnpinned},
        Case{"filename_of_other_kind",
             document(row("rpm", R) + "," + row("deb", D, R"(,"filename":"kalvo-0.4.39.rpm")")),
             kUnpinned},
        Case{"row_keys_in_other_case",
             document(row("rpm", R, R"(,"SHA256":")" + R + R"(","Kind":"rpm")") + "," + row("deb", D)),
             nullptr},
        Case{"escaped_strings_compare_resolved",
             document(row("rpm", R, R"(,"kind":"\u0072pm")") + "," + row("deb", D)), nullptr},
        Case{"row_ignored_member", document(row("rpm", R, R"(,"channel":[{"x":1}])") + "," + row("deb", D)),
             nullptr}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(ContractTest, VersionPatternIsAnchored) {
  for (const char* good : {"0.4.39", "0.0.0", "10.20.30"}) EXPECT_TRUE(isReleaseVersion(good)) << good;
  // Among these, "0.4" lacks the second dot, "0..1" has an empty middle number, and in "0.4.39\n"
  // the line feed falls into the last piece, where it is not a digit.
  for (const char* bad : {"0.4.39\n", "00.4.39", "0.4", "0.4.39.1", "v0.4.39", "0..1", "", "0.4.3a"})
    EXPECT_FALSE(isReleaseVersion(bad)) << bad;
}

TEST(ContractTest, PinnedVersionNotOfThreeNumbersRejectsEveryContract) {
  // Document and pinned version agree on "0.4", so the equality check passes and only
  // isReleaseVersion can refuse it. The rows still name 0.4.39, but they are not reached.
  std::string text = document(kRows, R"("schema":1,)", "0.4");
  EXPECT_EQ(parseContract(text, "0.4", kPrefix).error.message(), kInvalid);
}

TEST(ContractTest, DecodedRowsKeepStoredOrder) {
  Result<contract> result = parseContract(document(kRows), "0.4.39", kPrefix);
  ASSERT_FALSE(result.error);
  // ASSERT ends the test here on a wrong count, before the rows are indexed below.
  ASSERT_EQ(result.value.Packages.size(), 2u);
  EXPECT_EQ(result.value.Packages[0].Kind, "rpm");
  EXPECT_EQ(result.value.Packages[1].SHA256, kDebDigest);
  EXPECT_EQ(result.value.Packages[1].Bytes, 1000);
}

// Unlike the cases above, this depends on the data compiled into the build, so it can fail after a
// change to that data with no change to the decoder.
TEST(ContractTest, TheBuiltInContractIsValid) {
  Result<contract> result = readContract();
  EXPECT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(result.value.Version, pinnedVersion());
}

}  // namespace
