// Where a settled file of a watched directory goes: the directory handler,
// which asks the hash cache whether the file changed and starts its upload,
// a bounded number at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "async/cancel.h"
#include "async/counter.h"
#include "daemon/hash_cache.h"
#include "daemon/rescan.h"
#include "daemon/watch_progress.h"
#include "upload/uploader.h"

namespace tavo::daemon {

/// Called on a debounce timer task with the path of a settled file.
using DirHandler = std::function<void(const std::string& path)>;

/// Starts one upload of `filePath` to `dest`, holding one of `places`
/// (the uploader's UploadJSON or UploadPDF); `onDone` is called once when
/// it has ended. `dest` and `places` outlive the upload.
using UploadOp = std::function<void(const async::CancelToken& ctx, std::string filePath,
                                    const upload::Destination& dest, std::function<void()> onDone,
                                    upload::Places& places)>;

/// Uploads of one directory in progress at once at most (reading,
/// encoding or on the wire; one in a back-off wait does not count). More
/// wait their turn as a path each, in order. Well above the requests on
/// the wire, so the wire never waits for them.
inline constexpr std::size_t UploadsInProgress = 64;

/// The directory handler: asks `cache` whether the file changed and, if so,
/// counts one more upload in `uploads` and starts `upload` for it with
/// `ctx` and `dest` once it has one of the directory's UploadsInProgress
/// places (at once when one is free), returning at once; the count drops
/// when the upload has ended. An upload gives its place back while it waits
/// to try again, and queues for one behind the paths waiting when its wait
/// is over. The handler keeps `dest` and the places, which every upload it
/// starts borrows: they outlive them (the shutdown waits for `uploads`
/// first).
///
/// With `lanes`, a file with HashLanes::BigHash bytes of data or more is
/// hashed on the big lane (looked at again there, not held open while it
/// waits): the handler returns at once, and the hashing counts in
/// `uploads` until it is done. Without, every file is hashed in the call.

}  // namespace tavo::daemon
