// The check of a release before it ships: the live server must serve both
// packages of a release-data directory exactly as its contract says, to the
// installer's own HTTPS client and by the installer's own answer checks, a
// resumed download included.
#ifndef KALVO_RELEASE_CHECK_H_
#define KALVO_RELEASE_CHECK_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contract.h"
#include "error.h"
#include "http_client.h"

// Where the second GET of a row starts ("Range: bytes=N-"): the last MiB of
// the package, or byte 1 of a package of a MiB or less. A package of one
// byte has no such part (the result equals its size): no installer ever
// resumes it.
int64_t tailOffset(int64_t bytes);

// Which of a row's GETs failed.
enum class FailedGet {
  whole,        // the whole package (or the URL check before any GET)
  rangeBefore,  // its tail, asked for before the whole package
  rangeAfter,   // its tail again, after the whole package
};

// How one row fared on the server.
struct ServedRow {
  Error failure;  // none when the row passed
  FailedGet failedGet = FailedGet::whole;
  int64_t bytes = 0;     // received by the whole GET
  std::string protocol;  // of the whole GET, as HttpResponse gives it
  std::chrono::nanoseconds duration{0};  // of the whole GET
};

// Checks one row: the installer's URL check; one GET of the tail from
// tailOffset, before anything of this check can have filled a cache in
// front of the server (a user's first resume from a cold edge); one GET of
// the whole package with the installer's answer checks, its body counted and
// digested, not stored; then the tail again, as from a filled cache. Both
// tails must pass the checks of a resumed download and hold the bytes that
// the whole GET received there. A fault of the whole GET is the row's
// reason, since it explains the rest; otherwise the first in time. Progress
// of the whole GET goes to `progress`.
ServedRow checkServedRow(DownloadClient& client, const packageRow& row, int progress);

// "<kind> <URL> : conforme (<bytes> octets en <s.d> s, <protocol>)", or
// "<kind> <URL> : non conforme : <reason>" ("… non conforme à la reprise
// depuis l’octet <N> demandée avant le paquet entier : …", or "après", for a
// range GET), with a line feed.
std::string formatServedRow(const packageRow& row, const ServedRow& served);

// The last line, given the kinds of the rows that failed.
std::string formatCheckSummary(const std::vector<std::string>& failedKinds);

// "\r<kind> : <received Mo> / <total Mo> Mo (<percent>%)".
std::string formatRowProgress(std::string_view kind, int64_t received, int64_t total);

// Checks both rows of the release in `directory`, each whatever became of
// the other, one line each and the summary on `output`. Returns whether
// both passed, or the error that kept the rows from being checked.
Result<bool> checkRelease(const std::string& directory, int output, int progress);

#endif  // KALVO_RELEASE_CHECK_H_
