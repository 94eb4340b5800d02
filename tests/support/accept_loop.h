// The accept loop of the test's small servers: non-blocking listening socket,
// a wake pipe that ends it, and a lifetime after which it ends by itself.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

namespace tavo::testing {

/// Hands every connection accepted on `listenFd` (non-blocking) to
/// `onAccept` until `end` or until `wakeFd` becomes readable.
template <typename OnAccept>
void AcceptUntil(int listenFd, int wakeFd, std::chrono::steady_clock::time_point end,
                 OnAccept onAccept) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    for (int fd; (fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) onAccept(fd);
  }
}

}  // namespace tavo::testing
