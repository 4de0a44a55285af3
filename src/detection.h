// Which package format the host takes, from its os-release identification.
#ifndef KALVO_DETECTION_H_
#define KALVO_DETECTION_H_

#include <string>
#include <string_view>

#include "contract.h"
#include "error.h"

constexpr char kOsReleasePath[] = "/etc/os-release";

// The longest line the os-release reader accepts, line feed included.
constexpr size_t kMaxOsReleaseLine = 65536;

// "deb" or "rpm" from the "ID" and "ID_LIKE" values of an os-release text.
// Returns "distribution non prise en charge par cet installateur" when no
// known word appears, or the line reader's error for an overlong line.
Result<std::string> chooseKind(std::string_view osRelease);

// The row of `kind`: the contract holds exactly one row of each kind, so a
// validated contract always yields one.
packageRow selectRow(const contract& validated, std::string_view kind);

#endif  // KALVO_DETECTION_H_
