// The HTTPS client of the download, over libcurl: one GET at a time, bounded
// by a total timeout and by a deadline, redirects never followed, the proxy
// and trusted roots named by the environment, certificates always verified.
#ifndef KALVO_HTTP_CLIENT_H_
#define KALVO_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

// Both the client's total timeout and the download deadline.
constexpr std::chrono::nanoseconds downloadTimeout = std::chrono::seconds(5400);

// The largest piece of body handed on at once: one "read" of the body.
constexpr size_t kBodyReadSize = 1 << 20;

// A point in time after which the exchange is abandoned; cancelled when the
// run that made it returns.
class Deadline {
 public:
  explicit Deadline(std::chrono::nanoseconds timeout);
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }
  std::chrono::steady_clock::time_point expiry() const { return expiry_; }
  // Time left before expiry; zero or less once it has passed.
  std::chrono::nanoseconds remaining() const;
  // "context canceled" or "context deadline exceeded" once no work may start
  // any more; no error before.
  Error err() const;

 private:
  std::chrono::steady_clock::time_point expiry_;
  bool cancelled_ = false;
};

// The status and headers of one answer, as the client received them.
struct HttpResponse {
  long status = 0;
  // Every header line in the order received, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  // The length the answer declares for its body, or -1 when it declares none.
  int64_t declaredLength = -1;
  // The URL of the request that produced the answer, written out as text.
  std::string requestURL;
  // The protocol it came in: "HTTP/1.0", "HTTP/1.1", "HTTP/2" or "HTTP/3";
  // empty when libcurl does not say. Shown to people, never judged.
  std::string protocol;

  // The first value of header `name` (matched without regard to case), or
  // empty when there is none.
  std::string header(std::string_view name) const;
};

// Receives one answer: first its status and headers, then its body.
class ResponseReader {
 public:
  virtual ~ResponseReader() = default;
  // Called once, when the headers are complete and before any body byte. An
  // error stops the transfer and becomes the result of the request.
  virtual Error onResponse(const HttpResponse& response) = 0;
  // Called for each read of body data, at most kBodyReadSize bytes, never
  // empty. An error stops the transfer and becomes the result of the request.
  virtual Error onBody(const char* data, size_t size) = 0;
};

// `text` in double quotes, with backslash escapes for '"', '\\', invalid
// UTF-8 and non-printable characters, as Go's strconv.Quote writes it.
std::string quoteText(std::string_view text);

// The redirect policy of the download: always an error, which reads
// "Get", the quoted Location value as received, ": redirection refusée".
Error refuseRedirect(std::string_view location);

// The HTTPS client of the download. Its settings are fixed when it is made:
// the total timeout, and from the environment the proxy ("HTTPS_PROXY", else
// "https_proxy"), the hosts it excludes ("NO_PROXY", else "no_proxy") and
// other trusted roots ("SSL_CERT_FILE", "SSL_CERT_DIR").
class DownloadClient {
 public:
  explicit DownloadClient(std::chrono::nanoseconds timeout);
  std::chrono::nanoseconds timeout() const { return timeout_; }

  // Sends one GET of `url` with the extra header lines `headers` and hands
  // the answer to `reader`. Returns the reader's first error, the redirect
  // policy's error, or the exchange's "Get "<url>": <reason>" error; a body
  // cut short of its declared length is such an error.
  Error get(const Deadline& deadline, const std::string& url,
            const std::vector<std::string>& headers, ResponseReader& reader);

 private:
  std::chrono::nanoseconds timeout_;
  std::string proxy_;
  std::string noProxy_;
  std::string caFile_;
  std::string caDirectories_;
};

#endif  // KALVO_HTTP_CLIENT_H_
