#include "daemon/signal_token.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tavo::daemon {

namespace {

// The descriptor the handler writes to; -1 when no token is installed.
std::atomic<int> gWakeFd{-1};
// Which kind was caught, set before the descriptor is written to.
std::atomic<bool> gStop{false};
std::atomic<bool> gHangup{false};

constexpr int kSignals[] = {SIGINT, SIGTERM};

extern "C" void onSignal(int sig) {
  int saved = errno;
  (sig == SIGHUP ? gHangup : gStop).store(true);
  int fd = gWakeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    uint64_t one = 1;
    // Async-signal-safe; a full counter (never in practice) stays readable.
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
  }
  errno = saved;
}

int setAction(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kSignals) {
    if (sigaction(sig, &sa, nullptr) != 0) return errno;
  }
  return 0;
}

}  // namespace

base::Result<std::unique_ptr<SignalToken>> SignalToken::Install() {
  base::UniqueFd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return base::SysError("eventfd", "", errno);
  gWakeFd.store(fd.get());
  gStop.store(false);
  gHangup.store(false);
  if (int err = setAction(onSignal); err != 0) {
    gWakeFd.store(-1);
    (void)setAction(SIG_DFL);
    return base::SysError("sigaction", "", err);
  }
  struct sigaction hup {};
  hup.sa_handler = onSignal;
  sigemptyset(&hup.sa_mask);
  hup.sa_flags = SA_RESTART;
  if (sigaction(SIGHUP, &hup, nullptr) != 0) {
    const int err = errno;
    gWakeFd.store(-1);
    (void)setAction(SIG_DFL);
    return base::SysError("sigaction", "", err);
  }
  // An inherited blocked mask would keep the signals from ever arriving.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return std::unique_ptr<SignalToken>(new SignalToken(std::move(fd)));
}

SignalToken::~SignalToken() {
  Release();
  // fd_ closes only now: a handler that started on another thread just
  // before Release may still write to it.
}

SignalToken::Caught SignalToken::Take() {
  if (gStop.load()) return Caught::Stop;
  uint64_t count = 0;
  ssize_t ignored = read(fd_.get(), &count, sizeof count);  // non-blocking
  (void)ignored;
  // A stop caught meanwhile has written again, or is seen here.
  if (gStop.load()) return Caught::Stop;
  return gHangup.exchange(false) ? Caught::Reload : Caught::None;
}

void SignalToken::Release() {
  if (released_) return;
  released_ = true;
  source_.Cancel();
  (void)setAction(SIG_DFL);
  // A reload asked for during the shutdown has nothing left to reload.
  signal(SIGHUP, SIG_IGN);
  gWakeFd.store(-1);
}

}  // namespace tavo::daemon
