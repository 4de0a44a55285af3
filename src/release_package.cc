#include "release_package.h"

#include <vector>

#include "digest.h"
#include "http_client.h"
#include "release_process.h"

namespace {

constexpr std::string_view kArMagic = "!<arch>\n";
constexpr std::string_view kRpmLeadMagic = "\xed\xab\xee\xdb";
constexpr size_t kArNameBytes = 16;

// The name field of an ar archive's first member, without its padding.
std::string firstArMember(std::string_view start) {
  std::string_view name = start.substr(kArMagic.size(), kArNameBytes);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return std::string(name);
}

// "deb", "rpm", or "" for a file of neither format, with what it holds.
struct Format {
  std::string kind;
  std::string description;
};

Format formatOf(std::string_view start) {
  if (start.substr(0, kRpmLeadMagic.size()) == kRpmLeadMagic) {
    return {"rpm", "en-tête d’un paquet rpm"};
  }
  if (start.substr(0, kArMagic.size()) != kArMagic) return {"", ""};
  const std::string member = firstArMember(start);
  // dpkg writes "debian-binary", GNU ar "debian-binary/": dpkg-deb takes both.
  if (member == "debian-binary" || member == "debian-binary/") {
    return {"deb", "archive ar d’un paquet deb"};
  }
  if (member.empty()) return {"ar", "archive ar vide"};
  return {"ar", "archive ar dont le premier membre est " + quoteText(member)};
}

// The command that prints a package's name and version on two lines, and
// the Debian package that has it. The distribution's own readers: they know
// every compression and header layout that their format allows, which a
// reader written here would have to follow.
struct IdentityTool {
  std::string path;
  std::string debianPackage;
  std::vector<std::string> arguments;
};

IdentityTool identityTool(std::string_view kind) {
  // The open file as /dev/stdin, not its path again: the tool reads the very
  // file that was measured, even if the name now holds another one.
  if (kind == "deb") {
    return {"/usr/bin/dpkg-deb", "dpkg",
            {"dpkg-deb", "--show", "--showformat=${Package}\\n${Version}\\n", "/dev/stdin"}};
  }
  return {"/usr/bin/rpm", "rpm",
          {"rpm", "-qp", "--nosignature", "--nodigest", "--queryformat",
           "%{NAME}\\n%{VERSION}\\n", "/dev/stdin"}};
}

// "name\nversion\n", exactly.
Result<PackageIdentity> parseIdentity(const std::string& output, const std::string& tool) {
  const size_t first = output.find('\n');
  const size_t second = first == std::string::npos ? first : output.find('\n', first + 1);
  if (second == std::string::npos || second + 1 != output.size()) {
    return {{}, Error::text("sortie inattendue de " + tool + " : " + quoteText(output))};
  }
  return {{output.substr(0, first), output.substr(first + 1, second - first - 1)}, Error()};
}

}  // namespace

Error checkPackageStart(std::string_view kind, std::string_view start) {
  const Format format = formatOf(start);
  if (format.kind == kind) return Error();
  if (format.kind.empty()) {
    const std::string_view shown = start.substr(0, 16);
    return Error::text("ni deb ni rpm (début : " +
                       toHex(reinterpret_cast<const unsigned char*>(shown.data()), shown.size()) +
                       ")");
  }
  return Error::text("pas un paquet " + std::string(kind) + " (" + format.description + ")");
}

Result<PackageIdentity> readPackageIdentity(std::string_view kind, int fd) {
  const IdentityTool tool = identityTool(kind);
  Result<std::string> output = runProcessOutput(tool.path, tool.arguments, ChildStreams{fd});
  if (output.error.isNotFound()) {
    return {{}, Error::text(tool.path + " introuvable : installez le paquet Debian " +
                            tool.debianPackage + " pour lire le nom et la version du paquet")};
  }
  if (output.error) {
    return {{}, Error::text("lecture du nom et de la version par " + tool.path +
                            " impossible : " + output.error.message())};
  }
  return parseIdentity(output.value, tool.path);
}

std::string upstreamVersion(std::string_view kind, std::string_view version) {
  if (kind != "deb") return std::string(version);
  const size_t colon = version.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      version.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos) {
    version.remove_prefix(colon + 1);
  }
  // The revision follows the last hyphen; the upstream part may hold others.
  const size_t hyphen = version.rfind('-');
  return std::string(version.substr(0, hyphen));
}

Error checkPackageIdentity(std::string_view kind, const PackageIdentity& identity,
                           std::string_view version) {
  if (identity.name != "kalvo") {
    return Error::text("nom " + quoteText(identity.name) + " dans le paquet, attendu kalvo");
  }
  if (upstreamVersion(kind, identity.version) != version) {
    return Error::text("version " + quoteText(identity.version) + " dans le paquet, attendu " +
                       std::string(version));
  }
  return Error();
}
