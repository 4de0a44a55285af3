#include "release_check.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "answer.h"
#include "digest.h"
#include "download.h"
#include "files.h"
#include "http_client.h"
#include "release_directory.h"

namespace {

using Clock = std::chrono::steady_clock;

// How much of the package the second GET asks for again: little to send,
// and enough to show that the server's ranges hold the bytes of its whole
// answers, which every resumed download relies on.
constexpr int64_t kTailBytes = 1 << 20;

// ---- One GET of a row ----------------------------------------------------------

// Receives the package's bytes from `offset` on and judges them as the
// installer would, counting and digesting them without storing any: the
// whole body, and apart from it the bytes from `tailFrom` on.
class ServedBody : public ResponseReader {
 public:
  ServedBody(const packageRow& row, int64_t offset, int64_t tailFrom, int progress)
      : row_(row), offset_(offset), tailFrom_(tailFrom), progress_(progress) {}

  Error onResponse(const HttpResponse& response) override {
    protocol_ = response.protocol;
    Error error = checkPackageAnswer(response, row_, offset_);
    // The installer's reason alone would not show where the URL changed:
    // libcurl writes some URLs back otherwise (a port of 0443 as 443).
    if (error && response.requestURL != row_.URL) {
      return Error::text(error.message() + " (URL relue : " + response.requestURL + ")");
    }
    // The installer's text promises the user the files it keeps; this
    // check keeps none, and the answer itself tells where to look.
    if (error && error.message() == kResumeRefused) return refusedRange(response);
    return error;
  }

  Error onBody(const char* data, size_t size) override {
    const int64_t count = static_cast<int64_t>(size);
    if (count > row_.Bytes - position_) return Error::text("paquet trop volumineux");
    whole_.update(data, size);
    const int64_t skipped = std::clamp<int64_t>(tailFrom_ - position_, 0, count);
    tail_.update(data + skipped, static_cast<size_t>(count - skipped));
    position_ += count;
    showProgress();
    return Error();
  }

  // Ends the progress line, if one was shown.
  void endProgress() const {
    if (lastProgress_) writeMessage(progress_, "\n");
  }

  // What the answer to a Range was, against the one that continues.
  Error refusedRange(const HttpResponse& response) const {
    if (response.status != 206) {
      return Error::text("reprise refusée (HTTP " + std::to_string(response.status) + ")");
    }
    const std::string wanted = " au lieu de « " + continuingRange(offset_, row_.Bytes) + " »)";
    const std::string served = response.header("Content-Range");
    if (served.empty()) return Error::text("reprise refusée (Content-Range absent" + wanted);
    // The server's text, escaped: it reaches a terminal.
    const std::string quoted = quoteText(served);
    return Error::text("reprise refusée (Content-Range : « " +
                       quoted.substr(1, quoted.size() - 2) + " »" + wanted);
  }

  Error digestError() const { return whole_.error() ? whole_.error() : tail_.error(); }
  const std::string& protocol() const { return protocol_; }
  int64_t offset() const { return offset_; }
  int64_t received() const { return position_ - offset_; }
  // Whether every byte asked for came; call once the GET has succeeded.
  Error complete() const;
  // Each ends its digest: call once.
  std::string wholeDigest() { return whole_.hex(); }
  std::string tailDigest() { return tail_.hex(); }

 private:
  void showProgress() {
    if (progress_ < 0) return;
    if (!lastProgress_ || Clock::now() - *lastProgress_ > std::chrono::seconds(1)) {
      writeMessage(progress_, formatRowProgress(row_.Kind, position_, row_.Bytes));
      lastProgress_ = Clock::now();  // taken after printing, as the installer does
    }
  }

  const packageRow& row_;
  const int64_t offset_;
  const int64_t tailFrom_;
  const int progress_;  // -1: none
  int64_t position_ = offset_;
  Sha256 whole_;
  Sha256 tail_;
  std::string protocol_;
  std::optional<Clock::time_point> lastProgress_;
};

Error ServedBody::complete() const {
  if (position_ == row_.Bytes) return Error();
  return Error::text("téléchargement interrompu (" + std::to_string(received()) +
                     " octets reçus sur " + std::to_string(row_.Bytes - offset_) + ")");
}

Error receive(DownloadClient& client, const Deadline& deadline, const packageRow& row,
              ServedBody& body) {
  if (Error error = body.digestError()) return error;
  Error error = client.get(deadline, row.URL, packageRequestHeaders(body.offset()), body);
  return error ? error : body.complete();
}

// The first GET: the whole package, which must be the contract's.
Error receiveWhole(DownloadClient& client, const Deadline& deadline, const packageRow& row,
                   ServedBody& body, ServedRow& served) {
  const Clock::time_point started = Clock::now();
  Error error = receive(client, deadline, row, body);
  served.duration = Clock::now() - started;
  body.endProgress();
  served.bytes = body.received();
  served.protocol = body.protocol();
  if (error) return error;
  const std::string digest = body.wholeDigest();
  if (digest != row.SHA256) {
    return Error::text("intégrité du paquet refusée (SHA-256 servi : " + digest + ")");
  }
  return Error();
}

// A server or cache whose ranges come from another file than its whole
// answers would corrupt every resumed download.
Error sameTail(ServedBody& range, const std::string& wholeTail) {
  if (range.tailDigest() == wholeTail) return Error();
  return Error::text("reprise différente de la fin du paquet");
}

}  // namespace

