/*
 * Checks the tail offset, the report texts and the sequence of GETs behind a row's verdict. The
 * first three tests call pure functions with fixed values. The last two serve a package built in
 * memory over HTTPS, run checkServedRow on it, and compare both the returned ServedRow and the
 * Range headers that the server recorded. Those two depend on order: the server needs the row's
 * digest for its path, the row then needs the server's URL, and the client is built while
 * SSL_CERT_FILE names the server's CA.
 */
#include "release_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "digest.h"
#include "test.h"
#include "test_server.h"

namespace {

TEST(TailOffsetTest, TheLastMebibyteOrFromByteOne) {
  // The offset is the size less 1048576, raised to at least 1: 1048576 gives 0 and so 1, while
  // 1048578 is the first size to give 2. The last size no longer fits a 32-bit int.
  const std::pair<int64_t, int64_t> cases[] = {
      {1, 1},  // nothing after it: no installer resumes a one-byte package
      {2, 1},
      {1048576, 1},
      {1048577, 1},
      {1048578, 2},
      {3000000, 3000000 - 1048576},
      {2147483648, 2147483648 - 1048576},
  };
  for (auto [bytes, offset] : cases) EXPECT_EQ(tailOffset(bytes), offset) << bytes;
}

TEST(ServedRowTest, OneLineARowWithTheVerdict) {
  const packageRow row{"deb", "kalvo-0.4.39.deb", 3000000, "d", "https://h/o/d"};
  struct Case {
    ServedRow served;
    std::string line;
  };
  // 1250 ms is exactly 1.25 in binary, and "%.1f" rounds that tie to the even digit: 1.2, not 1.3.
  // An empty protocol takes its comma with it. Offset 1951424 is 3000000 - 1048576.
  Case cases[] = {
      {{Error(), FailedGet::whole, 3000000, "HTTP/2", std::chrono::milliseconds(1250)},
       "deb https://h/o/d : conforme (3000000 octets en 1.2 s, HTTP/2)\n"},
      {{Error(), FailedGet::whole, 3000000, "", std::chrono::milliseconds(40)},
       "deb https://h/o/d : conforme (3000000 octets en 0.0 s)\n"},
      {{Error::text("paquet indisponible (HTTP 404)"), FailedGet::whole, 0, "", {}},
       "deb https://h/o/d : non conforme : paquet indisponible (HTTP 404)\n"},
      {{Error::text("reprise refusée (HTTP 200)"), FailedGet::rangeBefore, 3000000, "HTTP/1.1",
        std::chrono::seconds(1)},
       "deb https://h/o/d : non conforme à la reprise depuis l’octet 1951424 demandée avant le "
       "paquet entier : reprise refusée (HTTP 200)\n"},
      {{Error::text("reprise différente de la fin du paquet"), FailedGet::rangeAfter, 3000000,
        "HTTP/1.1", std::chrono::seconds(1)},
       "deb https://h/o/d : non conforme à la reprise depuis l’octet 1951424 demandée après le "
       "paquet entier : reprise différente de la fin du paquet\n"},
      {{Error::text("dlopen a: x\ndlopen b: y"), FailedGet::whole, 0, "", {}},
       "deb https://h/o/d : non conforme : dlopen a: x dlopen b: y\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatServedRow(row, c.served), c.line);
}

TEST(ServedRowTest, TheSummaryNamesTheRowsThatFailed) {
  EXPECT_EQ(formatCheckSummary({}),
            "Vérification réussie : le serveur sert les deux paquets exactement comme le contrat "
            "le dit.\n");
  EXPECT_EQ(formatCheckSummary({"deb"}),
            "Vérification échouée : le paquet deb n’est pas servi comme le contrat le dit.\n");
  // The kinds appear in the order given, unsorted.
  EXPECT_EQ(formatCheckSummary({"rpm", "deb"}),
            "Vérification échouée : les paquets rpm et deb ne sont pas servis comme le contrat "
            "le dit.\n");
  // Both amounts are cut, not rounded: 87.8 and 175.6 million bytes read 87 and 175.
  EXPECT_EQ(formatRowProgress("rpm", 87809862, 175619724), "\rrpm : 87 / 175 Mo (50%)");
}

// The last MiB with a Range, the whole package, the last MiB again, from a
// real server.
TEST(ServedRowTest, AServedRowIsThreeGetsAndItsTailIsCompared) {
  std::string package(1500000, '\0');
  // With i * 13 alone the bytes would repeat every 256, and a range starting a multiple of 256 off
  // would digest the same; i / 509 breaks that period.
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 13 + i / 509);
  Sha256 digest;
  digest.update(package);
  const std::string sha = digest.hex();
  packageRow row{"rpm", "kalvo-0.4.39.rpm", static_cast<int64_t>(package.size()), sha, ""};
  TestHttpsServer server(package, "/objects/" + row.SHA256);
  row.URL = server.url();
  ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
  DownloadClient client(std::chrono::seconds(30));
  ::unsetenv("SSL_CERT_FILE");
  ServedRow served = checkServedRow(client, row, -1);
  EXPECT_FALSE(served.failure) << served.failure.message();
  EXPECT_EQ(served.bytes, row.Bytes);
  EXPECT_EQ(served.protocol, "HTTP/1.1");
  // 451424 is 1500000 - 1048576; the empty string is the whole GET, sent without a Range.
  EXPECT_EQ(server.ranges(),
            (std::vector<std::string>{"bytes=451424-", "", "bytes=451424-"}));

  // Changes the digest whatever its first digit was. Size and URL stay right, so the mismatch
  // shows only once the whole body is digested.
  row.SHA256[0] = row.SHA256[0] == '0' ? '1' : '0';
  served = checkServedRow(client, row, -1);
  EXPECT_EQ(served.failure.message(), "intégrité du paquet refusée (SHA-256 servi : " + sha + ")");
  EXPECT_EQ(served.failedGet, FailedGet::whole);
}

// A server that ignores Range fails at the first range GET; the whole GET
// still runs, for a fault of the whole package would be the reason, and
// the second range GET is not sent.
TEST(ServedRowTest, ARangeAnsweredWithTheWholeBodyFailsTheFirstRangeGet) {
  // Identical bytes suffice here: the refusal rests on the status, before any digest is compared.
  const std::string package(1500000, 'k');
  Sha256 digest;
  digest.update(package);
  packageRow row{"deb", "kalvo-0.4.39.deb", static_cast<int64_t>(package.size()), digest.hex(),
                 ""};
  TestHttpsServer server(package, "/objects/" + row.SHA256, ServedAnswers{.ignoreRange = true});
  row.URL = server.url();
  ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
  DownloadClient client(std::chrono::seconds(30));
  ::unsetenv("SSL_CERT_FILE");
  ServedRow served = checkServedRow(client, row, -1);
  EXPECT_EQ(served.failure.message(), "reprise refusée (HTTP 200)");
  EXPECT_EQ(served.failedGet, FailedGet::rangeBefore);
  // The whole GET's figures are kept although the reported failure is the range's.
  EXPECT_EQ(served.bytes, row.Bytes);
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"bytes=451424-", ""}));
}

}  // namespace
