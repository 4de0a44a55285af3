// The request for a package's bytes and the checks of the server's answer,
// shared by the installer's download and by the release tool's check of a
// live server, so that both judge an answer by the very same rules.
#ifndef KALVO_ANSWER_H_
#define KALVO_ANSWER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "contract.h"
#include "error.h"
#include "http_client.h"

// The extra header lines of a GET of `row`'s bytes from `offset` on: the body
// exactly as stored ("Accept-Encoding: identity"), and "Range: bytes=<offset>-"
// unless the whole package is asked for (`offset` 0).
std::vector<std::string> packageRequestHeaders(int64_t offset);

// "bytes <offset>-<Bytes − 1>/<Bytes>": the one Content-Range that continues
// a prefix of `offset` bytes of a package of `bytes` bytes.
std::string continuingRange(int64_t offset, int64_t bytes);

// The refusal of an answer that does not continue the prefix on disk; the
// text also tells that the partial file stays for the next run.
extern const char kResumeRefused[];

// Judges the status and headers of the answer to that GET, before a byte of
// its body is taken. In this order: the request URL must be `row.URL`
// ("redirection refusée"); the content coding none or "identity"
// ("encodage de téléchargement inattendu"); for the whole package the status
// 200 ("paquet indisponible (HTTP <status>)"), from `offset` > 0 on the
// status 206 and exactly continuingRange ("reprise du téléchargement refusée ;
// fichiers conservés"); the declared length none or `row.Bytes` − `offset`
// ("taille HTTP différente du paquet attendu").
Error checkPackageAnswer(const HttpResponse& response, const packageRow& row, int64_t offset);

#endif  // KALVO_ANSWER_H_
