// Installation on both sides of the privilege boundary: the user's request
// through the elevation tool, and the root side that stages and installs.
#ifndef KALVO_INSTALL_LINUX_H_
#define KALVO_INSTALL_LINUX_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "contract.h"
#include "error.h"
#include "files.h"

// Where root stages the package: fixed, never taken from the environment.
constexpr char kStagingBase[] = "/var/tmp";
constexpr char kElevationTool[] = "/usr/bin/pkexec";
constexpr char kDpkg[] = "/usr/bin/dpkg";
constexpr char kRpm[] = "/usr/bin/rpm";

// An open package file and the name its errors show.
struct SourceFile {
  int fd = -1;
  std::string name;
};

// Runs the staged package's path through the package manager, or any other
// step that needs the complete, closed staged file.
using StagedAction = std::function<Error(const std::string& stagedPath)>;

// "PKEXEC_UID" as an unsigned 32-bit number: one or more ASCII digits,
// leading zeros allowed. Returns nothing for any other text.
std::optional<uint32_t> parseUserId(std::string_view text);

// The elevated run: checks "PKEXEC_UID" and root rights, then installs the
// package read from standard input. Returns "confirmation administrateur
// requise" or the installation's error.
Error acceptPackageInstall(packageRow row);

// Checks "/var/tmp", then stages `source` (which `owner` must own) and runs
// the package manager on it with `terminal` (or -1 for none) as its input.
// Returns "confirmation administrateur requise" when not root, the lstat
// error, "dossier système de préparation invalide", or stagePackage's error.
Error installFromDescriptor(const SourceFile& source, uint32_t owner, int terminal,
                            const packageRow& row);

// The status of `source` if it is a regular file with one link, owned by
// `owner`, of exactly `row.Bytes` bytes. Returns the stat error or "source du
// paquet d’installation invalide".
Result<struct stat> packageSource(const SourceFile& source, uint32_t owner, const packageRow& row);

// Copies `source` into a fresh root-only directory under `base` while hashing
// it, compares size and digest with `row`, runs `action` on the staged file
// and removes the directory. Returns the first failure, joined with the
// clean-up's "nettoyage du paquet temporaire : ..." when the removal fails.
Error stagePackage(const SourceFile& source, uint32_t owner, const std::string& base,
                   const StagedAction& action, const packageRow& row);

// Runs "/usr/bin/dpkg --install" (kind "deb") or "/usr/bin/rpm --upgrade
// --replacepkgs" on `stagedPath`, with `terminal` or else "/dev/null" as
// standard input: the same version as the installed one is reinstalled, an
// older one upgraded; a newer installed one is downgraded by dpkg and refused
// by rpm. Returns the child's outcome ("exit status N", "signal: ...",
// "fork/exec ...").
Error runPackageManager(const std::string& kind, int terminal, const std::string& stagedPath);

// Removes `path` and everything under it without following any symbolic
// link. Returns the first failure, e.g. "unlinkat <path>: ...".
Error removeAll(const std::string& path);

// Has `package` installed: directly when already root, otherwise through
// "/usr/bin/pkexec" running this very program file. Returns the failure
// unwrapped: a system error, a start failure or the child's outcome.
Error requestPackageInstall(const SourceFile& package, const packageRow& row);

// The user's last step: opens the verified file `final` into `package`
// (which the caller keeps open until it returns), has it installed and
// removes it from the cache if it is still the file handed over. Returns the
// open or check error, or the request's wrapped in "installation à vérifier,
// téléchargement conservé : ..." while the final name still holds that file,
// otherwise in "installation à vérifier ; le téléchargement n’est plus dans
// le cache : ...".
Error installCachedPackage(const FileAt& final, const packageRow& row, FileDescriptor& package);

#endif  // KALVO_INSTALL_LINUX_H_
