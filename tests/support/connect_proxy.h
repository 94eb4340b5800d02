// A forward proxy on 127.0.0.1 that opens CONNECT tunnels, as a site's
// outbound proxy does for HTTPS: it reads the request line, connects to
// the named host and port (127.0.0.1 only), answers "200 Connection
// established" and relays bytes both ways until either side closes.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavo::testing {

class ConnectProxy {
 public:
  explicit ConnectProxy(std::chrono::seconds lifetime = std::chrono::seconds(120));
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  /// "http://127.0.0.1:PORT", as https_proxy names a proxy.
  std::string Url() const;
  /// The targets of the CONNECT requests received ("127.0.0.1:443"), in
  /// order; a request that was not CONNECT shows as its method and target.
  std::vector<std::string> Requests() const;

 private:
  void loop();
  void serve(int client);

  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  std::chrono::steady_clock::time_point end_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> tunnels_;
  std::thread thread_;
};

}  // namespace tavo::testing
