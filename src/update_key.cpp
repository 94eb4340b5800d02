// The release signing key this executable carries, given by the build as
// TAVO_UPDATE_PUBLIC_KEY (empty: the executable accepts unsigned releases).
#include "build_info.h"

#ifndef TAVO_UPDATE_PUBLIC_KEY
#error "the build defines TAVO_UPDATE_PUBLIC_KEY (empty for a build without a key)"
#endif

namespace tavo::build {

const char* UpdatePublicKey() { return TAVO_UPDATE_PUBLIC_KEY; }

}  // namespace tavo::build
