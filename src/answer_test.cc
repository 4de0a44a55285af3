/*
 * Holds checkPackageAnswer and the two functions that build the resume request to their exact
 * strings, with no server or network involved. One test compares the request headers and range
 * text with literals. The other builds a correct answer with servedFrom, lets a table entry alter
 * it, and compares the resulting message with the expected one. Because the checks stop at the
 * first failure, entries with two faults also pin the order: URL, coding, status and range, then
 * length.
 */
#include "answer.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Only ever compared as a string with the answer's requestURL; nothing here connects to it.
const char kURL[] = "https://artifacts.kalvo.invalid/downloads/artifacts/project-launchers/objects/d";
const int64_t kBytes = 3000000;

// An answer as a plain file server gives it: the whole package for
// `offset` 0, the rest of it from `offset` on otherwise.
HttpResponse servedFrom(int64_t offset) {
  HttpResponse response;
  response.requestURL = kURL;
  response.status = offset == 0 ? 200 : 206;
  // The length covers the body still to come, not the package: from offset 1000000 it is 3000000 -
  // 1000000 = 2000000.
  response.declaredLength = kBytes - offset;
  if (offset > 0) response.headers = {{"Content-Range", continuingRange(offset, kBytes)}};
  return response;
}

// The digest can be a mere "d" because checkPackageAnswer reads only the row's URL and Bytes.
packageRow row() { return {"deb", "kalvo-0.4.39.deb", kBytes, "d", kURL}; }

TEST(PackageRequestTest, AsksForTheStoredBytesAndARangeOnlyToResume) {
  EXPECT_EQ(packageRequestHeaders(0), std::vector<std::string>{"Accept-Encoding: identity"});
  EXPECT_EQ(packageRequestHeaders(1000000),
            (std::vector<std::string>{"Accept-Encoding: identity", "Range: bytes=1000000-"}));
  // The end of a range is inclusive, hence the total less one. The next case has a total of 2^31,
  // one more than a signed 32-bit integer can hold.
  EXPECT_EQ(continuingRange(100000000, 175619724), "bytes 100000000-175619723/175619724");
  EXPECT_EQ(continuingRange(1, 2147483648), "bytes 1-2147483647/2147483648");
}

// Each case changes one thing of a good answer and names the check that
// must refuse it; where two faults meet, the first check in order wins.
TEST(PackageAnswerTest, RefusesEveryAnswerThatIsNotExactlyTheOneAskedFor) {
  // The messages are spelled out, not taken from kResumeRefused, so that a change of wording fails
  // here.
  const std::string redirect = "redirection refusée", coding = "encodage de téléchargement inattendu",
                    resume = "reprise du téléchargement refusée ; fichiers conservés",
                    length = "taille HTTP différente du paquet attendu";
  const int64_t n = 1000000;
  const std::string rest = continuingRange(n, kBytes);
  struct Case {
    const char* name;
    int64_t offset;
    // Edits the good answer in place. For an offset above 0 it already carries a valid
    // Content-Range: push_back keeps that header, while assigning headers drops it.
    std::function<void(HttpResponse&)> change;
    std::string error;  // "" for an accepted answer
  };
  // A declaredLength of -1 means that the server gave no length, which skips the length
  // comparison.
  const Case cases[] = {
      {"whole package", 0, [](HttpResponse&) {}, ""},
      {"rest of it", n, [](HttpResponse&) {}, ""},
      {"no declared length", 0, [](HttpResponse& r) { r.declaredLength = -1; }, ""},
      {"rest without declared length", n, [](HttpResponse& r) { r.declaredLength = -1; }, ""},
      {"identity coding", 0, [](HttpResponse& r) { r.headers = {{"content-encoding", "identity"}}; }, ""},
      {"empty coding", 0, [](HttpResponse& r) { r.headers = {{"Content-Encoding", ""}}; }, ""},
      // The URL the client read back, e.g. libcurl's ":443" for ":0443".
      {"other request URL", 0, [](HttpResponse& r) { r.requestURL += "/"; }, redirect},
      {"other URL before a coding", n,
       [](HttpResponse& r) {
         // The range stays valid, so only the URL and the coding are wrong.
         r.requestURL = "https://artifacts.kalvo.invalid:443/d";
         r.headers.push_back({"Content-Encoding", "gzip"});
       },
       redirect},
      {"gzip", 0, [](HttpResponse& r) { r.headers = {{"Content-Encoding", "gzip"}}; }, coding},
      {"Identity", 0, [](HttpResponse& r) { r.headers = {{"Content-Encoding", "Identity"}}; }, coding},
      {"gzip before the status", 0,
       [](HttpResponse& r) {
         // A 404 alone would give "paquet indisponible"; the coding is judged first.
         r.status = 404;
         r.headers = {{"Content-Encoding", "gzip"}};
       },
       coding},
      {"gzip on the rest", n, [](HttpResponse& r) { r.headers.push_back({"Content-Encoding", "gzip"}); },
       coding},
      {"404", 0, [](HttpResponse& r) { r.status = 404; }, "paquet indisponible (HTTP 404)"},
      {"206 to a whole request", 0,
       [&](HttpResponse& r) { r.status = 206; r.headers = {{"Content-Range", continuingRange(0, kBytes)}}; },
       "paquet indisponible (HTTP 206)"},
      {"200 to a range", n, [](HttpResponse& r) { r.status = 200; }, resume},
      {"200 without range to a range", n,
       [](HttpResponse& r) {
         // A server that ignores Range answers like this. Appending its body would put the
         // package's start after the prefix.
         r.status = 200;
         r.headers.clear();
         r.declaredLength = kBytes;
       },
       resume},
      {"no content range", n, [](HttpResponse& r) { r.headers.clear(); }, resume},
      {"asterisk total", n,
       [&](HttpResponse& r) { r.headers = {{"Content-Range", "bytes 1000000-2999999/*"}}; }, resume},
      {"another start", n,
       [&](HttpResponse& r) { r.headers = {{"Content-Range", continuingRange(n - 1, kBytes)}}; }, resume},
      {"padded start", n,
       [&](HttpResponse& r) { r.headers = {{"Content-Range", "bytes 01000000-2999999/3000000"}}; }, resume},
      {"second value only is right", n,
       [&](HttpResponse& r) { r.headers.insert(r.headers.begin(), {"Content-Range", continuingRange(0, kBytes)}); },
       resume},
      {"range before the length", n,
       [&](HttpResponse& r) { r.headers.clear(); r.declaredLength = 1; }, resume},
      {"one byte short", 0, [](HttpResponse& r) { r.declaredLength = kBytes - 1; }, length},
      {"one byte long", 0, [](HttpResponse& r) { r.declaredLength = kBytes + 1; }, length},
      {"rest one byte short", n, [](HttpResponse& r) { r.declaredLength = kBytes - n - 1; }, length},
      {"rest as long as the whole", n, [](HttpResponse& r) { r.declaredLength = kBytes; }, length},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no change carries over to the next.
    HttpResponse response = servedFrom(c.offset);
    c.change(response);
    // An accepted answer yields an empty message, so one comparison serves both outcomes.
    EXPECT_EQ(checkPackageAnswer(response, row(), c.offset).message(), c.error) << c.name;
  }
}

}  // namespace
