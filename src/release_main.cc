// kalvo-release: writes the release-data directory that the installer is
// built with, from the two package files of a release.
//
//   kalvo-release --version 0.4.39 --host HOST --rpm FILE --deb FILE --out DIR
#include <unistd.h>

#include <map>
#include <string>

#include "files.h"
#include "release_tool.h"

namespace {

const char kUsage[] =
    "usage : kalvo-release --version VERSION --host HÔTE --rpm FICHIER.rpm --deb FICHIER.deb "
    "--out DOSSIER\n";

// Takes the arguments as name and value pairs, in any order, and stops at the first pair it cannot
// accept.
Result<std::map<std::string, std::string>> parseOptions(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    bool known = name == "--version" || name == "--host" || name == "--rpm" || name == "--deb" ||
                 name == "--out";
    // The middle test catches a last name without a value, and count() an option given twice.
    if (!known || i + 1 >= argc || options.count(name))
      return {{}, Error::text("option inconnue ou incomplète : " + name)};
    options[name] = argv[i + 1];
  }
  // Only five names are known and none can repeat, so a size of 5 means that each was given.
  if (options.size() != 5) return {{}, Error::text("options manquantes")};
  return {options, Error()};
}

Error release(int argc, char** argv) {
  Result<std::map<std::string, std::string>> options = parseOptions(argc, argv);
  if (options.error) return options.error;
  // parseOptions has ensured that all five keys exist, so operator[] inserts no empty entry here.
  auto& o = options.value;
  ReleaseInput input{o["--version"], o["--host"], o["--rpm"], o["--deb"]};
  Result<contract> built = buildRelease(input);
  if (built.error) return built.error;
  return writeReleaseDirectory(o["--out"], built.value, input.downloadHost);
}

}  // namespace

int main(int argc, char** argv) {
  Error error = release(argc, argv);
  if (!error) return 0;
  // Both messages of parseOptions begin with "option", which is what adds the usage text;
  // rewording them changes this.
  writeMessage(STDERR_FILENO, "kalvo-release : " + error.message() + "\n" +
                                  (error.message().rfind("option", 0) == 0 ? kUsage : ""));
  return 1;
}
