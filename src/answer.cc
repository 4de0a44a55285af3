#include "answer.h"

const char kResumeRefused[] = "reprise du téléchargement refusée ; fichiers conservés";

std::vector<std::string> packageRequestHeaders(int64_t offset) {
  // A coded body would not be the stored bytes that the digest covers.
  std::vector<std::string> headers = {"Accept-Encoding: identity"};
  if (offset > 0) headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
  return headers;
}

std::string continuingRange(int64_t offset, int64_t bytes) {
  return "bytes " + std::to_string(offset) + "-" + std::to_string(bytes - 1) + "/" +
         std::to_string(bytes);
}

Error checkPackageAnswer(const HttpResponse& response, const packageRow& row, int64_t offset) {
  // Another URL means the request went elsewhere than the contract says.
  if (response.requestURL != row.URL) return Error::text("redirection refusée");
  std::string coding = response.header("Content-Encoding");
  if (!coding.empty() && coding != "identity") {
    return Error::text("encodage de téléchargement inattendu");
  }
  if (offset == 0 && response.status != 200) {
    return Error::text("paquet indisponible (HTTP " + std::to_string(response.status) + ")");
  }
  // Only this exact range continues the prefix; anything else (a whole body,
  // another range, an unknown total) would corrupt it.
  if (offset > 0 && (response.status != 206 ||
                     response.header("Content-Range") != continuingRange(offset, row.Bytes))) {
    return Error::text(kResumeRefused);
  }
  if (response.declaredLength != -1 && response.declaredLength != row.Bytes - offset) {
    return Error::text("taille HTTP différente du paquet attendu");
  }
  return Error();
}
