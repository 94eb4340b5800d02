/*
 * Runs a small proxy on one accepting thread plus one thread for each connection, which reads the
 * request head, records it and then relays bytes to a local port or answers 502. The destructor
 * writes one byte to the wake pipe; nobody reads it, so the pipe stays readable and ends the
 * accept loop and every relay alike. The recorded requests are guarded by mu_, while the list of
 * tunnel threads needs no lock because the destructor touches it only after joining the thread
 * that fills it.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "support/accept_loop.h"

namespace tavo::testing {
namespace {

// A listening socket on 127.0.0.1 and an ephemeral port.
int listenLocal(int& port) {
  // Non-blocking because AcceptUntil accepts until the call fails; a blocking socket would wait
  // there without watching the wake pipe. The address keeps port 0, so the kernel picks one and
  // getsockname reads it back.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("connect proxy: listen failed");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The request's head, read within a few seconds; empty when it never came.
std::string readHead(int fd) {
  // The limit holds for each single read, not for the head as a whole.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string head;
  char c;
  // One byte at a time, so that nothing of the tunnel's first bytes is
  // taken for the head.
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    // A close, an error or a timeout discards the partial head. A head that reaches 8192 bytes
    // without a blank line is returned as it stands.
    if (read(fd, &c, 1) != 1) return "";
    head += c;
  }
  return head;
}

// A connection to 127.0.0.1:<port> where `target` is "127.0.0.1:<port>"; -1
// for any other host.
int connectTarget(const std::string& target) {
  constexpr std::string_view host = "127.0.0.1:";
  if (target.rfind(host, 0) != 0) return -1;
  int port = std::atoi(target.c_str() + host.size());
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// A write may take only part of the data, so this goes on with the rest; false means that the peer
// can no longer be written to.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies bytes both ways until one side closes or `wake` becomes readable.
void relay(int a, int b, int wake) {
  char buf[65536];
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 3, 1000) < 0) return;
    // Checked before the data, so a busy tunnel ends at shutdown too.
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error also sets revents; the read below then returns 0 or -1 and ends the
      // relay in both directions.
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0 || !writeAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy(std::chrono::seconds lifetime)
    : end_(std::chrono::steady_clock::now() + lifetime) {
  // The socket and the pipe must exist before the thread starts, since its loop uses them at once.
  listenFd_ = listenLocal(port_);
  if (pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("connect proxy: pipe failed");
  thread_ = std::thread([this] { loop(); });
}

ConnectProxy::~ConnectProxy() {
  (void)!write(wakeFd_[1], "x", 1);
  // The accepting thread is joined first because it adds to tunnels_. The descriptors are closed
  // last, when no thread can still be polling them.
  thread_.join();
  for (auto& t : tunnels_) t.join();
  close(listenFd_);
  close(wakeFd_[0]);
  close(wakeFd_[1]);
}

std::string ConnectProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void ConnectProxy::loop() {
  // Tunnels are few in a test: one thread each, joined at the end.
  AcceptUntil(listenFd_, wakeFd_[0], end_,
              [this](int fd) { tunnels_.emplace_back([this, fd] { serve(fd); }); });
}

void ConnectProxy::serve(int client) {
  const std::string head = readHead(client);
  const size_t sp1 = head.find(' ');
  const size_t sp2 = head.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    const std::string method = head.substr(0, sp1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before connecting, so a target that cannot be reached is listed too.
      requests_.push_back(method == "CONNECT" ? target : method + " " + target);
    }
    int upstream = method == "CONNECT" ? connectTarget(target) : -1;
    if (upstream < 0) {
      constexpr std::string_view refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      (void)writeAll(client, refused.data(), refused.size());
    } else {
      constexpr std::string_view ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (writeAll(client, ok.data(), ok.size())) relay(client, upstream, wakeFd_[0]);
      close(upstream);
    }
  }
  close(client);
}

}  // namespace tavo::testing
