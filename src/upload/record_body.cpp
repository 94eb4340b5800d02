/*
 * Turns a record's text into a request body encoded once to count its bytes and again, piece by
 * piece, as it is read. NewRecordBody measures the body before handing it out, so Size() is
 * settled by the first Read(). Reads share one encoder and its position, so consecutive ones carry
 * on without encoding anything twice.
 */
#include "upload/record_body.h"

#include <optional>
#include <string>

#include "json/stream.h"
#include "upload/mapping.h"

namespace tavo::upload {
namespace {

class RecordBody final : public RequestBody {
 public:
  RecordBody(std::string text, std::shared_ptr<void> hold)
      : text_(std::move(text)),
        extents_(text_),
        record_(json::RawValue(text_, &extents_)),
        hold_(std::move(hold)) {}

  // The length: one pass through the encoder, stopped by `ctx`.
  base::Status Measure(const async::CancelToken& ctx) {
    json::Emitter e(record_.Body());
    char buf[16 * 1024];
    size_ = 0;
    while (std::size_t n = e.Read(buf, sizeof buf)) {
      size_ += n;
      if (ctx.cancelled()) return ctx.Err();
    }
    return base::Ok();
  }

  uint64_t Size() const override { return size_; }

  base::Result<std::size_t> Read(uint64_t offset, char* buf, std::size_t len) override {
    // The encoder only moves forward, so an earlier offset starts it over: with 40960 bytes
    // produced, a read at 20000 encodes afresh and discards 20000 bytes, at most 16384 at a time.
    if (!emitter_ || offset < produced_) {
      emitter_.emplace(record_.Body());
      produced_ = 0;
    }
    char skip[16 * 1024];
    while (produced_ < offset) {
      const std::size_t n =
          emitter_->Read(skip, std::min<uint64_t>(sizeof skip, offset - produced_));
      // An offset past the end of the encoding reads as the end, not as an error.
      if (n == 0) return std::size_t{0};
      produced_ += n;
    }
    const std::size_t n = emitter_->Read(buf, len);
    produced_ += n;
    return n;
  }

 private:
  const std::string text_;  // never moves: the extents and the record view it
  const json::Extents extents_;
  const MappedRecord record_;
  const std::shared_ptr<void> hold_;
  uint64_t size_ = 0;
  std::optional<json::Emitter> emitter_;
  uint64_t produced_ = 0;  // bytes the emitter has handed out
};

}  // namespace

base::Result<std::shared_ptr<RequestBody>> NewRecordBody(const base::WatchedFile& file,
                                                         std::shared_ptr<void> hold,
                                                         const async::CancelToken& ctx) {
  auto text = readRecordText(file);
  if (!text.ok()) return text.error();
  auto body = std::make_shared<RecordBody>(std::move(*text), std::move(hold));
  // A cancelled pass leaves a partial count, so that body is dropped here, with its reference to
  // the hold.
  if (base::Status st = body->Measure(ctx); !st.ok()) return st.error();
  return std::shared_ptr<RequestBody>(std::move(body));
}

}  // namespace tavo::upload
