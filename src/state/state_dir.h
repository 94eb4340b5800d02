// The daemon's state directory (/var/lib/tavo-connect): root's, private,
// and reached without following a link that another user owns.
#pragma once

#include <functional>
#include <string>

#include "base/fs.h"
#include "base/result.h"
#include "base/safe_dir.h"

namespace tavo::state {

/// Opens the state directory `dir` (read-only, for *at calls and syncs),
/// making it (mode 0700) and any missing parent when it does not exist; a
/// directory made here is on the disk once this returns (its parent is
/// synced). With MissingDirs::Fail nothing is made: a missing directory is
/// "open <dir>: no such file or directory" (ENOENT), for a reader that has
/// nothing to read then. A directory of another user is refused ("<dir>:
/// owned by uid <n>, not <m>"); a wider mode is narrowed to 0700. Errors
/// also: the walk's (a foreign link), "mkdir/open/stat/chmod/sync <path>:
/// <reason>".
base::Result<base::UniqueFd> OpenStateDir(const std::string& dir,
                                          base::MissingDirs missing = base::MissingDirs::Create);

/// Syncs the directory `dir` (a descriptor of any kind, O_PATH included):
/// what was created, renamed or removed in it survives a power cut once this
/// returns 0. Else the errno.
int SyncDir(int dir);

/// Replaces the file `name` in the state directory `dir` (open as by
/// OpenStateDir; `dirPath` names it in errors, `path` the file) whole:
/// `write` fills a new temporary file through the descriptor it is given
/// (returning 0 or an errno), which is synced, renamed over `name`, and the
/// directory is synced. A failure removes the temporary file and leaves
/// `name` as it was. Errors: "open/write/sync/rename <path>: <reason>",
/// "sync <dirPath>: <reason>".
base::Status ReplaceStateFile(int dir, const std::string& name, const std::string& path,
                              const std::string& dirPath, const std::function<int(int fd)>& write);

}  // namespace tavo::state
