// kalvo-release: writes the release-data directory that the installer is
// built with, from the two package files of a release; reads and validates
// such a directory as the build and the installer will; or checks that the
// live server serves the packages of such a directory as its contract says.
//
//   kalvo-release --version 0.4.39 --host HOST --rpm FILE --deb FILE --out DIR
//   kalvo-release --validate DIR
//   kalvo-release --check DIR
//   kalvo-release --help
#include <unistd.h>

#include <map>
#include <string>

#include "files.h"
#include "release_check.h"
#include "release_directory.h"
#include "release_tool.h"

namespace {

// Printed in two places: on standard output by --help, and on standard error by reportError after
// a message that begins with "option".
const char kUsage[] =
    "usage : kalvo-release --version VERSION --host HÔTE --rpm FICHIER.rpm --deb FICHIER.deb "
    "--out DOSSIER\n"
    "        kalvo-release --validate DOSSIER\n"
    "        kalvo-release --check DOSSIER\n"
    "        kalvo-release --help\n"
    "La première forme vérifie que chaque fichier est un paquet de son type au nom de kalvo et\n"
    "de VERSION (lus dans le paquet), le mesure et écrit dans DOSSIER le contrat (contract.json)\n"
    "et les réglages (release.cmake) de la version.\n"
    "--validate lit DOSSIER comme la construction le lira et le juge comme l’installateur le\n"
    "jugera, sans réseau : une ligne sur la sortie standard et le code de sortie 0 s’il est\n"
    "valide, sinon la raison du refus sur la sortie d’erreur.\n"
    "--check vérifie, avant la publication, que le serveur sert chaque paquet du contrat de\n"
    "DOSSIER exactement comme l’installateur l’attend : une reprise de son dernier Mio (Range)\n"
    "avant toute autre requête, une requête du paquet entier (taille et SHA-256), puis la même\n"
    "reprise ; rien n’est écrit. Une ligne par paquet sur la sortie standard, la progression sur\n"
    "la sortie d’erreur ; code de sortie 0 seulement si les deux paquets sont conformes.\n";

// Walks argv two at a time, a name then its value, and refuses a repeated name, so a later value
// can't replace an earlier one. With "--version 0.4.39 --host", i is 3 and i + 1 equals argc (4),
// so --host is refused as incomplete.
Result<std::map<std::string, std::string>> parseOptions(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    bool known = name == "--version" || name == "--host" || name == "--rpm" || name == "--deb" ||
                 name == "--out";
    if (!known || i + 1 >= argc || options.count(name))
      return {{}, Error::text("option inconnue ou incomplète : " + name)};
    options[name] = argv[i + 1];
  }
  // Five entries, all known and distinct, mean that each of the five options was given. The o[...]
  // lookups in release() rely on this: a missing key would yield an empty string there instead of
  // an error.
  if (options.size() != 5) return {{}, Error::text("options manquantes")};
  return {options, Error()};
}

Error release(int argc, char** argv) {
  Result<std::map<std::string, std::string>> options = parseOptions(argc, argv);
  if (options.error) return options.error;
  auto& o = options.value;
  ReleaseInput input{o["--version"], o["--host"], o["--rpm"], o["--deb"]};
  Result<contract> built = buildRelease(input);
  if (built.error) return built.error;
  // Reached only once both packages have passed buildRelease, so a refused package leaves the
  // output directory unwritten by this call. The summary is printed only after the write succeeds.
  Error error = writeReleaseDirectory(o["--out"], built.value, input.downloadHost);
  if (!error) {
    writeMessage(STDOUT_FILENO,
                 formatWrittenRelease(argv[0], o["--out"], built.value, input.downloadHost));
  }
  return error;
}

Error validate(const std::string& directory) {
  Result<contract> release = readReleaseDirectory(directory);
  if (!release.error) writeMessage(STDOUT_FILENO, formatValidRelease(directory, release.value));
  return release.error;
}

void reportError(const Error& error) {
  // The rfind at position 0 is a prefix test. Both messages of parseOptions begin with "option",
  // which is what brings up the usage text; rewording them would drop it.
  writeMessage(STDERR_FILENO, "kalvo-release : " + error.message() + "\n" +
                                  (error.message().rfind("option", 0) == 0 ? kUsage : ""));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (argc == 2 && (mode == "--help" || mode == "-h")) {
    writeMessage(STDOUT_FILENO, kUsage);
    return 0;
  }
  if (argc == 3 && mode == "--check") {
    Result<bool> passed = checkRelease(argv[2], STDOUT_FILENO, STDERR_FILENO);
    if (passed.error) reportError(passed.error);
    return passed.value ? 0 : 1;
  }
  // Everything that matches no earlier mode goes to release(). "--validate" without a directory
  // therefore ends in parseOptions as an unknown option, and a call without arguments as "options
  // manquantes", both followed by the usage.
  Error error = argc == 3 && mode == "--validate" ? validate(argv[2]) : release(argc, argv);
  if (!error) return 0;
  reportError(error);
  return 1;
}
