/*
 * Makes the two kinds of upload body and sends each in a single PUT, with no retry at this level.
 * sendJSONBody and sendMultipart open the file, build a body from it and hand it to sendRequest,
 * which turns the engine's answer into success, an HTTPError or the engine's own error. What
 * follows a budget grant or an answer is posted to the executor, and runs on the current thread
 * when Post returns false. A file that cannot be opened ends the send at once, with `done` run on
 * the calling thread.
 */
#include "upload/sender.h"

#include <openssl/rand.h>

#include <algorithm>

#include "base/fs.h"
#include "base/intake.h"
#include "upload/mapping.h"
#include "upload/record_body.h"
#include "upload/uploader.h"

namespace tavo::upload {
namespace {

constexpr std::string_view kCRLF = "\r\n";

// A new boundary: 30 random bytes as 60 lowercase hex digits.
base::Result<std::string> newBoundary() {
  unsigned char raw[30];
  // RAND_bytes returns 1 only on success; after any other result the buffer must not be used, so
  // there is no fallback to a weaker source.
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return base::Error("random source: no bytes for the form boundary");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string b;
  b.reserve(2 * sizeof raw);
  // High half first: 0x3f gives '3' (0x3f >> 4 is 3) and then 'f' (0x3f & 15 is 15). The bytes are
  // unsigned, so the index stays within 0..15.
  for (unsigned char c : raw) {
    b += hex[c >> 4];
    b += hex[c & 15];
  }
  return b;
}

// Text inside the double quotes of a Content-Disposition value.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A bare quote would end the file name early, and a bare CR or LF would end the header line. The
  // name a"b goes out as a\"b.
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

base::Error NewHTTPError(int statusCode, std::string body) {
  // The message copies the body before the next statement moves it into the detail, so this order
  // must stay.
  std::string msg = "HTTP Error: status code " + std::to_string(statusCode) + ", body: " + body;
  return base::Error(std::move(msg),
                     std::make_shared<const HTTPError>(statusCode, std::move(body)));
}

std::string parsePdfFilename(std::string_view filePath) {
  std::string_view stem = base::BaseName(filePath);
  // Only the last extension goes, so "archive.tar.pdf" keeps "archive.tar". Cutting it before the
  // underscore matters: "A-1_B-2_final.pdf" becomes "A-1_B-2_final", then "A-1_B-2", and at last
  // "A 1_B 2".
  if (auto dot = stem.rfind('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
  if (auto us = stem.rfind('_'); us != std::string_view::npos) stem = stem.substr(0, us);
  std::string id(stem);
  for (char& c : id) {
    if (c == '-') c = ' ';
  }
  return id;
}

std::string multipartHead(std::string_view boundary, std::string_view incidentId,
                          std::string_view fileName) {
  std::string head;
  head.append("--").append(boundary).append(kCRLF);
  head.append("Content-Disposition: form-data; name=\"incidentId\"").append(kCRLF);
  // The empty line ends the part's headers. The CRLF after the id belongs to the next delimiter,
  // not to the value.
  head.append(kCRLF).append(incidentId).append(kCRLF);
  head.append("--").append(boundary).append(kCRLF);
  head.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
      .append(escapeQuotes(fileName))
      .append("\"")
      .append(kCRLF);
  head.append("Content-Type: application/octet-stream").append(kCRLF);
  head.append(kCRLF);
  return head;
}

std::string multipartTail(std::string_view boundary) {
  // This CRLF is part of the delimiter, so the receiver does not count it as file content. With a
  // boundary of 60 digits the tail is 68 bytes.
  std::string tail(kCRLF);
  tail.append("--").append(boundary).append("--").append(kCRLF);
  return tail;
}

namespace {

// The form with the file's bytes read from its descriptor as they go out.
class FileFormBody final : public RequestBody {
 public:
  FileFormBody(std::string head, base::WatchedFile file, std::string tail)
      : head_(std::move(head)), file_(std::move(file)), tail_(std::move(tail)) {}

  uint64_t Size() const override { return head_.size() + file_.size() + tail_.size(); }

  // Each call serves one of three ranges (head, file, tail) and may return fewer than `len` bytes
  // at a seam; the caller goes on from the new offset. With a head of 300 bytes, a file of 200 and
  // a tail of 68, a read of 100 at offset 290 gives 10, offset 500 starts the tail, and offset 568
  // gives 0, the end.
  base::Result<std::size_t> Read(uint64_t offset, char* buf, std::size_t len) override {
    const uint64_t fileEnd = head_.size() + file_.size();
    if (offset < head_.size()) return head_.copy(buf, len, static_cast<std::size_t>(offset));
    if (offset < fileEnd) {
      // The cap at fileEnd keeps the extra bytes of a file that has grown from pushing the tail
      // out of its announced place.
      auto n = file_.ReadAt(offset - head_.size(), buf, std::min<uint64_t>(len, fileEnd - offset));
      // No bytes before fileEnd means that the file got shorter. Passing the 0 on would look like
      // the end of the body.
      if (n && *n == 0) return changedSize();
      return n;
    }
    // File reads stop at fileEnd, so a reader going forward has to start a read exactly here, also
    // when the file is empty.
    if (offset == fileEnd) {
      // Every byte of the file went out: it must still have the size the
      // Content-Length announced, or the server got a mix of versions.
      auto now = file_.CurrentSize();
      if (!now) return now.error();
      if (*now != file_.size()) return changedSize();
    }
    const uint64_t inTail = offset - fileEnd;
    // Also guards the copy below, which throws for a position past the end of the string.
    if (inTail >= tail_.size()) return std::size_t{0};
    return tail_.copy(buf, len, static_cast<std::size_t>(inTail));
  }

 private:
  base::Error changedSize() const {
    return base::Error(file_.path() + ": file changed size while being sent");
  }

  const std::string head_;
  const base::WatchedFile file_;
  const std::string tail_;
};

}  // namespace

base::Result<MultipartBody> buildMultipartBody(const std::string& filePath) {
  auto file = base::WatchedFile::Open(filePath);
  if (!file.ok()) return file.error();
  auto boundary = newBoundary();
  if (!boundary.ok()) return boundary.error();
  // The same boundary goes into the head, the tail and the content type; the receiver can split
  // the form only when all three agree.
  std::string head = multipartHead(*boundary, parsePdfFilename(filePath), base::BaseName(filePath));
  auto body =
      std::make_shared<FileFormBody>(std::move(head), std::move(*file), multipartTail(*boundary));
  return MultipartBody{std::move(body), "multipart/form-data; boundary=" + *boundary};
}

// The callbacks keep a plain `this`, so the Uploader must outlive the answer.
void Uploader::sendRequest(const async::CancelToken& ctx, const std::string& targetUrl,
                           std::shared_ptr<RequestBody> body, const std::string& contentType,
                           const std::string& apiKey, SendDone done) {
  HttpRequest req{"PUT",
                  targetUrl,
                  {{"Content-Type", contentType}, {"Authorization", "Bearer " + apiKey}},
                  std::move(body),
                  /*keepSuccessBody=*/false};
  // The answer arrives on the engine's thread; judge it on the executor.
  engine_.Do(std::move(req), ctx,
             [this, targetUrl, done = std::move(done)](base::Result<HttpResponse> r) mutable {
               auto judge = [this, targetUrl, done = std::move(done), r = std::move(r)]() mutable {
                 // The engine's error passes on without an HTTPError detail, which is how a caller
                 // tells a missing answer from a refusal.
                 if (!r.ok()) return done(r.error());
                 long status = r->status;
                 if (status < 200 || status > 299) {
                   return done(NewHTTPError(static_cast<int>(status), std::move(r->body)));
                 }
                 log_.Info("File sent successfully", {{"url", targetUrl}, {"http_status", status}});
                 done(base::Ok());
               };
               // `judge` is passed without std::move, so it is still whole when Post returns false
               // and `done` gets its call from here.
               if (!executor_.Post(judge)) judge();
             });
}

void Uploader::sendJSONBody(const async::CancelToken& ctx, const std::string& filePath,
                            const std::string& targetUrl, const std::string& apiKey,
                            SendDone done) {
  auto file = base::WatchedFile::Open(filePath);
  if (!file.ok()) return done(file.error());
  // A file over the limit is refused unread, so it takes none of the budget.
  const uint64_t cost = file->size() > MaxJSONRecordSize ? 0 : RecordCost(file->size());
  // Shared with the callback, so the file read after the wait is the one whose size set the cost,
  // even if the path names another by then.
  auto shared = std::make_shared<base::WatchedFile>(std::move(*file));
  auto build = [this, ctx, shared, targetUrl, apiKey,
                done = std::move(done)](base::Result<async::SlotLease> hold) mutable {
    if (!hold.ok()) return done(hold.error());  // cancelled while waiting
    auto body = NewRecordBody(*shared, std::move(*hold), ctx);
    if (!body.ok()) return done(body.error());
    sendRequest(ctx, targetUrl, std::move(*body), "application/json", apiKey, std::move(done));
  };
  // The budget may be granted on the thread that frees it (the engine's):
  // the record is read and measured on the executor.
  recordBudget_.Acquire(ctx, cost, [this, build = std::move(build)](auto hold) mutable {
    auto run = [build = std::move(build), hold = std::move(hold)]() mutable {
      build(std::move(hold));
    };
    if (!executor_.Post(run)) run();
  });
}

// The form streams the file from its descriptor, so unlike sendJSONBody this takes no share of the
// record budget.
void Uploader::sendMultipart(const async::CancelToken& ctx, const std::string& filePath,
                             const std::string& targetUrl, const std::string& apiKey,
                             SendDone done) {
  auto form = buildMultipartBody(filePath);
  if (!form.ok()) return done(form.error());
  sendRequest(ctx, targetUrl, std::move(form->body), form->contentType, apiKey, std::move(done));
}

}  // namespace tavo::upload
