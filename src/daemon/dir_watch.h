// One watched directory of the daemon, and the extension test that decides
// which of its entries are uploaded.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "daemon/debouncer.h"

namespace tavo::daemon {

/// One watched directory: its lexically cleaned path, its debouncer and the
/// extension of the files it uploads (".json" or ".pdf", lower case).
struct WatchedDir {
  std::string cleanPath;
  std::shared_ptr<Debouncer> debouncer;
  std::string ext;
};

/// Whether the extension of `path`'s own name (from its last ".", see
/// base::Extension), lower-cased in ASCII, equals `ext`. So "Report.JSON"
/// has ".json"; "x.json.tmp" and "README" do not.
bool HasExtension(std::string_view path, std::string_view ext);

}  // namespace tavo::daemon
