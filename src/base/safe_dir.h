// Reaching a configured directory without letting another user redirect
// root. The daemon runs as root in directories that other users can write:
// a user who can write the parent of a watched or quarantine directory can
// swap it (or a directory above it) for a symbolic link, and a path-based
// open or rename would then follow that link into /etc or anywhere else.
// A directory a user swaps in is their own and harmless (root reading or
// writing there gives them nothing they did not have); only a link can point
// root at a place the user may not touch. So the walk below follows a link
// only when root (or the user the process runs as: a layout such as
// /srv -> /mnt/data keeps working) owns it AND no other user can have put
// it where it stands: the directory holding it is writable by none but
// root and the process's user, or it is sticky and owned by the link's
// owner (as /tmp is), so that nobody else can rename a link of root's into
// place there. This is the kernel's protected_symlinks rule, made strict.
// The caller then opens, creates and renames relative to the descriptor it
// got.
#pragma once

#include <cstdint>
#include <string>

#include "base/fs.h"
#include "base/result.h"

namespace tavo::base {

/// Detail of the error for a symbolic link on the way that the walk does
/// not follow: a user other than root (or the process's own user) owns it,
/// or another user could have put it where it stands.
struct ForeignLinkDetail : ErrorDetail {
  ForeignLinkDetail(std::string l, uint32_t o) : link(std::move(l)), owner(o) {}
  std::string link;  ///< the link's path as walked
  uint32_t owner;    ///< the uid that owns it
};

/// Whether `err` (or a cause) is a refused link.
inline bool IsForeignLink(const Error& err) { return err.Is<ForeignLinkDetail>(); }

/// What the walk does with a symbolic link it meets.
enum class LinkVerdict {
  Follow,        ///< root's or the process user's, in a directory only they can change
  ForeignOwner,  ///< "<link>: symbolic link owned by uid <n> refused"
  WritableDir,   ///< "<link>: symbolic link in a directory writable by others refused"
};

/// The rule for a link owned by `linkOwner` in a directory owned by
/// `dirOwner` with mode `dirMode`, judged for a process whose effective
/// user is `self`. The link must belong to root or `self`. Then its
/// directory must be writable by nobody else: owned by root or `self`,
/// without group or other write permission (a group may have members other
/// than root; an access control list shows through the group bits). A
/// sticky directory owned by the link's owner is accepted whatever its
/// write bits: there nobody but that owner can remove or rename the link.
LinkVerdict JudgeLink(uint32_t linkOwner, uint32_t dirOwner, uint32_t dirMode, uint32_t self);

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
/// followed only when JudgeLink says so (for the process's effective user),
/// up to MaxLinksFollowed links; ".." is taken in the directory actually
/// reached. With MissingDirs::Create a missing element is made with mkdirat
/// in the directory reached so far and then opened like any other (never
/// through a link: whatever stands there after the mkdir is judged again).
/// Returns an O_PATH descriptor of the directory, usable as the `dirfd` of
/// openat, mkdirat, renameat, unlinkat, fstatat and fstatvfs (to read the
/// directory or fsync it, open "." relative to it).
///
/// The descriptor names the directory as the path named it during the
/// walk; callers walk again for every use, so that a directory renamed and
/// made anew by the operator is found.
///
/// Errors: "<link>: symbolic link owned by uid <n> refused" and "<link>:
/// symbolic link in a directory writable by others refused"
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

/// OpenDirNoForeignLinks with MissingDirs::Create, for the checks that make
/// the configured directories: its errors read as a directory creation's,
/// "mkdir <prefix>: <reason>" for an element that cannot be made, opened
/// or is not a directory ("mkdir /srv/file: not a directory"), "mkdir
/// <path>: invalid argument" for a NUL byte and "mkdir <path>: too many
/// levels of symbolic links"; a refused link as there. Directories are made
/// with mode 0755 less the umask.
Result<UniqueFd> MakeDirNoForeignLinks(const std::string& path);

}  // namespace tavo::base
