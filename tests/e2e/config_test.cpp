// The `config` dialogue of the real executable, in a sandbox whose /etc is
// an overlay, with the answers on standard input: piped, or typed at a
// pseudo-terminal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kFile = "norvel-tavo-connect.json";
constexpr const char* kBanner = "=== tavo-connect configuration ===\n";
constexpr const char* kHints =
    "Current values shown in [brackets]. Press Enter to keep, or type a new value.\n"
    "Optional fields: enter - to clear the current value.\n\n";
constexpr const char* kUrl = "Norvel WebAPI URL";
constexpr const char* kKey = "API Key";
constexpr const char* kJson = "Path to JSON directory (e.g. /home/pi/jsons)";
constexpr const char* kPdf = "Path to PDF directory (optional, e.g. /home/pi/pdfs)";
constexpr const char* kQuarantine =
    "Path to quarantine directory (optional, e.g. /home/pi/quarantine)";
// The five prompts of a first run, each answered (no current values).
const std::string kFirstRunPrompts = std::string(kBanner) + kUrl + ": " + kKey + ": " + kJson +
                                     ": " + kPdf + ": " + kQuarantine + ": ";
constexpr const char* kSaved =
    "Configuration saved successfully at /etc/norvel-tavo-connect.json\n";

std::string layout(const std::string& key, const std::string& url, const std::string& pdf,
                   const std::string& json, const std::string& quarantine) {
  return "{\n  \"api_key\": \"" + key + "\",\n  \"api_url\": \"" + url + "\",\n  \"pdf_dir\": \"" +
         pdf + "\",\n  \"json_dir\": \"" + json + "\",\n  \"quarantine_dir\": \"" + quarantine +
         "\"\n}";
}

class ConfigE2E : public ::testing::Test {
 protected:
  std::string etcEntries() {
    std::string names;
    for (const auto& e : fs::directory_iterator(box_.EtcFile(""))) {
      names += e.path().filename().string() + ";";
    }
    return names;
  }

  Sandbox box_;
};

TEST_F(ConfigE2E, FirstRunWithPipedWindowsAnswers) {
  const std::string json = box_.Work("in/json"), quarantine = box_.Work("quarantine");
  RunResult r = box_.Run({"config"}, "  https://192.168.1.20:8443/api  \r\nkey-0123456789\r\n" +
                                         json + "\r\n\r\n" + quarantine + "\r\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kFirstRunPrompts + kSaved);
  EXPECT_THAT(r.err, IsEmpty());
  EXPECT_EQ(Slurp(box_.EtcFile(kFile)),
            layout("key-0123456789", "https://192.168.1.20:8443", "", json, quarantine));
  EXPECT_EQ(testing::ModeOf(box_.EtcFile(kFile)), 0600u);
  EXPECT_EQ(etcEntries(), std::string(kFile) + ";");  // no temporary file left
  EXPECT_TRUE(fs::is_directory(json));
  EXPECT_TRUE(fs::is_directory(quarantine));
  EXPECT_EQ(testing::ModeOf(json), 0755u);
}

TEST_F(ConfigE2E, ClosedStdinRewritesTheStoredValues) {
  const std::string json = box_.Work("json"), pdf = box_.Work("pdf");
  std::ofstream(box_.EtcFile(kFile))
      << "{\"API_KEY\": \"stored-secret-key\", \"api_url\": \" HTTPS://Host.Example:8443/x \","
         " \"json_dir\": \"" +
             json + "\", \"pdf_dir\": \"" + pdf + "\"}";
  chmod(box_.EtcFile(kFile).c_str(), 0644);
  RunResult r = box_.Run({"config"}, "", std::chrono::seconds(60), /*closeStdin=*/true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kBanner) + kHints + kUrl + " [https://Host.Example:8443]: \n" +
                       kKey + " [****ey]: \n" + kJson + " [" + json + "]: \n" + kPdf + " [" + pdf +
                       "] (- to clear): \n" + kQuarantine + ": \n" + kSaved);
  EXPECT_THAT(r.out, Not(HasSubstr("stored-secret-key")));
  EXPECT_EQ(Slurp(box_.EtcFile(kFile)),
            layout("stored-secret-key", "https://Host.Example:8443", pdf, json, ""));
  EXPECT_EQ(testing::ModeOf(box_.EtcFile(kFile)), 0600u);  // narrowed from 0644
}

TEST_F(ConfigE2E, ClearingAndInvalidAnswers) {
  const std::string json = box_.Work("json"), pdf = box_.Work("pdf");
  const std::string stored = layout("k", "http://h", pdf, json, pdf + "/q");
  std::ofstream(box_.EtcFile(kFile)) << stored;

  // Enter keeps, " - " clears an optional field, the last answer has no newline.
  RunResult r = box_.Run({"config"}, "\n\n\n - \n-");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr(std::string(kPdf) + " [" + pdf + "] (- to clear): "));
  EXPECT_THAT(r.out, HasSubstr(kSaved));
  EXPECT_EQ(Slurp(box_.EtcFile(kFile)), layout("k", "http://h", "", json, ""));

  // "-" at the address prompt is an address, and an invalid one.
  const std::string before = Slurp(box_.EtcFile(kFile));
  r = box_.Run({"config"}, "-\n\n\n\n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::EndsWith(
                         ": Configuration is invalid: api_url is invalid: scheme must be http or "
                         "https\n"));
  EXPECT_EQ(Slurp(box_.EtcFile(kFile)), before);
}

