// What the API answers and the request bodies: the HTTPError value, the
// multipart form of a PDF and the incident id taken from a PDF's name.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "async/cancel.h"
#include "base/result.h"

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
  std::string body;
  /// "multipart/form-data; boundary=<boundary>".
  std::string contentType;
};

/// The multipart form for a PDF: field "incidentId" (parsePdfFilename) then
/// field "file" with the file's base name and bytes, framed by a new random
/// boundary of 60 lowercase hex digits. Errors: reading the file ("open
/// <path>: ...", "read <path>: ...") or the random source.
base::Result<MultipartBody> buildMultipartBody(const std::string& filePath);

/// The incident id in a PDF's name: the base name without its extension, cut
/// before its last "_" (if any), with every "-" turned into a space.
/// "/srv/pdf/ABC-123_report.pdf" gives "ABC 123". Never fails.
std::string parsePdfFilename(std::string_view filePath);

}  // namespace tavo::upload
