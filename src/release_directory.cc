#include "release_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "files.h"
#include "http_client.h"
#include "release_tool.h"

namespace {

// ---- Files ---------------------------------------------------------------------

const char* fileType(mode_t mode) {
  if (S_ISFIFO(mode)) return "tube nommé";
  if (S_ISDIR(mode)) return "dossier";
  if (S_ISLNK(mode)) return "lien symbolique";
  if (S_ISCHR(mode)) return "périphérique en mode caractère";
  if (S_ISBLK(mode)) return "périphérique en mode bloc";
  if (S_ISSOCK(mode)) return "socket";
  return "type inconnu";
}

Error tooLarge(const std::string& path, const std::string& size) {
  return Error::text(path + " : trop grand (" + size + " octets ; au plus " +
                     std::to_string(kMaxReleaseFileBytes) + ")");
}

// The open's error, told by what the name is where open(2) only says
// ELOOP (a link, with O_NOFOLLOW) or ENXIO (a socket).
Error openError(const std::string& path, const Error& error) {
  struct stat status;
  if ((error.errnum() == ELOOP || error.errnum() == ENXIO) && ::lstat(path.c_str(), &status) == 0 &&
      !S_ISREG(status.st_mode)) {
    return notRegularFile(path, status.st_mode);
  }
  return error;
}

// Reads to the end, or to one byte past the bound.
Result<std::string> readBounded(int fd, const std::string& path) {
  std::string content(static_cast<size_t>(kMaxReleaseFileBytes) + 1, '\0');
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::read(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", Error::system("read", path, errno)};
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  content.resize(done);
  return {std::move(content), Error()};
}

// ---- Values in messages ------------------------------------------------------

bool isPlain(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return c > ' ' && c < 0x7f && c != '"' && c != '\\';
  });
}

// "ligne 3, colonne 7" of the byte at `position`, both counted from 1.
std::string placeOf(std::string_view document, size_t position) {
  const std::string_view before = document.substr(0, position);
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t lastLineFeed = before.rfind('\n');
  const size_t column = lastLineFeed == std::string_view::npos ? position + 1
                                                               : position - lastLineFeed;
  return "ligne " + std::to_string(line) + ", colonne " + std::to_string(column);
}

// ---- The contract's decoding -------------------------------------------------

const char* kindName(DecodeFault::Kind kind) {
  switch (kind) {
    case DecodeFault::Kind::kText: return "texte";
    case DecodeFault::Kind::kBoolean: return "booléen";
    case DecodeFault::Kind::kInteger: return "entier";
    case DecodeFault::Kind::kWideInteger: return "entier hors des 64 bits signés";
    case DecodeFault::Kind::kFraction: return "nombre non entier";
    case DecodeFault::Kind::kObject: return "objet";
    case DecodeFault::Kind::kArray: return "tableau";
  }
  return "?";
}

// "ligne 2 de packages : membre bytes : entier attendu, texte trouvé".
std::string wrongType(const DecodeFault& fault) {
  std::string place;
  if (fault.row >= 0) place = "ligne " + std::to_string(fault.row + 1) + " de packages : ";
  if (!fault.member.empty()) place += "membre " + showValue(fault.member) + " : ";
  if (fault.row < 0 && fault.member.empty()) place = "document : ";
  return place + kindName(fault.expected) + " attendu, " + kindName(fault.found) + " trouvé";
}

// The JSON reader's own description ("parse error at line 3, column 5:
// …"), without the name of its exception in brackets before it.
std::string syntaxReason(const std::string& what) {
  const size_t end = what.find("] ");
  if (what.rfind("[json.exception.", 0) != 0 || end == std::string::npos) return what;
  return what.substr(end + 2);
}

Error explainDecoding(std::string_view document, const DecodeFault& fault,
                      const std::string& contractPath) {
  const std::string head = contractPath + " : ";
  switch (fault.reason) {
    case DecodeFault::Reason::kNone: return Error();
    case DecodeFault::Reason::kByteOrderMark:
      return Error::text(head +
                         "marque d’ordre des octets (BOM) en tête, que l’installateur refuse");
    case DecodeFault::Reason::kNulByte:
      return Error::text(head + "octet nul à la " + placeOf(document, fault.position) +
                         ", que l’installateur refuse");
    case DecodeFault::Reason::kSyntax:
      return Error::text(head + "JSON illisible : " + quoteText(syntaxReason(fault.syntax)));
    case DecodeFault::Reason::kWrongType: return Error::text(head + wrongType(fault));
  }
  return Error();
}