TEST_F(ConfigE2E, EnterEverywhereOnFirstRunWritesNothing) {
  RunResult r = box_.Run({"config"}, "\n\n\n\n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kFirstRunPrompts +
                       "Configuration is invalid: api_url is invalid: scheme must be http or "
                       "https\n");
  EXPECT_FALSE(fs::exists(box_.EtcFile(kFile)));
}

TEST_F(ConfigE2E, SaveFailureKeepsWhatIsThereAndExitsZero) {
  // A directory where the file should be: it cannot be replaced.
  fs::create_directory(box_.EtcFile(kFile));
  const std::string json = box_.Work("json");
  RunResult r = box_.Run({"config"}, "http://h\nkey\n" + json + "\n\n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kFirstRunPrompts +
                       "Failed to save config (did you run with sudo?): rename "
                       "/etc/norvel-tavo-connect.json: is a directory\n");
  EXPECT_TRUE(fs::is_directory(box_.EtcFile(kFile)));
  EXPECT_EQ(etcEntries(), std::string(kFile) + ";");  // no temporary file left
  EXPECT_TRUE(fs::is_directory(json));                // made by validation before the save
}

// The real executable on a pseudo-terminal, as an operator at a keyboard
// runs it, in a private mount namespace whose /etc is an overlay (writes land
// in <root>/etc-up).
class TerminalRun {
 public:
  TerminalRun(const std::string& root, const std::vector<std::string>& args) {
    fs::create_directories(root + "/etc-up");
    fs::create_directories(root + "/etc-work");
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty");
    }
    std::vector<std::string> argv = {
        "unshare",
        "-m",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$1/etc-up\",workdir=\"$1/etc-work\" "
        "/etc && shift && exec \"$@\"",
        "sh",
        root,
        TAVO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) startChild(argv);
  }
  ~TerminalRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  pid_t pid() const { return pid_; }
  /// Everything the terminal has shown so far.
  const std::string& screen() const { return screen_; }
  /// Reads the screen until it shows `text` (true) or 30 s pass.
  bool WaitFor(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      readScreen(200);
    }
    return true;
  }
  /// Types `keys` at the keyboard.
  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  /// Waits up to 60 s for the program's end (then kills it) and returns its
  /// wait status; reads what it showed last.
  int Wait() {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) kill(pid_, SIGKILL);
      readScreen(100);
    }
    pid_ = -1;
    while (readScreen(100)) {
    }
    return status;
  }
  /// Whether the terminal echoes what is typed.
  bool Echoes() const {
    termios t{};
    return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

 private:
  [[noreturn]] void startChild(const std::vector<std::string>& argv) {
    setsid();
    ioctl(slave_, TIOCSCTTY, 0);  // the terminal's foreground: Ctrl-C reaches the program
    for (int fd = 0; fd < 3; ++fd) dup2(slave_, fd);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Appends what the terminal shows within `ms`; false when nothing came.
  bool readScreen(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

// At a terminal the typed key never shows; the Enter after it is printed as
// a line feed, the other answers echo as usual, and the terminal echoes
// again afterwards. (On a pipe the dialogue's bytes are those of the tests
// above.)
TEST(ConfigTerminalE2E, TheKeyIsNotEchoed) {
  TempDir root;
  const std::string json = root.Join("in/json");
  TerminalRun run(root.path(), {"config"});
  const std::pair<std::string, std::string> dialogue[] = {
      {std::string(kUrl) + ": ", "http://h.example\r"},
      {std::string(kKey) + ": ", "key-typed-0123456789\r"},
      {std::string(kJson) + ": ", json + "\r"},
      {std::string(kPdf) + ": ", "\r"},
      {std::string(kQuarantine) + ": ", "\r"},
  };
  for (const auto& [prompt, keys] : dialogue) {
    ASSERT_TRUE(run.WaitFor(prompt)) << run.screen();
    run.Type(keys);
  }
  const int status = run.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The terminal turns each line feed into CR LF.
  EXPECT_EQ(run.screen(),
            "=== tavo-connect configuration ===\r\n" + std::string(kUrl) +
                ": http://h.example\r\n" + kKey + ": \r\n" + kJson + ": " + json + "\r\n" + kPdf +
                ": \r\n" + kQuarantine + ": \r\n" +
                "Configuration saved successfully at /etc/norvel-tavo-connect.json\r\n");
  EXPECT_EQ(Slurp(root.Join("etc-up/") + kFile),
            layout("key-typed-0123456789", "http://h.example", "", json, ""));
  EXPECT_TRUE(run.Echoes());
}

// Interrupted while the key is typed, the program ends by the signal and
// leaves the terminal echoing, with nothing saved.
TEST(ConfigTerminalE2E, InterruptedAtTheKeyPromptTheEchoComesBack) {
  struct Case {
    std::string name;
    std::string keys;  // typed after part of the key
    int signal;        // sent instead, when not 0
    int endedBy;
  };
  const Case cases[] = {
      {"Ctrl-C", "\x03", 0, SIGINT},
      {"terminated", "", SIGTERM, SIGTERM},
      {"hang-up", "", SIGHUP, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    TerminalRun run(root.path(), {"config"});
    ASSERT_TRUE(run.WaitFor(std::string(kUrl) + ": "));
    run.Type("http://h.example\r");
    ASSERT_TRUE(run.WaitFor(std::string(kKey) + ": "));
    run.Type("part-of-the-k");
    if (c.signal != 0) kill(run.pid(), c.signal);
    run.Type(c.keys);
    const int status = run.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.endedBy) << status;
    EXPECT_THAT(run.screen(), Not(HasSubstr("part-of")));
    EXPECT_TRUE(run.Echoes());
    EXPECT_FALSE(fs::exists(root.Join("etc-up/") + kFile));
  }
}

}  // namespace
}  // namespace tavo::testing
