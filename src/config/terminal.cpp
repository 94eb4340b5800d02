#include "config/terminal.h"

#include <signal.h>
#include <termios.h>

namespace tavo::config {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The terminal whose echo is hidden and its settings from before, for the
// signal handler. The terminal is a process-wide resource, so is this.
struct Hidden {
  int fd = -1;
  termios saved{};
  struct sigaction previous[kSignalCount] = {};
};
Hidden hidden;

// A signal that ends the process while the key is typed: the terminal gets
// its echo back first, then the signal's previous action runs.
void restoreAndRaise(int sig) {
  ::tcsetattr(hidden.fd, TCSANOW, &hidden.saved);
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == sig) ::sigaction(sig, &hidden.previous[i], nullptr);
  }
  ::raise(sig);  // delivered with the previous action once this handler returns
}

void catchSignals() {
  struct sigaction act = {};
  act.sa_handler = restoreAndRaise;
  sigemptyset(&act.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &act, &hidden.previous[i]);
}

void releaseSignals() {
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &hidden.previous[i], nullptr);
}

}  // namespace

bool TerminalEcho::Hide() {
  termios settings;
  if (::tcgetattr(fd_, &settings) != 0) return false;  // not a terminal
  hidden.fd = fd_;
  hidden.saved = settings;
  catchSignals();
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  // TCSANOW: answers typed ahead stay in the queue for the prompts to come.
  if (::tcsetattr(fd_, TCSANOW, &settings) != 0) {
    releaseSignals();
    return false;
  }
  return true;
}

void TerminalEcho::Restore() {
  ::tcsetattr(fd_, TCSANOW, &hidden.saved);
  releaseSignals();
}

}  // namespace tavo::config
