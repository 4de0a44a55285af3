/*
 * Turns the command-line arguments into one run of the installer. The contract is read before the
 * arguments are judged, so a bad contract is reported ahead of a bad option, and the host is
 * examined only once both pass. Verify-only ends there. The other modes match the host to a
 * package row, then either hand that row straight to acceptPackageInstall or go through the cache,
 * the download and perhaps the install. The first failing phase ends the run with its error
 * unchanged.
 */
#include "driver.h"

#include <unistd.h>

#include "cache.h"
#include "contract.h"
#include "detection.h"
#include "download.h"
#include "files.h"
#include "install_linux.h"

namespace {

enum class Mode { kInstall, kVerifyOnly, kDownloadOnly, kInstallVerified };

Result<Mode> parseMode(const std::vector<std::string>& arguments) {
  const Error unknown = Error::text("option inconnue");
  // Options do not combine: two arguments are refused even when each is valid alone. The mode
  // returned beside an error is only a filler, so the caller must test the error first.
  if (arguments.size() > 1) return {Mode::kInstall, unknown};
  if (arguments.empty()) return {Mode::kInstall, Error()};
  const std::string& option = arguments[0];
  if (option == "--verify-only") return {Mode::kVerifyOnly, Error()};
  if (option == "--download-only") return {Mode::kDownloadOnly, Error()};
  if (option == "--install-verified") return {Mode::kInstallVerified, Error()};
  return {Mode::kInstall, unknown};
}

struct Detected {
  std::string kind;
  packageRow row;
};

Result<Detected> detectHost(const contract& validated) {
  Result<std::string> osRelease = readWholeFile(kOsReleasePath);
  if (osRelease.error) return {Detected{}, osRelease.error};
  Result<std::string> kind = chooseKind(osRelease.value);
  if (kind.error) return {Detected{}, kind.error};
  // selectRow has no error to return here, so it may only be given a kind that chooseKind
  // accepted.
  return {Detected{kind.value, selectRow(validated, kind.value)}, Error()};
}

// The phases that work in the user's cache. Resources are declared in the
// order they are taken, so that they are released in the reverse order: the
// package file, the deadline, the lock and last the lock file.
Error downloadAndInstall(Mode mode, const std::string& version, const Detected& host) {
  Result<CacheSetup> cache = setUpCache(version, host.row.SHA256, host.kind);
  if (cache.error) return cache.error;
  // The deadline starts counting here, so time spent in setUpCache is not charged to it. Each
  // request is limited by the smaller of the client's timeout and what remains of the deadline, so
  // several requests together still share one total.
  DownloadClient client(downloadTimeout);
  Deadline deadline(downloadTimeout);
  if (Error error = fetch(deadline, client, cache.value.finalFile(), STDOUT_FILENO, host.row))
    return error;
  if (mode == Mode::kDownloadOnly) {
    writeMessage(STDOUT_FILENO, "Téléchargement vérifié ; aucune installation.\n");
    return Error();
  }
  FileDescriptor package;
  return installCachedPackage(cache.value.finalFile(), host.row, package);
}

}  // namespace

Error run(const std::vector<std::string>& arguments) {
  Result<contract> release = readContract();
  if (release.error) return release.error;
  Result<Mode> mode = parseMode(arguments);
  if (mode.error) return mode.error;
  if (mode.value == Mode::kVerifyOnly) {
    writeMessage(STDOUT_FILENO, "KALVO " + release.value.Version +
                                    " : contrat des deux paquets vérifié. Aucun téléchargement "
                                    "ni installation.\n");
    return Error();
  }
  Result<Detected> host = detectHost(release.value);
  if (host.error) return host.error;
  if (mode.value == Mode::kInstallVerified) return acceptPackageInstall(host.value.row);
  return downloadAndInstall(mode.value, release.value.Version, host.value);
}
