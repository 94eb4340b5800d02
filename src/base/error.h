// Error values: a message plus an optional wrapped cause that stays
// recognisable through every layer that adds its context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tavo::base {

/// Typed details attached to an error so that callers can decide by type
/// (is this an HTTP refusal? which errno?) rather than by parsing text.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

/// An error: a message, optionally a wrapped cause and a typed detail.
/// Copying is cheap (the cause chain is shared and immutable).
class Error {
 public:
  /// An error whose whole text is `message`.
  explicit Error(std::string message);
  /// An error with a typed detail, e.g. Error("HTTP Error: ...", httpDetail).
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail);

  /// "prefix: <cause message>"; the result wraps `cause`.
  static Error Wrap(const Error& cause, std::string_view prefix);
  /// The same text as `cause`, wrapping it, with `detail` added: for a
  /// layer that learns what kind of failure it is without adding words.
  static Error Tag(const Error& cause, std::shared_ptr<const ErrorDetail> detail);

  /// The full text, prefixes included.
  const std::string& Message() const { return message_; }
  /// The wrapped cause, or null.
  const Error* Cause() const { return cause_.get(); }

  /// The first detail of type T along the chain (this error first), or null.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* d = dynamic_cast<const T*>(e->detail_.get())) return d;
    }
    return nullptr;
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

/// Detail of an error that came from a system call.
struct SysErrorDetail : ErrorDetail {
  explicit SysErrorDetail(int e) : errnum(e) {}
  int errnum;
};

/// The system's text for `errnum` in lower case ("no such file or directory").
std::string ErrnoText(int errnum);

/// "<op> <path>: <errno text>", e.g. "open /etc/x.json: no such file or
/// directory", carrying a SysErrorDetail.
Error SysError(std::string_view op, std::string_view path, int errnum);

/// The errno of a SysError anywhere in the chain, or 0.
int ErrnoOf(const Error& err);

/// Detail of the error for work ended early by a stop request.
struct CancelledDetail : ErrorDetail {};

/// "cancelled", carrying a CancelledDetail.
Error Cancelled();

/// Whether `err` (or a cause) says the work was cancelled.
inline bool IsCancelled(const Error& err) { return err.Is<CancelledDetail>(); }

}  // namespace tavo::base
