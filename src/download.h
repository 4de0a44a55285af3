// The resumable, verified HTTPS download of the selected package.
#ifndef KALVO_DOWNLOAD_H_
#define KALVO_DOWNLOAD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "contract.h"
#include "error.h"
#include "files.h"
#include "http_client.h"

// Brings the package of `row` to the file `final`: reuses a verified copy
// there, or downloads it (resuming from the file beside it whose name ends
// with ".partial") and publishes it only once its size and digest match the
// row. Prints announcement, progress and result on `output`. Returns the
// first failure.
Error fetch(const Deadline& deadline, DownloadClient& client, const FileAt& final, int output,
            packageRow row);

// Returns "origine HTTPS invalide" unless `url` parses as an https URL with
// no user information, no fragment and no query.
Error checkDownloadURL(const std::string& url);

// "Téléchargement de KALVO : <remaining in Mo, one decimal> Mo à recevoir.\n"
std::string formatAnnouncement(int64_t remainingBytes);

// "\r<received Mo> / <total Mo> Mo (<percent>%)", each figure rounded down.
std::string formatProgress(int64_t receivedBytes, int64_t totalBytes);

#endif  // KALVO_DOWNLOAD_H_
