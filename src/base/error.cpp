/*
 * Builds error values that link to a shared copy of their cause. Wrap puts a prefix before the
 * text, while Tag keeps the text and adds a detail. SysError stores the errno as a detail, which
 * ErrnoOf finds again through any number of such layers.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace tavo::base {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
    : message_(std::move(message)), detail_(std::move(detail)) {}

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  Error e(std::string(prefix) + ": " + cause.Message());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Tag(const Error& cause, std::shared_ptr<const ErrorDetail> detail) {
  Error e(cause.Message(), std::move(detail));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Messages read as one sentence with their prefixes: "open x: no such file".
  if (!text.empty()) {
    // The cast matters: tolower is undefined for a negative char other than EOF.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += ErrnoText(errnum);
  // With op "open", path "x" and ENOENT the text is "open x: no such file or directory"; an empty
  // path leaves out its space too.
  return Error(std::move(msg), std::make_shared<const SysErrorDetail>(errnum));
}

int ErrnoOf(const Error& err) {
  const auto* d = err.As<SysErrorDetail>();
  return d != nullptr ? d->errnum : 0;
}

Error Cancelled() { return Error("cancelled", std::make_shared<const CancelledDetail>()); }

}  // namespace tavo::base
