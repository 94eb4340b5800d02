/*
 * Compares extensions character by character, lower-casing only the path's side: an `ext` of
 * ".JSON" would match no path.
 */
#include "daemon/dir_watch.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/fs.h"

namespace tavo::daemon {

bool HasExtension(std::string_view path, std::string_view ext) {
  std::string_view have = base::Extension(path);
  return std::equal(have.begin(), have.end(), ext.begin(), ext.end(),
                    [](char a, char b) { return base::AsciiLower(a) == b; });
}

}  // namespace tavo::daemon
