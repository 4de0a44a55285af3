#include "release_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <random>

#include "digest.h"
#include "files.h"

namespace {

std::string jsonString(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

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

Result<packageRow> measurePackage(const std::string& kind, const std::string& path,
                                  std::string_view urlPrefix) {
  Result<FileDescriptor> file = openFile(path, O_RDONLY);
  if (file.error) return {packageRow{}, file.error};
  Result<FileMeasure> measure = measureDescriptor(file.value.get(), path);
  if (measure.error) return {packageRow{}, measure.error};
  packageRow row{kind, baseName(path), measure.value.bytes, measure.value.sha256,
                 std::string(urlPrefix) + measure.value.sha256};
  return {row, Error()};
}

// Writes `content` to a fresh temporary name beside `path`, flushed, and
// renames it over `path`: a reader sees the old file or the whole new one.
Error replaceFile(const std::string& path, std::string_view content) {
  std::string temporary = path + ".tmp-" + std::to_string(std::random_device{}());
  Result<FileDescriptor> file = openFile(temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (file.error) return file.error;
  Error error = writeAll(file.value.get(), temporary, content);
  if (!error && ::fsync(file.value.get()) != 0) error = Error::system("sync", temporary, errno);
  if (!error) error = file.value.close(temporary);
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0)
    error = Error::system("rename", temporary + " " + path, errno);
  if (error) ::unlink(temporary.c_str());
  return error;
}

// Says which rule a row breaks, in words a release manager can act on; the
// installer's own validation runs afterwards all the same.
Error explainRow(const packageRow& row, const std::string& version, const std::string& path) {
  std::string expected = "kalvo-" + version + "." + row.Kind;
  if (row.Filename != expected)
    return Error::text("nom de fichier invalide : " + path + " (attendu : " + expected + ")");
  if (row.Bytes < 1 || row.Bytes > kMaxPackageBytes)
    return Error::text("taille hors limites : " + path + " (" + std::to_string(row.Bytes) +
                       " octets ; de 1 à " + std::to_string(kMaxPackageBytes) + ")");
  return Error();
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

std::string formatReleaseSettings(std::string_view version, std::string_view downloadHost) {
  return "set(KALVO_PINNED_VERSION \"" + std::string(version) + "\")\n" +
         "set(KALVO_DOWNLOAD_HOST \"" + std::string(downloadHost) + "\")\n";
}

bool isDownloadHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-' || c == ':';
    if (!allowed) return false;
  }
  return true;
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
    Result<packageRow> row = measurePackage(kind, path, prefix);
    if (row.error) return {contract{}, row.error};
    if (Error error = explainRow(row.value, input.version, path)) return {contract{}, error};
    release.Packages.push_back(row.value);
  }
  if (Error error = validateContract(release, input.version, prefix)) return {contract{}, error};
  return {release, Error()};
}

Error writeReleaseDirectory(const std::string& directory, const contract& release,
                            std::string_view downloadHost) {
  std::string document = formatContract(release);
  Result<contract> check =
      parseContract(document, release.Version, objectURLPrefixFor(downloadHost));
  if (check.error) return check.error;
  if (Error error = replaceFile(directory + "/contract.json", document)) return error;
  return replaceFile(directory + "/release.cmake",
                     formatReleaseSettings(release.Version, downloadHost));
}
