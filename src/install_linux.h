// Installation on both sides of the privilege boundary: the user's request
// through the elevation tool, and the root side that stages and installs.
#ifndef KALVO_INSTALL_LINUX_H_
#define KALVO_INSTALL_LINUX_H_

#include <string>

#include "contract.h"
#include "error.h"
#include "files.h"

// The elevated run: checks "PKEXEC_UID" and root rights, then installs the
// package read from standard input.
Error acceptPackageInstall(packageRow row);

// The user's last step: opens the verified file at `finalPath` into
// `package` (which the caller keeps open until it returns), has it installed
// and removes it from the cache if it is still the file handed over.
Error installCachedPackage(const std::string& finalPath, const packageRow& row,
                           FileDescriptor& package);

#endif  // KALVO_INSTALL_LINUX_H_
