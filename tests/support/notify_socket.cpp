/*
 * Binds a Unix datagram socket at a given address and hands its messages to the test one by one.
 * The constructor either leaves a bound socket or throws; Receive waits for one datagram, and
 * ReceiveUntil calls it repeatedly against a single deadline.
 */
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace tavo::testing {

NotifySocket::NotifySocket(std::string address) : address_(std::move(address)) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address_.size() >= sizeof addr.sun_path) throw std::runtime_error("address too long");
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  // An abstract name starts with a zero byte and is exactly as long as `len` says, so "@abc" binds
  // 4 name bytes. A path also counts its terminating zero, which the cleared `addr` and the size
  // check above provide.
  if (address_[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    len += 1;
  }
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    close(fd_);
    throw std::runtime_error("bind " + address_ + ": " + std::strerror(errno));
  }
}

NotifySocket::~NotifySocket() {
  close(fd_);
  if (address_[0] != '@') unlink(address_.c_str());
}

std::optional<std::string> NotifySocket::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[4096];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> NotifySocket::ReceiveUntil(const std::string& text,
                                                    std::chrono::milliseconds timeout) {
  std::vector<std::string> got;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each wait gets only what is left of the whole timeout, so a stream of unrelated messages
    // cannot prolong it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got;
    auto m = Receive(left);
    if (!m) return got;
    got.push_back(*m);
    if (m->find(text) != std::string::npos) return got;
  }
}

}  // namespace tavo::testing
