// A stand-in for the service manager's notification socket: a datagram
// socket the test makes, whose messages the test reads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavo::testing {

class NotifySocket {
 public:
  /// Bound to `address`: a path, or "@name" for an abstract name.
  explicit NotifySocket(std::string address);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& address() const { return address_; }

  /// The next message, or none when none came within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  /// Messages until one contains `text` (that one included) or `timeout`
  /// passes; the last is the one with `text` when it came.
  std::vector<std::string> ReceiveUntil(const std::string& text, std::chrono::milliseconds timeout);

 private:
  std::string address_;
  int fd_ = -1;
};

}  // namespace tavo::testing
