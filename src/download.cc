#include "download.h"

Deadline::Deadline(std::chrono::nanoseconds timeout)
    : expiry_(std::chrono::steady_clock::now() + timeout) {}

Error fetch(const Deadline&, DownloadClient&, const std::string&, int, packageRow) {
  return Error::text("téléchargement non disponible dans cette version");
}
