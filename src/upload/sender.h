// What the API answers and the request bodies: the HTTPError value, the
// multipart form of a PDF and the incident id taken from a PDF's name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "async/cancel.h"
#include "base/result.h"
#include "upload/http_engine.h"

namespace tavo::upload {

/// The server's refusal: a final answer with a status outside 200..299.
/// Found with err.As<HTTPError>(), also when wrapped.
struct HTTPError : base::ErrorDetail {
  HTTPError(int status, std::string body) : StatusCode(status), Body(std::move(body)) {}
  int StatusCode;
  /// The whole answer body as it arrived (possibly cut short), unchanged.
  std::string Body;
};

/// An Error "HTTP Error: status code <status>, body: <body>" carrying an
/// HTTPError detail.
base::Error NewHTTPError(int statusCode, std::string body);

/// How a send ends: success, an HTTPError (refused) or another error (no
/// final answer). Called once, on an Executor thread.
using SendDone = std::function<void(base::Status)>;

/// One attempt to hand a file to the API: (ctx, filePath, targetUrl, apiKey,
/// done). Makes exactly one request (redirects aside) and never retries.
using Sender =
    std::function<void(const async::CancelToken& ctx, const std::string& filePath,
                       const std::string& targetUrl, const std::string& apiKey, SendDone done)>;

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
