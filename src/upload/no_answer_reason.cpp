#include "upload/no_answer_reason.h"

#include <curl/curl.h>

#include <cerrno>

#include "base/ascii.h"
#include "upload/http_engine.h"

namespace tavo::upload {
namespace {

// The text after `marker` in `message`, without surrounding quotes; empty
// when `marker` is not there.
std::string after(std::string_view message, std::string_view marker) {
  const std::size_t at = message.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = message.substr(at + marker.size());
  while (!rest.empty() && (rest.back() == '\'' || rest.back() == '"' || rest.back() == ' ')) {
    rest.remove_suffix(1);
  }
  while (!rest.empty() && (rest.front() == '\'' || rest.front() == '"' || rest.front() == ' ')) {
    rest.remove_prefix(1);
  }
  return std::string(rest);
}

bool has(std::string_view message, std::string_view part) {
  return base::AsciiLower(message).find(part) != std::string::npos;
}

// "could not resolve host api.example.test" from libcurl's
// "Could not resolve host: api.example.test".
std::string resolveText(const char* what, std::string_view message) {
  std::string name = after(message, ": ");
  return name.empty() ? std::string("could not resolve ") + what
                      : std::string("could not resolve ") + what + " " + name;
}

std::string connectText(int osErrno) {
  switch (osErrno) {
    case ECONNREFUSED:
      return "connection refused";
    case ENETUNREACH:
      return "network unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    case ETIMEDOUT:
      return "connection timed out";
    default:
      return "could not connect";
  }
}

// The verify result behind libcurl's "SSL certificate problem: <text>".
std::string certificateText(std::string_view message) {
  if (std::string text = after(message, "certificate problem: "); !text.empty()) return text;
  if (has(message, "subject name") || has(message, "does not match")) {
    return "certificate is not for this host name";
  }
  if (std::string text = after(message, "SSL: "); !text.empty()) return text;
  return "certificate verification failed";
}

std::string tlsText(std::string_view message) {
  if (has(message, "wrong version number")) return "TLS version mismatch: wrong version number";
  // OpenSSL's reason is the last part of "...:SSL routines::<reason>".
  if (const std::size_t at = message.rfind("::"); at != std::string_view::npos) {
    return "TLS handshake failed: " + std::string(message.substr(at + 2));
  }
  return "TLS handshake failed";
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

NoAnswerReason DescribeNoAnswer(int curlCode, int osErrno, std::string_view message) {
  using K = NoAnswerKind;
  switch (curlCode) {
    case CURLE_OK:
    case CURLE_GOT_NOTHING:
      return {K::Unreachable, "no answer from server"};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {K::Unreachable, resolveText("host", message)};
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {K::Unreachable, resolveText("proxy", message)};
    case CURLE_COULDNT_CONNECT:
      return {K::Unreachable, connectText(osErrno)};
    case CURLE_OPERATION_TIMEDOUT:
      return {K::Unreachable, has(message, "connect") || has(message, "resolv")
                                  ? "connection timed out"
                                  : "no answer in time"};
    case CURLE_SSL_CONNECT_ERROR:
      return {K::Unreachable, tlsText(message)};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {K::CertificateNotTrusted, certificateText(message)};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return {K::Unreachable, osErrno == ECONNRESET ? "connection reset" : "connection lost"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {K::Unreachable, "too many redirects"};
    default:
      return {K::Unreachable, lowerFirst(curl_easy_strerror(static_cast<CURLcode>(curlCode)))};
  }
}

NoAnswerReason DescribeNoAnswer(const base::Error& err) {
  if (const auto* failed = err.As<TransferFailedDetail>()) {
    return DescribeNoAnswer(failed->curlCode, failed->osErrno, err.Message());
  }
  if (err.Message().find("redirects") != std::string::npos) {
    return {NoAnswerKind::Unreachable, "too many redirects"};
  }
  return {NoAnswerKind::Unreachable, lowerFirst(err.Message())};
}

NoAnswerReason DescribeGatewayAnswer(int status) {
  return {NoAnswerKind::Unreachable, "gateway answered " + std::to_string(status)};
}

}  // namespace tavo::upload
