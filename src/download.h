// The resumable, verified HTTPS download of the selected package.
#ifndef KALVO_DOWNLOAD_H_
#define KALVO_DOWNLOAD_H_

#include <chrono>
#include <string>

#include "contract.h"
#include "error.h"

// Both the client's total timeout and the download deadline.
constexpr std::chrono::nanoseconds downloadTimeout = std::chrono::seconds(5400);

// A point in time after which the exchange is abandoned; cancelled when the
// run that made it returns.
class Deadline {
 public:
  explicit Deadline(std::chrono::nanoseconds timeout);
  ~Deadline() { cancel(); }
  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }
  std::chrono::steady_clock::time_point expiry() const { return expiry_; }

 private:
  std::chrono::steady_clock::time_point expiry_;
  bool cancelled_ = false;
};

// The HTTPS client of the download: total timeout, redirects refused, the
// environment's HTTPS proxy, the system's trusted roots.
class DownloadClient {
 public:
  explicit DownloadClient(std::chrono::nanoseconds timeout) : timeout_(timeout) {}
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::chrono::nanoseconds timeout_;
};

// Brings the package of `row` to `finalPath`, reusing a verified copy or a
// partial download; prints announcement, progress and result on `output`.
Error fetch(const Deadline& deadline, DownloadClient& client, const std::string& finalPath,
            int output, packageRow row);

#endif  // KALVO_DOWNLOAD_H_
