#include "release_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <random>

#include "digest.h"
#include "files.h"
#include "release_directory.h"
#include "release_package.h"

namespace {

// dump() adds the quotes and escapes what JSON requires; it throws on text that is not valid
// UTF-8.
std::string jsonString(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// Ends without a comma or line feed, because only formatContract knows whether another row
// follows.
std::string formatRow(const packageRow& row) {
  return "    {\n"
         "      \"kind\": " + jsonString(row.Kind) + ",\n"
         "      \"filename\": " + jsonString(row.Filename) + ",\n"
         "      \"bytes\": " + std::to_string(row.Bytes) + ",\n"
         "      \"sha256\": " + jsonString(row.SHA256) + ",\n"
         "      \"url\": " + jsonString(row.URL) + "\n"
         "    }";
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Says which rule a row breaks, in words a release manager can act on; the
// installer's own validation runs afterwards all the same.
Error explainRow(const packageRow& row, const std::string& version, const std::string& path) {
  // For version 0.4.39 and kind rpm this is kalvo-0.4.39.rpm, so two swapped paths are caught here
  // as well.
  std::string expected = "kalvo-" + version + "." + row.Kind;
  if (row.Filename != expected)
    return Error::text("nom de fichier invalide : " + path + " (attendu : " + expected + ")");
  if (row.Bytes < 1 || row.Bytes > kMaxPackageBytes)
    return Error::text("taille hors limites : " + path + " (" + std::to_string(row.Bytes) +
                       " octets ; de 1 à " + std::to_string(kMaxPackageBytes) + ")");
  return Error();
}

// The first bytes of the open file `fd`, at most kPackageStartBytes.
Result<std::string> readStart(int fd, const std::string& path) {
  std::string start(kPackageStartBytes, '\0');
  size_t filled = 0;
  while (filled < start.size()) {
    const ssize_t n =
        ::pread(fd, start.data() + filled, start.size() - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", Error::system("read", path, errno)};
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  start.resize(filled);
  return {start, Error()};
}

// That the open file `fd` is a package of `kind` that carries KALVO
// `version`: a deb given as the rpm, or a package of another version renamed,
// would go into every installer of the release.
Error checkPackageFile(const std::string& kind, int fd, const std::string& path,
                       const std::string& version) {
  Result<std::string> start = readStart(fd, path);
  if (start.error) return start.error;
  Error error = checkPackageStart(kind, start.value);
  if (!error) {
    Result<PackageIdentity> identity = readPackageIdentity(kind, fd);
    error = identity.error ? identity.error : checkPackageIdentity(kind, identity.value, version);
  }
  return error ? Error::text(path + " : " + error.message()) : Error();
}

// Measures the package file and checks what it is; the contract's row for it.
Result<packageRow> measurePackage(const std::string& kind, const std::string& path,
                                  const std::string& version, std::string_view urlPrefix) {
  // O_NONBLOCK: a named pipe given as a package must not hang the tool at
  // its open; only a regular file can be measured once and served as it is.
  Result<FileDescriptor> file = openFile(path, O_RDONLY | O_NONBLOCK);
  if (file.error) return {packageRow{}, file.error};
  Result<struct stat> status = statDescriptor(file.value.get(), path);
  if (status.error) return {packageRow{}, status.error};
  if (!S_ISREG(status.value.st_mode)) {
    return {packageRow{}, notRegularFile(path, status.value.st_mode)};
  }
  Result<FileMeasure> measure = measureDescriptor(file.value.get(), path);
  if (measure.error) return {packageRow{}, measure.error};
  packageRow row{kind, baseName(path), measure.value.bytes, measure.value.sha256,
                 std::string(urlPrefix) + measure.value.sha256};
  Error error = explainRow(row, version, path);
  if (!error) error = checkPackageFile(kind, file.value.get(), path, version);
  return {row, error};
}

// A file written in full under a temporary name beside its target, waiting
// to be renamed into place.
struct StagedFile {
  std::string target;
  std::string temporary;
};

// Writes `content` flushed to a fresh temporary name beside `target`.
Result<StagedFile> stageFile(const std::string& target, std::string_view content) {
  // The temporary name only extends the target's, so both lie in one directory, and rename cannot
  // work across file systems.
  StagedFile staged{target, target + ".tmp-" + std::to_string(std::random_device{}())};
  // O_EXCL makes an existing file of that name an error instead of overwriting it.
  Result<FileDescriptor> file = openFile(staged.temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (file.error) return {staged, file.error};
  Error error = writeAll(file.value.get(), staged.temporary, content);
  // Flushed before any rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  if (!error && ::fsync(file.value.get()) != 0) error = Error::system("sync", staged.temporary, errno);
  // The close is checked as well, since some file systems report a failed write only then.
  if (!error) error = file.value.close(staged.temporary);
  if (error) ::unlink(staged.temporary.c_str());
  return {staged, error};
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::system("rename", from + " " + to, errno);
  return Error();
}

// Renames both staged files into place. Should the second rename fail, the
// first target gets its old content back (or goes, if it had none), so that a
// release directory never pairs a new contract with old settings.
Error commitFiles(const StagedFile& first, const StagedFile& second) {
  // The backup is a hard link: it keeps the old content reachable once the rename has taken over
  // the name, without copying. link refuses an existing name, so a leftover backup is removed
  // first.
  const std::string backup = first.target + ".previous";
  ::unlink(backup.c_str());
  bool hadFirst = ::link(first.target.c_str(), backup.c_str()) == 0;
  Error error = renameFile(first.temporary, first.target);
  if (!error) {
    error = renameFile(second.temporary, second.target);
    // Renaming the backup over the target restores the old content in one step, with no moment at
    // which the name is missing.
    if (error && hadFirst) ::rename(backup.c_str(), first.target.c_str());
    if (error && !hadFirst) ::unlink(first.target.c_str());
  }
  ::unlink(backup.c_str());
  ::unlink(first.temporary.c_str());
  ::unlink(second.temporary.c_str());
  // The clean-up above runs on success too, when the temporary names are already gone; its results
  // are ignored, so the error is still that of the renames.
  return error;
}

bool isHostLabel(std::string_view label) {
  // The empty test comes first because front() and back() need at least one character. 63 is the
  // longest label DNS allows.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  }
  return true;
}

bool isPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // At most five digits get here, so stoi sees no more than 99999 and cannot overflow; 0 and 65536
  // are refused.
  return std::stoi(std::string(text)) > 0 && std::stoi(std::string(text)) <= 65535;
}

}  // namespace

std::string formatContract(const contract& release) {
  std::string text = "{\n"
                     "  \"schema\": " + std::to_string(release.Schema) + ",\n"
                     "  \"project\": " + jsonString(release.Project) + ",\n"
                     "  \"version\": " + jsonString(release.Version) + ",\n"
                     "  \"packages\": [\n";
  for (size_t i = 0; i < release.Packages.size(); ++i) {
    text += formatRow(release.Packages[i]);
    text += i + 1 < release.Packages.size() ? ",\n" : "\n";
  }
  return text + "  ]\n}\n";
}

// Both values go between the quotes unescaped, so they must hold no quote, backslash or dollar
// sign. isDownloadHost admits only letters, digits, hyphens, dots and a colon.
std::string formatReleaseSettings(std::string_view version, std::string_view downloadHost) {
  return "set(KALVO_PINNED_VERSION \"" + std::string(version) + "\")\n" +
         "set(KALVO_DOWNLOAD_HOST \"" + std::string(downloadHost) + "\")\n";
}

bool isHostWithPort(std::string_view host) {
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && !isPort(host.substr(colon + 1))) return false;
  std::string_view name = host.substr(0, colon);
  if (name.empty() || name.size() > 253) return false;
  for (size_t start = 0;;) {
    size_t dot = name.find('.', start);
    if (!isHostLabel(name.substr(start, dot == std::string_view::npos ? dot : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool isDownloadHost(std::string_view host) {
  // libcurl (7.88) writes "host:0443" back as "host:443": every installer of
  // such a release would take the answer for a redirect and refuse it.
  const size_t colon = host.find(':');
  return isHostWithPort(host) && (colon == std::string_view::npos || host[colon + 1] != '0');
}

Result<contract> buildRelease(const ReleaseInput& input) {
  if (!isReleaseVersion(input.version))
    return {contract{}, Error::text("version invalide : " + input.version +
                                        " (trois nombres séparés par des points attendus)")};
  if (!isDownloadHost(input.downloadHost))
    return {contract{}, Error::text("hôte de téléchargement invalide : " + input.downloadHost)};
  std::string prefix = objectURLPrefixFor(input.downloadHost);
  contract release{1, "kalvo", input.version, {}};
  for (const auto& [kind, path] : {std::pair{std::string("rpm"), input.rpmPath},
                                   std::pair{std::string("deb"), input.debPath}}) {
    Result<packageRow> row = measurePackage(kind, path, input.version, prefix);
    if (row.error) return {contract{}, row.error};
    release.Packages.push_back(row.value);
  }
  if (Error error = validateContract(release, input.version, prefix)) return {contract{}, error};
  return {release, Error()};
}

Error writeReleaseDirectory(const std::string& directory, const contract& release,
                            std::string_view downloadHost) {
  std::string document = formatContract(release);
  // Checks the text about to be stored, not just the values, so a mistake in the formatting stops
  // here too.
  Result<contract> check =
      parseContract(document, release.Version, objectURLPrefixFor(downloadHost));
  if (check.error) return check.error;
  struct stat status;
  if (::stat(directory.c_str(), &status) != 0) return Error::system("stat", directory, errno);
  // stat succeeded, so errno says nothing; ENOTDIR is supplied by hand.
  if (!S_ISDIR(status.st_mode)) return Error::system("stat", directory, ENOTDIR);
  Result<StagedFile> contractFile = stageFile(directory + "/contract.json", document);
  if (contractFile.error) return contractFile.error;
  Result<StagedFile> settings = stageFile(directory + "/release.cmake",
                                          formatReleaseSettings(release.Version, downloadHost));
  // commitFiles, which otherwise clears the temporary files, is not reached from here, so the
  // staged contract is removed first.
  if (settings.error) {
    ::unlink(contractFile.value.temporary.c_str());
    return settings.error;
  }
  return commitFiles(contractFile.value, settings.value);
}

std::string formatWrittenRelease(std::string_view program, const std::string& directory,
                                 const contract& release, std::string_view downloadHost) {
  std::string text = "Écrit : " + directory + "/contract.json et " + directory +
                     "/release.cmake (KALVO " + release.Version + ", hôte " +
                     std::string(downloadHost) + ")\n";
  for (const packageRow& row : release.Packages) {
    text += "  " + row.Kind + " : " + std::to_string(row.Bytes) + " octets, SHA-256 " + row.SHA256 +
            "\n";
  }
  return text +
         "Étape suivante : déposer chaque paquet à l’URL de sa ligne de contract.json, puis "
         "vérifier le serveur :\n"
         "  " + std::string(program) + " --check " + directory + "\n"
         "puis construire le fichier à publier :\n"
         "  scripts/build-release " + directory + " SORTIE\n";
}
