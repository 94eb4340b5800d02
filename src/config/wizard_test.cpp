#include "config/wizard.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace tavo::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A file that cannot be opened reads as an empty string, so a test for a missing file has to ask
// fs::exists instead.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The read end of a pipe that already holds `input` and whose write end is
// closed, as when answers are piped into the program.
class PipedInput {
 public:
  explicit PipedInput(const std::string& input) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // The whole input is written before anyone reads, so it must fit into the pipe or write()
    // would block for good. The reader test with a 100000-character line needs more than the usual
    // 65536 bytes; this asks for 1048576.
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    size_t done = 0;
    while (done < input.size()) {
      // One write may take only part of the input; `done` counts what has gone in, and the loop
      // carries on from there.
      ssize_t n = write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) throw std::runtime_error("pipe too small for the test input");
      done += static_cast<size_t>(n);
    }
    // The reader sees end of input only when no write end is open. Left open, the read after the
    // last answer would wait forever.
    close(fds[1]);
    fd_ = fds[0];
  }
  ~PipedInput() { close(fd_); }
  PipedInput(const PipedInput&) = delete;
  PipedInput& operator=(const PipedInput&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Stops at the first false from ReadLine, so the empty `line` that comes with it is not added.
// Line endings stay in the result, which lets the tests compare byte for byte.
std::vector<std::string> readAll(LineReader& reader) {
  std::vector<std::string> lines;
  for (std::string line; reader.ReadLine(line);) lines.push_back(line);
  return lines;
}

// The lengths sit around the 4096-byte buffer. With full refills, 4095 characters and their
// newline fill it exactly, the 4096 after them fill it again and leave their newline for the next
// refill, and the lone line of 4096 meets end of input right at the edge. "\r" must come through
// untouched, since trimming is left to PromptField.
TEST(LineReaderTest, LinesOfAnyLengthAndTheLastWithoutNewline) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a\n", "b\r\n", "\n", "c"},
      {std::string(4095, 'x') + "\n", std::string(4096, 'y') + "\n", "z\n"},
      {
          std::string(4096, 'x'),
      },
      {std::string(100000, 'k') + "\n", "after\n"},
      {"\n", "\n", std::string(8191, 'w') + "\r\n", std::string(5000, 'e')},
  };
  for (const auto& lines : cases) {
    std::string input;
    for (const auto& l : lines) input += l;
    PipedInput pipe(input);
    LineReader reader(pipe.fd());
    EXPECT_THAT(readAll(reader), ElementsAreArray(lines));
    // Filled beforehand to prove that a failed read empties the string rather than leaving the
    // previous text in it.
    std::string line = "stale";
    EXPECT_FALSE(reader.ReadLine(line));  // end of input stays the end
    EXPECT_EQ(line, "");
  }
}

// Reading from descriptor -1 fails instead of reporting end of input; both must look the same to
// the caller, on a repeated call too.
TEST(LineReaderTest, ClosedDescriptorReadsNothing) {
  LineReader reader(-1);
  std::string line;
  EXPECT_FALSE(reader.ReadLine(line));
  EXPECT_FALSE(reader.ReadLine(line));
}

// The last two keys are long enough, so only the printable test can reject them: the first is 13
// bytes and ends in the two bytes of one UTF-8 character, the second is 12 bytes with a space at
// the end.
TEST(MaskKeyTest, NeverShowsMoreThanTwoCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"k", "****"},
      {"abcdefghijk", "****"},     // 11 characters
      {"abcdefghijkl", "****kl"},  // 12 characters
      {"sk-live-0123456789abcdef", "****ef"},
      {"abcdefghij \xc3\xa9", "****"},  // ends in a non-ASCII character
      {"abcdefghijk ", "****"},         // ends in a space
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(MaskKey(key), want) << key;
}

// A config file path in a temporary directory, answers from a pipe.
class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavo-wizard-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer,
    // and `tmpl` holds the real path afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/norvel-tavo-connect.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the whole dialogue; returns everything it printed.
  std::string run(const std::string& input, bool closedStdin = false) {
    std::ostringstream out;
    // No echo is passed in either branch, so the key prompt adds no newline of its own after an
    // answer. With `closedStdin` the input is ignored and every read fails.
    if (closedStdin) {
      LineReader reader(-1);
      RunConfig(WizardIo{reader, out, path_});
    } else {
      PipedInput pipe(input);
      LineReader reader(pipe.fd());
      RunConfig(WizardIo{reader, out, path_});
    }
    return out.str();
  }

  void store(const Config& cfg) {
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the mode changes. Callers fill Config by position: key, address, PDF, JSON, quarantine,
    // which is not the order of the prompts.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << EncodeConfigFile(cfg);
    chmod(path_.c_str(), 0600);
  }

  std::string sub(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::string path_;
};