// ---- The contract's rules ------------------------------------------------------

bool isKind(std::string_view kind) { return kind == "deb" || kind == "rpm"; }

bool repeatsKind(const contract& release, size_t index) {
  const std::string& kind = release.Packages[index].Kind;
  return std::any_of(release.Packages.begin(), release.Packages.begin() + index,
                     [&](const packageRow& row) { return row.Kind == kind; });
}

// A row is named by its kind where that names it alone, else by position.
std::string rowName(const contract& release, size_t index) {
  const std::string& kind = release.Packages[index].Kind;
  if (isKind(kind) && !repeatsKind(release, index)) return "ligne " + kind;
  return "ligne " + std::to_string(index + 1) + " de packages";
}

// The checks of one row, in the installer's order; "" when it passes.
std::string explainRow(const contract& release, size_t index, const std::string& urlPrefix) {
  const packageRow& row = release.Packages[index];
  const std::string name = rowName(release, index) + " : ";
  if (repeatsKind(release, index)) return name + "type " + showValue(row.Kind) + " en double";
  if (!isKind(row.Kind)) {
    return name + "type " + showValue(row.Kind) + " inconnu (deb ou rpm attendu)";
  }
  const std::string filename = "kalvo-" + release.Version + "." + row.Kind;
  if (row.Filename != filename) {
    return name + "nom de fichier " + showValue(row.Filename) + " invalide (" + filename +
           " attendu)";
  }
  if (row.Bytes < 1 || row.Bytes > kMaxPackageBytes) {
    return name + "taille " + std::to_string(row.Bytes) + " hors limites (de 1 à " +
           std::to_string(kMaxPackageBytes) + ")";
  }
  if (!isDigestText(row.SHA256)) {
    return name + "SHA-256 " + showValue(row.SHA256) +
           " invalide (64 chiffres hexadécimaux en minuscules attendus)";
  }
  if (row.URL != urlPrefix + row.SHA256) {
    return name + "URL " + showValue(row.URL) + " invalide (" + urlPrefix + row.SHA256 +
           " attendue)";
  }
  return "";
}

// The host that every row's URL names, where all of them have the form of
// a package URL; "" otherwise.
std::string contractHost(const contract& release) {
  const std::string path = objectURLPrefixFor("").substr(std::string_view("https://").size());
  std::string host;
  for (const packageRow& row : release.Packages) {
    const size_t end = row.URL.find(path);
    if (row.URL.rfind("https://", 0) != 0 || end == std::string::npos) return "";
    const std::string named = row.URL.substr(8, end - 8);
    if (!host.empty() && named != host) return "";
    host = named;
  }
  return host;
}

std::string rowCount(size_t rows) {
  if (rows == 0) return "aucune ligne";
  return std::to_string(rows) + (rows == 1 ? " ligne" : " lignes");
}

// The checks of the whole contract, in the installer's order, with the
// settings blamed where they and the contract disagree; "" when it passes.
std::string explainRules(const contract& release, const ReleaseSettings& settings,
                         const std::string& settingsPath, const std::string& contractPath) {
  const std::string head = contractPath + " : ";
  if (release.Schema != 1) {
    return head + "schéma " + std::to_string(release.Schema) + " non pris en charge (1 attendu)";
  }
  if (release.Project != "kalvo") {
    return head + "projet " + showValue(release.Project) + " invalide (kalvo attendu)";
  }
  if (release.Version != settings.version) {
    return settingsPath + " : version " + showValue(settings.version) +
           " différente de celle du contrat (" + showValue(release.Version) + ")";
  }
  if (release.Packages.size() != 2) {
    return head + "packages : " + rowCount(release.Packages.size()) +
           ", 2 attendues (une deb et une rpm)";
  }
  const std::string host = contractHost(release);
  if (!host.empty() && host != settings.downloadHost) {
    return settingsPath + " : hôte " + showValue(settings.downloadHost) +
           " différent de celui du contrat (" + showValue(host) + ")";
  }
  for (size_t index = 0; index < release.Packages.size(); ++index) {
    std::string fault = explainRow(release, index, objectURLPrefixFor(settings.downloadHost));
    if (!fault.empty()) return head + fault;
  }
  return "";
}

