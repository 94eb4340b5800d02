/*
 * Sends the daemon's messages to the service manager as datagrams, and works out from environment
 * variables whether there is a manager to tell and which watchdog interval it set. The environment
 * reader hands the socket address to the factory, which checks it, builds the kernel's form once
 * and gives that with a new descriptor to the notifier. Nothing connects the socket, so a notifier
 * can be made before, or without, a listener.
 */
#include "daemon/notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/fs.h"

namespace tavo::daemon {

namespace {

class SocketNotifier final : public Notifier {
 public:
  SocketNotifier(base::UniqueFd fd, sockaddr_un addr, socklen_t len)
      : fd_(std::move(fd)), addr_(addr), len_(len) {}

  void Notify(std::string_view message) override {
    // The manager's socket is read promptly; should it be full, the loop
    // must not wait for it. No SIGPIPE whatever happens to the socket.
    ssize_t n = sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&addr_), len_);
    (void)n;
  }

 private:
  base::UniqueFd fd_;
  const sockaddr_un addr_;
  const socklen_t len_;
};

base::Error addressError(const std::string& address, std::string_view why) {
  return base::Error("notification socket " + address + ": " + std::string(why));
}

// Accepts only text that is a number to its last character: "60s" stops at the s, so ptr differs
// from end and the result is false. Null, empty and out-of-range text fail too.
bool parseNumber(const char* text, long long& out) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

base::Result<std::unique_ptr<Notifier>> NewSocketNotifier(const std::string& address) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name has no terminating NUL: its length is all it has.
  const bool abstract = !address.empty() && address[0] == '@';
  if (address.size() < 2 || (!abstract && address[0] != '/')) {
    return addressError(address, "not an absolute path or abstract name");
  }
  // Equality is refused as well, which keeps one zero byte in sun_path to end a file system path.
  if (address.size() >= sizeof addr.sun_path) return addressError(address, "name too long");
  std::memcpy(addr.sun_path, address.data(), address.size());
  // On Linux sun_path starts at byte 2, so "@tavo" gives 2 + 5 = 7, and "/run/n" gives 2 + 6 + 1 =
  // 9 with its NUL.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  if (abstract) {
    addr.sun_path[0] = '\0';
  } else {
    len += 1;  // the path's NUL
  }
  base::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return addressError(address, base::SysError("socket", "", errno).Message());
  return std::unique_ptr<Notifier>(new SocketNotifier(std::move(fd), addr, len));
}

ServiceLink ServiceLinkFrom(const std::function<const char*(const char*)>& getenv, long pid) {
  ServiceLink link;
  const char* socket = getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return link;
  auto notifier = NewSocketNotifier(socket);
  if (!notifier) return link;
  link.notifier = std::move(*notifier);
  long long usec = 0, forPid = 0;
  // The notifier is already in the link, so a missing, malformed or non-positive value costs only
  // the watchdog.
  if (!parseNumber(getenv("WATCHDOG_USEC"), usec) || usec <= 0) return link;
  // Set for another process (inherited from a parent the manager watches).
  const char* pidText = getenv("WATCHDOG_PID");
  if (pidText != nullptr && (!parseNumber(pidText, forPid) || forPid != pid)) return link;
  link.watchdog = std::chrono::microseconds(usec);
  return link;
}

ServiceLink ServiceLinkFromEnvironment() {
  return ServiceLinkFrom([](const char* name) { return std::getenv(name); }, getpid());
}

}  // namespace tavo::daemon