// The texts are spelled out again because the prompt table is private to wizard.cpp; a changed
// label must be changed here as well, or the exact comparisons fail.
constexpr const char* kBanner = "=== tavo-connect configuration ===\n";
constexpr const char* kHints =
    "Current values shown in [brackets]. Press Enter to keep, or type a new value.\n"
    "Optional fields: enter - to clear the current value.\n\n";
constexpr const char* kUrlLabel = "Norvel WebAPI URL";
constexpr const char* kKeyLabel = "API Key";
constexpr const char* kJsonLabel = "Path to JSON directory (e.g. /home/pi/jsons)";
constexpr const char* kPdfLabel = "Path to PDF directory (optional, e.g. /home/pi/pdfs)";
constexpr const char* kQuarantineLabel =
    "Path to quarantine directory (optional, e.g. /home/pi/quarantine)";

// Mixes "\r\n" and "\n" endings and pads the address with spaces, none of which may reach the
// file; the "/api" path is dropped from the address too. The three entries counted at the end are
// the configuration file, "in" (which holds both json and pdf) and "q".
TEST_F(WizardTest, FirstRunWritesTheFileAndCreatesTheDirectories) {
  const std::string json = sub("in/json"), pdf = sub("in/pdf"), quarantine = sub("q/x");
  std::string out = run("  https://192.168.1.20:8443/api  \r\nsecret-key-123456\r\n" + json +
                        "\r\n" + pdf + "\n" + quarantine + "\n");
  EXPECT_EQ(out, std::string(kBanner) + kUrlLabel + ": " + kKeyLabel + ": " + kJsonLabel + ": " +
                     kPdfLabel + ": " + kQuarantineLabel + ": " +
                     "Configuration saved successfully at " + path_ + "\n");
  EXPECT_EQ(slurp(path_),
            "{\n"
            "  \"api_key\": \"secret-key-123456\",\n"
            "  \"api_url\": \"https://192.168.1.20:8443\",\n"
            "  \"pdf_dir\": \"" +
                pdf +
                "\",\n"
                "  \"json_dir\": \"" +
                json +
                "\",\n"
                "  \"quarantine_dir\": \"" +
                quarantine +
                "\"\n"
                "}");
  EXPECT_EQ(tavo::testing::ModeOf(path_), 0600u);
  for (const auto& d : {json, pdf, quarantine}) EXPECT_TRUE(fs::is_directory(d)) << d;
  // Only the file itself: no temporary file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

TEST_F(WizardTest, ModesFollowTheUmaskForDirectoriesOnly) {
  const std::string json = sub("a/json");
  for (mode_t mask : {mode_t{027}, mode_t{0}}) {
    // Directories left from the previous pass would keep their old mode, so they are removed
    // before the next mask is tried.
    fs::remove_all(sub("a"));
    const mode_t old = umask(mask);
    std::string out = run("http://h\nk\n" + json + "\n\n\n");
    // The mask belongs to the whole process, so it is put back before the checks. With 027 the
    // directories get 0755 & ~027 = 0750, with 0 the full 0755, while the file stays at 0600 both
    // times.
    umask(old);
    EXPECT_THAT(out, HasSubstr("Configuration saved successfully")) << mask;
    EXPECT_EQ(tavo::testing::ModeOf(path_), 0600u) << mask;
    EXPECT_EQ(tavo::testing::ModeOf(json), 0755u & ~mask) << mask;
    EXPECT_EQ(tavo::testing::ModeOf(sub("a")), 0755u & ~mask) << mask;
  }
}

// Each empty answer keeps an empty value, and the address is the first to be refused, so its
// message is the only one printed.
TEST_F(WizardTest, EnterEverywhereOnFirstRunSavesNothing) {
  EXPECT_EQ(run("\n\n\n\n\n"),
            std::string(kBanner) + kUrlLabel + ": " + kKeyLabel + ": " + kJsonLabel + ": " +
                kPdfLabel + ": " + kQuarantineLabel + ": " +
                "Configuration is invalid: api_url is invalid: scheme must be http or https\n");
  EXPECT_FALSE(fs::exists(path_));
}

// Each failed read prints one newline and keeps the value, hence the line break after all five
// prompts. The address is already shown without "/api/v2", so it was shortened on loading, before
// the dialogue asked for anything. The 16-character key appears as "****op" only.
TEST_F(WizardTest, ClosedStdinKeepsEveryStoredValue) {
  const std::string json = sub("json"), quarantine = sub("quarantine");
  store({"abcdefghijklmnop", "https://192.168.1.20:8443/api/v2", "", json, quarantine});
  std::string out = run("", true);
  EXPECT_EQ(out, std::string(kBanner) + kHints + kUrlLabel + " [https://192.168.1.20:8443]: \n" +
                     kKeyLabel + " [****op]: \n" + kJsonLabel + " [" + json + "]: \n" + kPdfLabel +
                     ": \n" + kQuarantineLabel + " [" + quarantine + "] (- to clear): \n" +
                     "Configuration saved successfully at " + path_ + "\n");
  EXPECT_THAT(out, Not(HasSubstr("abcdefghijklmnop")));
  EXPECT_EQ(slurp(path_), EncodeConfigFile({"abcdefghijklmnop", "https://192.168.1.20:8443", "",
                                            json, quarantine}));
}

TEST_F(WizardTest, AnswersKeepClearAndReplace) {
  const std::string json = sub("json"), pdf = sub("pdf"), quarantine = sub("quarantine");
  store({"old-key", "http://old.example", pdf, json, quarantine});
  // Spans several refills of the reader's 4096-byte buffer, so a key cut at a buffer edge would
  // show up in the saved file.
  const std::string longKey(20000, 'K');
  // Keep the address, a long new key, keep the JSON directory, clear both
  // optional ones (" - " is trimmed first), the last answer without newline.
  std::string out = run("\n" + longKey + "\r\n \t\n - \r\n-");
  EXPECT_THAT(out, HasSubstr(std::string(kKeyLabel) + " [****]: "));
  EXPECT_THAT(out, HasSubstr(std::string(kPdfLabel) + " [" + pdf + "] (- to clear): "));
  EXPECT_THAT(out, HasSubstr("Configuration saved successfully"));
  EXPECT_EQ(slurp(path_), EncodeConfigFile({longKey, "http://old.example", "", json, ""}));
}

// The key prompt prints no newline although its answer lacks one: characters before end of input
// still count as an answer. The new address loses "/x?y" and keeps its port.
TEST_F(WizardTest, AnswersRunningOutKeepTheRest) {
  const std::string json = sub("json"), pdf = sub("pdf");
  store({"old-key", "http://old.example", pdf, json, ""});
  // One answer and a second without newline; the last three prompts see the
  // end of input and print a newline each.
  std::string out = run("https://new.example:9000/x?y\nnew-key");
  EXPECT_EQ(out, std::string(kBanner) + kHints + kUrlLabel + " [http://old.example]: " + kKeyLabel +
                     " [****]: " + kJsonLabel + " [" + json + "]: \n" + kPdfLabel + " [" + pdf +
                     "] (- to clear): \n" + kQuarantineLabel + ": \n" +
                     "Configuration saved successfully at " + path_ + "\n");
  EXPECT_EQ(slurp(path_), EncodeConfigFile({"new-key", "https://new.example:9000", pdf, json, ""}));
}

TEST_F(WizardTest, InvalidAnswersLeaveTheFileAsItWas) {
  const std::string json = sub("json");
  store({"old-key", "http://old.example", "", json, ""});
  const std::string before = slurp(path_);
  struct Case {
    std::string input;
    std::string failure;
  };
  const Case cases[] = {
      {"-\n", "Configuration is invalid: api_url is invalid: scheme must be http or https"},
      {"ftp://h\n", "Configuration is invalid: api_url is invalid: scheme must be http or https"},
      {"\n\n\n" + json + "/\n",
       "Configuration is invalid: invalid configuration: pdf_dir and json_dir must be "
       "different directories"},
      {"\n\n\n\n" + json + "\n",
       "Configuration is invalid: invalid configuration: quarantine_dir must not be the same as "
       "pdf_dir or json_dir"},
      {"http://a%2Fb\n",
       "Configuration is invalid: api_url is invalid: the HTTP client cannot parse "
       "\"http://a%2Fb/api/incident/generic\": Bad hostname"},
      {"\n\nhome/pi/jsons\n",
       "Configuration is invalid: invalid configuration: json_dir must be an absolute path"},
  };
  for (const Case& c : cases) {
    std::string out = run(c.input);
    EXPECT_THAT(out, ::testing::EndsWith(c.failure + "\n")) << c.input;
    EXPECT_EQ(slurp(path_), before);
  }
}

// A stored address or key alone brings up the hints, but a stored directory does not. In the
// second case the key has the wrong type, yet the address read from the same file still counts.
TEST_F(WizardTest, HintsFollowTheStoredAddressOrKey) {
  struct Case {
    std::string file;
    bool hints;
  };
  const Case cases[] = {
      {"{\"api_key\": \"k\"}", true},                         // address empty: still shown
      {"{\"api_url\": \"http://h\", \"api_key\": 7}", true},  // partly decoded
      {"{\"json_dir\": \"/x\"}", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    std::ofstream(path_, std::ios::trunc) << c.file;
    std::string out = run("");
    EXPECT_EQ(out.find(kHints) != std::string::npos, c.hints) << c.file;
    EXPECT_THAT(out, StartsWith(kBanner));
  }
}

TEST_F(WizardTest, SaveFailureIsReportedAndNothingIsLeft) {
  // The parent directory does not exist and saving does not create it, so the write fails after
  // all answers were accepted. TearDown works from `dir_` and is not affected by the changed path.
  path_ = sub("missing-dir/norvel-tavo-connect.json");
  std::string out = run("http://h\nk\n" + sub("json") + "\n\n\n");
  // The error names the configuration file, not a temporary file beside it.
  EXPECT_THAT(out, ::testing::EndsWith(std::string(kQuarantineLabel) +
                                       ": Failed to save config (did you run with sudo?): open " +
                                       path_ + ": no such file or directory\n"));
  EXPECT_THAT(out, Not(HasSubstr("saved successfully")));
}

// The answer is trimmed before it is compared with "-", so "\t-\r\n" clears an optional field,
// while "--" is stored as typed. Only the end-of-input case adds a newline to what is shown.
TEST(PromptFieldTest, OneAnswerPerPrompt) {
  struct Case {
    std::string current;
    bool optional;
    std::string answer;
    std::string want;
    std::string shown;
  };
  const Case cases[] = {
      {"", false, "value\n", "value", "L: "},
      {"cur", false, "\n", "cur", "L [cur]: "},
      {"cur", false, "-\n", "-", "L [cur]: "},  // "-" is an ordinary answer
      {"cur", true, "-\n", "", "L [cur] (- to clear): "},
      {"cur", true, "\t-\r\n", "", "L [cur] (- to clear): "},
      {"cur", true, "--\n", "--", "L [cur] (- to clear): "},
      {"", true, "-\n", "", "L: "},
      {"cur", true, "", "cur", "L [cur] (- to clear): \n"},  // end of input
      {"cur", false, "  new value \r\n", "new value", "L [cur]: "},
  };
  for (const Case& c : cases) {
    PipedInput pipe(c.answer);
    LineReader reader(pipe.fd());
    std::ostringstream out;
    EXPECT_EQ(PromptField(WizardIo{reader, out}, "L", c.current, c.optional), c.want) << c.answer;
    EXPECT_EQ(out.str(), c.shown);
  }
}

// Records when the dialogue hides and restores the echo, by how much had been
// printed at that moment.
class RecordingEcho : public Echo {
 public:
  // `terminal` is what Hide() will answer. HiddenInput calls Restore() only after a true, so with
  // false a recorded restore would be an error.
  RecordingEcho(const std::ostringstream& out, bool terminal) : out_(out), terminal_(terminal) {}
  bool Hide() override {
    calls.push_back("hide@" + std::to_string(out_.str().size()));
    return terminal_;
  }
  void Restore() override { calls.push_back("restore@" + std::to_string(out_.str().size())); }

  std::vector<std::string> calls;

 private:
  const std::ostringstream& out_;
  bool terminal_;
};

// Traces the order of echo calls against output. At end of input PromptField returns right after
// its newline and never reaches the one printed for a hidden answer, so both paths print exactly
// one. The stored key then comes back whole, not as its mask.
TEST(PromptFieldTest, TheKeyIsTypedWithTheEchoHidden) {
  struct Case {
    bool terminal;
    std::string input;
    std::string shown;
    std::vector<std::string> calls;
  };
  const std::string prompt = "API Key [****ef]: ";
  // Hidden before the prompt; restored after the one newline that follows.
  const std::string hide = "hide@0";
  // The prompt is 18 characters long, so with the newline the restore is expected at 19.
  const std::string restore = "restore@" + std::to_string(prompt.size() + 1);
  const Case cases[] = {
      // The Enter that the terminal no longer shows is printed instead.
      {true, "new-key\n", prompt + "\n", {hide, restore}},
      {true, "", prompt + "\n", {hide, restore}},  // end of input: still one newline
      {false, "new-key\n", prompt, {hide}},        // not a terminal: nothing to restore
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    PipedInput pipe(c.input);
    LineReader reader(pipe.fd());
    std::ostringstream out;
    RecordingEcho echo(out, c.terminal);
    const std::string got = PromptField(WizardIo{reader, out, kConfigPath, &echo}, "API Key",
                                        "sk-live-0123456789abcdef", false, true);
    EXPECT_EQ(got, c.input.empty() ? "sk-live-0123456789abcdef" : "new-key");
    EXPECT_EQ(out.str(), c.shown);
    EXPECT_THAT(echo.calls, ElementsAreArray(c.calls));
  }
}

TEST_F(WizardTest, OnlyTheKeyPromptHidesTheEcho) {
  const std::string json = sub("json");
  const std::string input = "http://h\nkey-0123456789\n" + json + "\n\n\n";
  for (bool terminal : {false, true}) {
    // A file saved by the previous pass would bring hints and bracketed values into the output and
    // shift the positions computed below.
    fs::remove(path_);
    PipedInput pipe(input);
    LineReader reader(pipe.fd());
    std::ostringstream out;
    RecordingEcho echo(out, terminal);
    RunConfig(WizardIo{reader, out, path_, &echo});
    // The 2 stands for the ": " after a label. The banner has 35 characters and the address label
    // 17, so the echo goes off at 54; the key prompt adds 9, which gives 63, or 64 with the
    // newline printed on a terminal.
    const size_t atKey = std::string(kBanner).size() + strlen(kUrlLabel) + 2;
    const size_t afterKey = atKey + strlen(kKeyLabel) + 2 + (terminal ? 1 : 0);
    std::vector<std::string> calls = {"hide@" + std::to_string(atKey)};
    if (terminal) calls.push_back("restore@" + std::to_string(afterKey));
    // The list is compared as a whole, so a call from one of the other four prompts would fail
    // here.
    EXPECT_THAT(echo.calls, ElementsAreArray(calls));
    // On a pipe the bytes are those of a dialogue without echo control.
    EXPECT_EQ(out.str(), std::string(kBanner) + kUrlLabel + ": " + kKeyLabel + ": " +
                             (terminal ? "\n" : "") + kJsonLabel + ": " + kPdfLabel + ": " +
                             kQuarantineLabel + ": " + "Configuration saved successfully at " +
                             path_ + "\n");
    EXPECT_EQ(slurp(path_), EncodeConfigFile({"key-0123456789", "http://h", "", json, ""}));
  }
}

TEST(CreateConfigDirsTest, WarnsAndGoesOn) {
  std::string tmpl = (fs::temp_directory_path() / "tavo-dirs-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string base = tmpl;
  // A plain file used as a parent directory makes creation fail for the JSON and quarantine paths
  // below it. The PDF directory comes between the two and must still be made, which shows that a
  // failure does not stop the loop. The warning names the full path, its error the component that
  // failed.
  std::ofstream(base + "/file") << "x";
  const Config cfg{"k", "http://h", base + "/pdf", base + "/file/json", base + "/file/q"};
  std::ostringstream out;
  createConfigDirs(cfg, out);
  EXPECT_EQ(out.str(), "Warning: could not create directory " + base + "/file/json: mkdir " + base +
                           "/file: not a directory\n"
                           "Warning: could not create directory " +
                           base + "/file/q: mkdir " + base + "/file: not a directory\n");
  EXPECT_TRUE(fs::is_directory(base + "/pdf"));
  fs::remove_all(base);
}

}  // namespace
}  // namespace tavo::config
