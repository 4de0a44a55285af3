// What a package file is, read from the file itself: its format from its
// first bytes, and the name and version it carries through the
// distribution's own tool for that format. kalvo-release checks both before
// it writes a contract that every installer would follow.
#ifndef KALVO_RELEASE_PACKAGE_H_
#define KALVO_RELEASE_PACKAGE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"

// How many first bytes of a file checkPackageStart looks at: an ar magic
// and the name field of the first member's header.
constexpr size_t kPackageStartBytes = 24;

// Whether `start` (the first kPackageStartBytes bytes of a file, or all of
// a shorter one) begins a package of `kind` ("deb" or "rpm"): a deb is an
// ar archive whose first member is debian-binary, an rpm starts with the
// magic of its lead. Otherwise says what it begins instead: "pas un paquet
// rpm (archive ar d’un paquet deb)", "ni deb ni rpm (début : <hex>)".
Error checkPackageStart(std::string_view kind, std::string_view start);

// The name and version that a package carries in its own header.
struct PackageIdentity {
  std::string name;
  std::string version;
};

// Reads them from the open package file `fd` of `kind` with the tool of the
// distribution for it (/usr/bin/dpkg-deb, /usr/bin/rpm), given the file as
// its standard input. The tool's own complaints go to standard error.
Result<PackageIdentity> readPackageIdentity(std::string_view kind, int fd);

// The upstream part of a package's version: a deb's without an epoch "N:"
// and a revision "-R"; an rpm's VERSION is that already (RELEASE apart).
std::string upstreamVersion(std::string_view kind, std::string_view version);

// That `identity` is the one of KALVO `version`: the name "kalvo" and that
// upstream version. Otherwise says what the package carries instead.
Error checkPackageIdentity(std::string_view kind, const PackageIdentity& identity,
                           std::string_view version);

#endif  // KALVO_RELEASE_PACKAGE_H_
