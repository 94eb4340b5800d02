// SHA-256 of files, for change detection and download verification.
#pragma once

#include <stop_token>
#include <string>

#include "base/result.h"

namespace tavo::base {

/// The SHA-256 of the file's content as 64 lowercase hexadecimal digits,
/// read as a stream in fixed-size pieces (the file is never held whole).
/// Errors: "open <path>: <reason>" or "read <path>: <reason>" (for instance
/// "read /srv/in: is a directory").
Result<std::string> Sha256File(const std::string& path);

/// The same for the rest of an open file, read from its current offset;
/// read errors name `path`. `stop` is looked at between pieces: a stop
/// request ends the hashing with Cancelled() (base/safe_dir.h) within one
/// piece, whatever the file's size.
Result<std::string> Sha256Fd(int fd, const std::string& path, const std::stop_token& stop = {});

}  // namespace tavo::base
