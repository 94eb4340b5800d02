// The request body of a PDF: the multipart form streamed from the file, and
// the incident id taken from the file's name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/intake.h"
#include "base/result.h"
#include "upload/http_engine.h"

namespace tavo::upload {

/// A PDF's form, ready to be sent.
struct MultipartBody {
  /// Streams the file's bytes between the form's framing; holds the file
  /// open, never its content.
  std::shared_ptr<RequestBody> body;
  /// "multipart/form-data; boundary=<boundary>".
  std::string contentType;
};

/// The multipart form for a PDF: field "incidentId" (parsePdfFilename) then
/// field "file" with the file's base name and bytes, framed by a new random
/// boundary of 60 lowercase hex digits. The file is opened now as a
/// base::WatchedFile and read while the body goes out; its size at the open
/// makes the Content-Length, and a file whose size changes meanwhile fails
/// the request ("<path>: file changed size while being sent"). Errors:
/// opening the file ("open <path>: ...", "<path>: not a regular file") or
/// the random source.
base::Result<MultipartBody> buildMultipartBody(const std::string& filePath);

/// The same form for `file`, already open, named `filePath` in the form
/// (its incident id and file name): a copy of a PDF sent under the
/// original's name. Errors: the random source.
base::Result<MultipartBody> buildMultipartBody(base::WatchedFile file, const std::string& filePath);

/// The form's bytes before the file's content: the "incidentId" field and
/// the file part's header lines, with `fileName` escaped.
std::string multipartHead(std::string_view boundary, std::string_view incidentId,
                          std::string_view fileName);
/// The form's bytes after the file's content: CRLF and the closing
/// delimiter.
std::string multipartTail(std::string_view boundary);

/// The incident id in a PDF's name: the base name without its extension, cut
/// before its last "_" (if any), with every "-" turned into a space.
/// "/srv/pdf/ABC-123_report.pdf" gives "ABC 123". Never fails.
std::string parsePdfFilename(std::string_view filePath);

}  // namespace tavo::upload
