// Reaching a configured directory without letting another user redirect
// root. The daemon runs as root in directories that other users can write:
// a user who can write the parent of a watched or quarantine directory can
// swap it (or a directory above it) for a symbolic link, and a path-based
// open or rename would then follow that link into /etc or anywhere else.
// A directory a user swaps in is their own and harmless (root reading or
// writing there gives them nothing they did not have); only a link can point
// root at a place the user may not touch. So the walk below follows the
// links of root (and of the user the process runs as: a layout such as
// /srv -> /mnt/data keeps working) and refuses every other link. The caller
// then opens, creates and renames relative to the descriptor it got.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "base/fs.h"
#include "base/result.h"

namespace tavo::base {

/// Detail of the error for a symbolic link on the way that a user other
/// than root (or the process's own user) owns.
struct ForeignLinkDetail : ErrorDetail {
  ForeignLinkDetail(std::string l, uint32_t o) : link(std::move(l)), owner(o) {}
  std::string link;  ///< the link's path as walked
  uint32_t owner;    ///< the uid that owns it
};

/// Whether `err` (or a cause) is a refused link.
inline bool IsForeignLink(const Error& err) { return err.Is<ForeignLinkDetail>(); }

/// Detail of the error for work ended early by a stop request.
struct CancelledDetail : ErrorDetail {};

/// "cancelled", carrying a CancelledDetail.
Error Cancelled();

/// Whether `err` (or a cause) says the work was cancelled.
inline bool IsCancelled(const Error& err) { return err.Is<CancelledDetail>(); }

/// What the walk does with a directory that does not exist.
enum class MissingDirs {
  Fail,    ///< "open <dir>: no such file or directory"
  Create,  ///< mkdir with mode 0755 (less the umask), then go on
};

/// The most links one walk follows ("too many levels of symbolic links").
inline constexpr int MaxLinksFollowed = 40;

/// Opens the directory `path` (absolute, or relative to the working
/// directory) by walking it one element at a time from "/" (or "."), never
/// letting the kernel follow a link: a symbolic link met on the way is
/// followed only when root or the process's effective user owns it, up to
/// MaxLinksFollowed links; ".." is taken in the directory actually reached.
/// Returns an O_PATH descriptor of the directory, usable as the `dirfd` of
/// openat, mkdirat, renameat, unlinkat, fstatat and fstatvfs (to read the
/// directory or fsync it, open "." relative to it).
///
/// The descriptor names the directory as the path named it during the
/// walk; callers walk again for every use, so that a directory renamed and
/// made anew by the operator is found.
///
/// Errors: "<link>: symbolic link owned by uid <n> refused"
/// (ForeignLinkDetail), "open <prefix>: <reason>" for an element that is
/// missing or not a directory ("not a directory"), "open <path>: too many
/// levels of symbolic links", "mkdir <prefix>: <reason>" with
/// MissingDirs::Create. A path holding a NUL byte: "open <path>: invalid
/// argument".
///
/// With `sharedModes`, the walk also sets it to the permission bits that
/// every directory it passed through has (their AND, from the descriptors
/// the walk opened, links' targets and "/" included): a class of users
/// whose search bit is missing there cannot reach what lies below.
Result<UniqueFd> OpenDirNoForeignLinks(const std::string& path,
                                       MissingDirs missing = MissingDirs::Fail,
                                       unsigned* sharedModes = nullptr);

}  // namespace tavo::base
