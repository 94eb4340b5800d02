/*
 * Serves a body of `total` zero bytes over plain HTTP to whoever connects, whatever the request
 * says, and keeps count of how much was sent. The constructor listens before it starts the thread,
 * so a client can connect as soon as it returns. The serving thread checks the stop flag between
 * waits and sends, and the destructor sets that flag and joins.
 */
#include "support/streaming_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tavo::testing {

StreamingServer::StreamingServer(std::size_t total) : total_(total) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is zero, so the system picks a free one and getsockname reads it back.
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

StreamingServer::~StreamingServer() {
  // The flag has to be set before the join, and the socket closed after it, because the thread
  // still polls it. A send in progress can delay the join until its own time limit.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string StreamingServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// One connection at a time, for at most a minute in all.
void StreamingServer::serve() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!stop_ && std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    // The short wait bounds how long an idle server takes to notice `stop_` or the end of its
    // lifetime.
    if (::poll(&p, 1, 100) <= 0) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // A client that stops reading without closing cannot hold the server.
    const timeval limit{5, 0};
    (void)::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    (void)::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // With no Content-Length, closing the connection is what marks the end of the body.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    (void)::send(conn, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string piece(1 << 20, '\0');
    // Counts afresh for each connection.
    sent_ = 0;
    for (std::size_t sent = 0; sent < total_ && !stop_ && std::chrono::steady_clock::now() < end;) {
      // Sends at most 1 MiB at a time and never beyond the total: for 2.5 MiB the last piece is at
      // most 0.5 MiB. A partial send just advances `sent`, as all the bytes are alike.
      ssize_t n = ::send(conn, piece.data(), std::min(piece.size(), total_ - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
      // Bytes the kernel has accepted, which can be ahead of what the client has read.
      sent_ = sent;
    }
    ::close(conn);
  }
}

}  // namespace tavo::testing
