/*
 * Builds a multipart/form-data body with an incident id field and a file field, without loading
 * the file into memory. buildMultipartBody draws a boundary, renders the text before and after the
 * file as strings, and hands both with the open file to FileFormBody, which maps each read offset
 * onto head, file or tail. The same boundary goes into the framing and the content type, because
 * the receiver splits the form by it.
 */
#include "upload/multipart.h"

#include <openssl/rand.h>

#include <algorithm>

#include "base/fs.h"
#include "base/hex.h"
#include "base/intake.h"

namespace tavo::upload {
namespace {

constexpr std::string_view kCRLF = "\r\n";

// A new boundary: 30 random bytes as 60 lowercase hex digits.
base::Result<std::string> newBoundary() {
  unsigned char raw[30];
  // RAND_bytes reports success only as 1, and raw holds nothing usable until then.
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return base::Error("random source: no bytes for the form boundary");
  }
  return base::HexLower(raw);
}

// Text inside the double quotes of a Content-Disposition value.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // A raw quote would end the quoted file name early, and a raw CR or LF would end the header
    // line.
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

std::string parsePdfFilename(std::string_view filePath) {
  std::string_view stem = base::BaseName(filePath);
  // The extension goes first so that an underscore inside it is not taken for the separator:
  // "a_b.c_d" gives "a", where the other order would give "a_b".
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
  // The empty line ends the part's headers; the id is content, not a quoted header value, so it
  // skips escapeQuotes.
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

  // Serves one segment per call and may return less than len at a border. With a 300-byte head and
  // a 19-byte file, offset 310 reads from file offset 10, at most 9 bytes.
  base::Result<std::size_t> Read(uint64_t offset, char* buf, std::size_t len) override {
    const uint64_t fileEnd = head_.size() + file_.size();
    if (offset < head_.size()) return head_.copy(buf, len, static_cast<std::size_t>(offset));
    if (offset < fileEnd) {
      auto n = file_.ReadAt(offset - head_.size(), buf, std::min<uint64_t>(len, fileEnd - offset));
      // Zero would tell the caller that the body is complete, so a file that ends early has to
      // become an error.
      if (n && *n == 0) return changedSize();
      return n;
    }
    // File reads are capped at fileEnd, so a caller reading in order lands exactly here, even when
    // the file is empty.
    if (offset == fileEnd) {
      // Every byte of the file went out: it must still have the size the
      // Content-Length announced, or the server got a mix of versions.
      auto now = file_.CurrentSize();
      if (!now) return now.error();
      if (*now != file_.size()) return changedSize();
    }
    const uint64_t inTail = offset - fileEnd;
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
  return buildMultipartBody(std::move(*file), filePath);
}

base::Result<MultipartBody> buildMultipartBody(base::WatchedFile file,
                                               const std::string& filePath) {
  auto boundary = newBoundary();
  if (!boundary.ok()) return boundary.error();
  std::string head = multipartHead(*boundary, parsePdfFilename(filePath), base::BaseName(filePath));
  auto body =
      std::make_shared<FileFormBody>(std::move(head), std::move(file), multipartTail(*boundary));
  // Hex digits need no quoting as a header parameter.
  return MultipartBody{std::move(body), "multipart/form-data; boundary=" + *boundary};
}

}  // namespace tavo::upload
