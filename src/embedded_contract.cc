// readContract apart from the decoder, so that a program that only decodes
// and checks contracts (kalvo-release) links without the embedded release
// data, and editing contract.json rebuilds and relinks only what embeds it.
#include "contract.h"
#include "release_data.h"

Result<contract> readContract() {
  return parseContract(contractJSON(), pinnedVersion(), objectURLPrefixFor(downloadHost()));
}
