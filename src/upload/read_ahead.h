// A request body made on the executor ahead of the request that sends it,
// so that what a body costs to make (encoding a record, reading a file)
// never runs on the HTTP engine's one thread, where it would hold up every
// other request.
#pragma once

#include <cstddef>
#include <memory>

#include "async/executor.h"
#include "upload/http_engine.h"

namespace tavo::upload {

/// The bytes made in one step on the executor, and the steps kept ready.
inline constexpr std::size_t kReadAheadPiece = 128 * 1024;
inline constexpr std::size_t kReadAheadPieces = 4;

/// `source`'s bytes, read from it on `executor` kReadAheadPiece at a time
/// (one piece a task, so that other work interleaves), at most
/// kReadAheadPieces ahead of what has gone out. Read copies what is ready
/// or returns kNotReady; a read from an offset that is not ready and not
/// next (a repeat from the start) starts the source again there. The
/// source's errors come out of Read at the offset they happened at. Making
/// starts at once and stops when the request has ended or the body is
/// destroyed.
///
/// REQUIRES: `executor` outlives the body and its tasks; `source` is read
/// by one thread at a time only (the body's tasks).
std::shared_ptr<RequestBody> ReadAhead(std::shared_ptr<RequestBody> source,
                                       async::Executor& executor);

}  // namespace tavo::upload
