// Hiding what the operator types at a terminal, for the API key prompt.
#pragma once

namespace tavo::config {

/// Switches the echo of typed characters off and back on. The dialogue talks
/// to this interface only: the real one changes a terminal's settings, tests
/// may record the calls instead.
class Echo {
 public:
  virtual ~Echo() = default;
  /// Stops the echo of typed characters. Returns true when echo was switched
  /// off, and then Restore() must follow; false when the input is not a
  /// terminal or its settings cannot be changed, and then nothing changed.
  virtual bool Hide() = 0;
  /// Puts back the settings that the last successful Hide() replaced.
  virtual void Restore() = 0;
};

/// The echo of the terminal on `fd` (borrowed, never closed), through its
/// termios settings; Hide() is false for anything that is not a terminal.
/// Line editing stays on: the operator still ends the answer with Enter.
/// While the echo is hidden, SIGINT, SIGTERM, SIGHUP and SIGQUIT first put
/// the terminal's settings back and then take their usual course, so the
/// operator's shell never stays without echo. At most one TerminalEcho in the
/// process may be hidden at a time; call from the main thread.
class TerminalEcho : public Echo {
 public:
  explicit TerminalEcho(int fd) : fd_(fd) {}
  bool Hide() override;
  void Restore() override;

 private:
  int fd_;
};

/// Hides the echo for its lifetime: Hide() when made (`echo` may be null,
/// then nothing happens), Restore() on every way out of the scope.
class HiddenInput {
 public:
  explicit HiddenInput(Echo* echo) : echo_(echo), hidden_(echo != nullptr && echo->Hide()) {}
  ~HiddenInput() {
    if (hidden_) echo_->Restore();
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

  /// True when the echo is off for this scope.
  bool hidden() const { return hidden_; }

 private:
  Echo* echo_;
  bool hidden_;
};

}  // namespace tavo::config
