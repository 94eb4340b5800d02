#include "upload/sender.h"

#include <openssl/rand.h>

#include "base/fs.h"
#include "upload/mapping.h"
#include "upload/uploader.h"

namespace tavo::upload {
namespace {

constexpr std::string_view kCRLF = "\r\n";

// A new boundary: 30 random bytes as 60 lowercase hex digits.
base::Result<std::string> newBoundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return base::Error("random source: no bytes for the form boundary");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string b;
  b.reserve(2 * sizeof raw);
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
  std::string msg = "HTTP Error: status code " + std::to_string(statusCode) + ", body: " + body;
  return base::Error(std::move(msg),
                     std::make_shared<const HTTPError>(statusCode, std::move(body)));
}

std::string parsePdfFilename(std::string_view filePath) {
  std::string_view stem = base::BaseName(filePath);
  if (auto dot = stem.rfind('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
  if (auto us = stem.rfind('_'); us != std::string_view::npos) stem = stem.substr(0, us);
  std::string id(stem);
  for (char& c : id) {
    if (c == '-') c = ' ';
  }
  return id;
}

base::Result<MultipartBody> buildMultipartBody(const std::string& filePath) {
  auto content = base::ReadFile(filePath);
  if (!content.ok()) return content.error();
  auto boundary = newBoundary();
  if (!boundary.ok()) return boundary.error();
  const std::string& b = *boundary;
  std::string id = parsePdfFilename(filePath);
  std::string name = escapeQuotes(base::BaseName(filePath));
  std::string body;
  body.reserve(content->size() + id.size() + name.size() + 400);
  body.append("--").append(b).append(kCRLF);
  body.append("Content-Disposition: form-data; name=\"incidentId\"").append(kCRLF);
  body.append(kCRLF).append(id).append(kCRLF);
  body.append("--").append(b).append(kCRLF);
  body.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
      .append(name)
      .append("\"")
      .append(kCRLF);
  body.append("Content-Type: application/octet-stream").append(kCRLF);
  body.append(kCRLF).append(*content).append(kCRLF);
  body.append("--").append(b).append("--").append(kCRLF);
  return MultipartBody{std::move(body), "multipart/form-data; boundary=" + b};
}

void Uploader::sendRequest(const async::CancelToken& ctx, const std::string& targetUrl,
                           std::string body, const std::string& contentType,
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
                 if (!r.ok()) return done(r.error());
                 long status = r->status;
                 if (status < 200 || status > 299) {
                   return done(NewHTTPError(static_cast<int>(status), std::move(r->body)));
                 }
                 log_.Info("File sent successfully", {{"url", targetUrl}, {"http_status", status}});
                 done(base::Ok());
               };
               if (!executor_.Post(judge)) judge();
             });
}

void Uploader::sendJSONBody(const async::CancelToken& ctx, const std::string& filePath,
                            const std::string& targetUrl, const std::string& apiKey,
                            SendDone done) {
  auto body = buildJSONBody(filePath);
  if (!body.ok()) return done(body.error());
  sendRequest(ctx, targetUrl, std::move(*body), "application/json", apiKey, std::move(done));
}

void Uploader::sendMultipart(const async::CancelToken& ctx, const std::string& filePath,
                             const std::string& targetUrl, const std::string& apiKey,
                             SendDone done) {
  auto form = buildMultipartBody(filePath);
  if (!form.ok()) return done(form.error());
  sendRequest(ctx, targetUrl, std::move(form->body), form->contentType, apiKey, std::move(done));
}

}  // namespace tavo::upload
