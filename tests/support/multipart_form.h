// The exact bytes of a PDF's multipart form, for tests that check a body
// the upload module built or the API received.
#pragma once

#include <regex>
#include <string>

namespace tavo::testing {

/// The form's exact bytes for boundary `b`, incident id `id`, file name
/// `name` (as it appears in the header, escaped) and file bytes `content`.
inline std::string ExpectedForm(const std::string& b, const std::string& id,
                                const std::string& name, const std::string& content) {
  return "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"incidentId\"\r\n\r\n" + id +
         "\r\n--" + b + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
         name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b +
         "--\r\n";
}

/// The boundary of a "multipart/form-data; boundary=<60 hex digits>"
/// content type; empty when it is not of that form.
inline std::string BoundaryOf(const std::string& contentType) {
  static const std::regex re("multipart/form-data; boundary=([0-9a-f]{60})");
  std::smatch match;
  if (!std::regex_match(contentType, match, re)) return "";
  return match[1];
}

}  // namespace tavo::testing
