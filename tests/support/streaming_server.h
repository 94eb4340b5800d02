// A plain HTTP server on 127.0.0.1 that answers every request with 200 and
// a body of zeros whose length it never announces (no Content-Length, no
// chunks: the body ends when the connection closes), as a registry behind
// a streaming proxy does. It stops by itself after a minute.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace tavo::testing {

class StreamingServer {
 public:
  /// Sends up to `total` bytes of body per connection.
  explicit StreamingServer(std::size_t total);
  ~StreamingServer();
  StreamingServer(const StreamingServer&) = delete;
  StreamingServer& operator=(const StreamingServer&) = delete;

  /// "http://127.0.0.1:PORT".
  std::string Url() const;
  /// Body bytes the last connection took before it closed or ended.
  std::size_t Sent() const { return sent_; }

 private:
  void serve();

  std::size_t total_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

}  // namespace tavo::testing