int64_t tailOffset(int64_t bytes) { return std::max<int64_t>(1, bytes - kTailBytes); }

ServedRow checkServedRow(DownloadClient& client, const packageRow& row, int progress) {
  ServedRow served;
  served.failure = checkDownloadURL(row.URL);
  if (served.failure) return served;
  Deadline deadline(client.timeout());
  const int64_t tail = tailOffset(row.Bytes);
  const bool resumable = tail < row.Bytes;
  ServedBody before(row, tail, tail, -1);
  const Error beforeError = resumable ? receive(client, deadline, row, before) : Error();
  ServedBody whole(row, 0, tail, progress);
  served.failure = receiveWhole(client, deadline, row, whole, served);
  if (served.failure || !resumable) return served;
  const std::string wholeTail = whole.tailDigest();
  served.failure = beforeError ? beforeError : sameTail(before, wholeTail);
  if (served.failure) {
    served.failedGet = FailedGet::rangeBefore;
    return served;
  }
  ServedBody after(row, tail, tail, -1);
  served.failure = receive(client, deadline, row, after);
  if (!served.failure) served.failure = sameTail(after, wholeTail);
  if (served.failure) served.failedGet = FailedGet::rangeAfter;
  return served;
}

std::string formatServedRow(const packageRow& row, const ServedRow& served) {
  const std::string head = row.Kind + " " + row.URL + " : ";
  if (!served.failure) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  std::chrono::duration<double>(served.duration).count());
    std::string protocol = served.protocol.empty() ? "" : ", " + served.protocol;
    return head + "conforme (" + std::to_string(served.bytes) + " octets en " + seconds + " s" +
           protocol + ")\n";
  }
  std::string verdict = "non conforme";
  if (served.failedGet != FailedGet::whole) {
    // Before or after the whole GET: a cache that answers ranges only from
    // complete objects fails the first alone.
    verdict += " à la reprise depuis l’octet " + std::to_string(tailOffset(row.Bytes)) +
               (served.failedGet == FailedGet::rangeBefore ? " demandée avant le paquet entier"
                                                           : " demandée après le paquet entier");
  }
  // One line a row: the lines of a joined error (one per library flavour
  // that failed to load) go side by side.
  std::string reason = served.failure.message();
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  return head + verdict + " : " + reason + "\n";
}

std::string formatCheckSummary(const std::vector<std::string>& failedKinds) {
  if (failedKinds.empty()) {
    return "Vérification réussie : le serveur sert les deux paquets exactement comme le contrat "
           "le dit.\n";
  }
  if (failedKinds.size() == 1) {
    return "Vérification échouée : le paquet " + failedKinds[0] +
           " n’est pas servi comme le contrat le dit.\n";
  }
  // A valid contract has two rows.
  return "Vérification échouée : les paquets " + failedKinds[0] + " et " + failedKinds[1] +
         " ne sont pas servis comme le contrat le dit.\n";
}

std::string formatRowProgress(std::string_view kind, int64_t received, int64_t total) {
  // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) about "\r" +
  // a string built in place, in the release build.
  std::string line = "\r";
  line.append(kind).append(" : ").append(formatProgress(received, total), 1);
  return line;
}

Result<bool> checkRelease(const std::string& directory, int output, int progress) {
  Result<contract> release = readReleaseDirectory(directory);
  if (release.error) return {false, release.error};
  DownloadClient client(downloadTimeout);
  std::vector<std::string> failed;
  for (const packageRow& row : release.value.Packages) {
    ServedRow served = checkServedRow(client, row, progress);
    writeMessage(output, formatServedRow(row, served));
    if (served.failure) failed.push_back(row.Kind);
  }
  writeMessage(output, formatCheckSummary(failed));
  return {failed.empty(), Error()};
}
