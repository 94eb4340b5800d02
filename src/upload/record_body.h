// The request body of a JSON incident record: the API record encoded from
// the record's text as it goes out, so that what a record costs is its
// text and a little more, whatever its shape and however long its body.
#pragma once

#include <cstdint>
#include <memory>

#include "async/cancel.h"
#include "base/intake.h"
#include "base/result.h"
#include "upload/http_engine.h"

namespace tavo::upload {

/// What a record of `size` bytes may hold while in flight, charged against
/// the uploader's record budget before it is read: its text, and as much
/// again for reading it in place and encoding it (the extents of its
/// containers, an object's sorted key list, 16 bytes a member, a few
/// hundred KiB of strings in pieces). The record is read no further than
/// the size it was charged for.
inline uint64_t RecordCost(uint64_t size) { return 2 * size; }

/// Reads the record `file` (readRecordText's errors), maps it and returns
/// its body: Size() from one pass of the encoder, Read() encoding again as
/// the bytes are asked for (from the start when a redirect repeats it). The
/// body holds `hold` (its share of the record budget) until it is
/// destroyed. The first pass stops when `ctx` fires (its error).
base::Result<std::shared_ptr<RequestBody>> NewRecordBody(const base::WatchedFile& file,
                                                         std::shared_ptr<void> hold,
                                                         const async::CancelToken& ctx);

}  // namespace tavo::upload
