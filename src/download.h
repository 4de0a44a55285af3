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

// Returns "origine HTTPS invalide" unless `url` is an https URL with no user
// information, no query and no fragment (an empty "?" or "#" counts as none).
// libcurl's parser judges it where libcurl has one (curl_url, 7.62 on);
// checkDownloadURLText does on older versions.
Error checkDownloadURL(const std::string& url);

// The two ways of that check, for the tests: through curl_url (which must be
// there), and on the text alone.
Error checkParsedDownloadURL(const std::string& url);
Error checkDownloadURLText(const std::string& url);

// "Téléchargement de KALVO : <remaining in Mo, one decimal> Mo à recevoir.\n"
std::string formatAnnouncement(int64_t remainingBytes);

// "\r<received Mo> / <total Mo> Mo (<percent>%)", each figure rounded down.
std::string formatProgress(int64_t receivedBytes, int64_t totalBytes);

#endif  // KALVO_DOWNLOAD_H_