// The settings of `path`, whose version and host must have the forms the
// contract and the build need.
Result<ReleaseSettings> readSettings(const std::string& path) {
  Result<std::string> text = readReleaseFile(path);
  if (text.error) return {ReleaseSettings{}, text.error};
  Result<ReleaseSettings> settings = parseReleaseSettings(text.value, path);
  if (settings.error) return settings;
  const std::string& host = settings.value.downloadHost;
  // The host as the build would take it; a form libcurl rewrites (a port
  // with leading zeros) is let through so that the rows show what it does.
  if (!isHostWithPort(host)) {
    return {ReleaseSettings{},
            Error::text(path + " : hôte de téléchargement invalide : " + showValue(host))};
  }
  if (!isReleaseVersion(settings.value.version)) {
    return {ReleaseSettings{},
            Error::text(path + " : version " + showValue(settings.value.version) +
                        " invalide (trois nombres séparés par des points attendus)")};
  }
  return settings;
}

}  // namespace

Error notRegularFile(const std::string& path, mode_t mode) {
  return Error::text(path + " : pas un fichier ordinaire (" + fileType(mode) + ")");
}

Result<std::string> readReleaseFile(const std::string& path) {
  // No link is followed (one to /dev/zero would be read without end), and
  // a FIFO must not block the open; no terminal may become ours either.
  Result<FileDescriptor> file = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (file.error) return {"", openError(path, file.error)};
  Result<struct stat> status = statDescriptor(file.value.get(), path);
  if (status.error) return {"", status.error};
  if (!S_ISREG(status.value.st_mode)) return {"", notRegularFile(path, status.value.st_mode)};
  // Refused before a byte is read; and the read stops one byte past the
  // bound, for a file that grows meanwhile.
  if (status.value.st_size > kMaxReleaseFileBytes) {
    return {"", tooLarge(path, std::to_string(status.value.st_size))};
  }
  Result<std::string> content = readBounded(file.value.get(), path);
  if (!content.error && content.value.size() > static_cast<size_t>(kMaxReleaseFileBytes)) {
    return {"", tooLarge(path, "plus de " + std::to_string(kMaxReleaseFileBytes))};
  }
  return content;
}

std::string showValue(std::string_view value) {
  return isPlain(value) ? std::string(value) : quoteText(value);
}

Error explainContract(std::string_view document, const ReleaseSettings& settings,
                      const std::string& settingsPath, const std::string& contractPath) {
  if (document.size() > kMaxContractBytes) {
    return Error::text(contractPath + " : trop grand pour un contrat (" +
                       std::to_string(document.size()) + " octets ; au plus " +
                       std::to_string(kMaxContractBytes) + ")");
  }
  DecodeFault fault;
  Result<contract> decoded = decodeContract(document, &fault);
  if (decoded.error) return explainDecoding(document, fault, contractPath);
  std::string reason = explainRules(decoded.value, settings, settingsPath, contractPath);
  return reason.empty() ? Error() : Error::text(reason);
}

Result<contract> readReleaseDirectory(const std::string& directory) {
  const std::string settingsPath = directory + "/release.cmake";
  const std::string contractPath = directory + "/contract.json";
  Result<ReleaseSettings> settings = readSettings(settingsPath);
  if (settings.error) return {contract{}, settings.error};
  Result<std::string> document = readReleaseFile(contractPath);
  if (document.error) return {contract{}, document.error};
  Result<contract> release = parseContract(document.value, settings.value.version,
                                           objectURLPrefixFor(settings.value.downloadHost));
  if (!release.error) return release;
  Error reason = explainContract(document.value, settings.value, settingsPath, contractPath);
  if (!reason) reason = Error::text(contractPath + " : " + release.error.message());
  return {contract{}, reason};
}

std::string formatValidRelease(const std::string& directory, const contract& release) {
  std::string line = directory + " : dossier de version valide (KALVO " + release.Version +
                     ", hôte " + contractHost(release);
  for (const packageRow& row : release.Packages) {
    line += ", " + row.Kind + " " + std::to_string(row.Bytes) + " octets";
  }
  return line + ")\n";
}
