// A request body made on the executor ahead of the request that sends it,
// so that what a body costs to make (encoding a record, reading a file)
// never runs on the HTTP engine's one thread, where it would hold up every
// other request.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>

#include "async/executor.h"
#include "upload/http_engine.h"

namespace tavo::upload {

/// The bytes made in one step on the executor, and the most steps one body
/// keeps ready.
inline constexpr std::size_t kReadAheadPiece = 128 * 1024;
inline constexpr std::size_t kReadAheadPieces = 4;
/// The pieces that the bodies of one ReadAheadShare keep ready together
/// (2 MiB): a few requests keep kReadAheadPieces each for a fast link, many
/// at once share the link and keep fewer, never less than one each.
inline constexpr std::size_t kReadAheadSharedPieces = 16;

/// The bodies being made ahead for one owner (the uploads of one Uploader),
/// counted so that together they keep about kReadAheadSharedPieces ready.
class ReadAheadShare {
 public:
  /// The pieces each body may keep ready now.
  std::size_t Depth() const {
    const std::size_t bodies = std::max<std::size_t>(bodies_.load(std::memory_order_relaxed), 1);
    return std::clamp<std::size_t>(kReadAheadSharedPieces / bodies, 1, kReadAheadPieces);
  }
  /// A body is made, or has ended.
  void Join() { bodies_.fetch_add(1, std::memory_order_relaxed); }
  void Leave() { bodies_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> bodies_{0};
};

/// `source`'s bytes, read from it on `executor` kReadAheadPiece at a time
/// (one piece a task, so that other work interleaves), at most
/// kReadAheadPieces ahead of what has gone out, or fewer as `share` says
/// (null: alone). Read copies what is ready or returns kNotReady; a read
/// from an offset that is not ready and not next (a repeat from the start)
/// starts the source again there. The source's errors come out of Read at
/// the offset they happened at. Making starts at once and stops when the
/// request has ended or the body is destroyed.
///
/// REQUIRES: `executor` outlives the body and its tasks; `source` is read
/// by one thread at a time only (the body's tasks).
std::shared_ptr<RequestBody> ReadAhead(std::shared_ptr<RequestBody> source,
                                       async::Executor& executor,
                                       std::shared_ptr<ReadAheadShare> share = nullptr);

}  // namespace tavo::upload
