/*
 * Checks the log's text escaping, time format, record layout, locking and journal prefix. The
 * layout and concurrency tests capture lines through a sink in memory, while the journal tests
 * write to a temporary file, since the prefix depends on the device and inode behind a descriptor.
 * Some tests change TZ or JOURNAL_STREAM for the whole process and put the old value back, so they
 * must not run in parallel threads of one process.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace tavo::base {
namespace {

// Each row goes through AppendLogText into a fresh string. The truncated sequence e2 82 must come
// out as two separate \x escapes, one for each byte, and DEL is escaped only in the row where a
// space already forces quotes.
TEST(LogText, QuotingTable) {
  struct Case {
    // std::string rather than a C string, so that the row with an embedded NUL keeps all five of
    // its bytes.
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},  // a backslash alone is no reason to quote
      {"del\x7f", "del\x7f"},          // nor is DEL
      {"tab\there", "\"tab\\there\""},
      {"nl\n\r\a\b\f\v", "\"nl\\n\\r\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"del\x7f ", "\"del\\x7f \""},
      {"bad\xff", "\"bad\\xff\""},
      {"trunc\xe2\x82", "\"trunc\\xe2\\x82\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},       // printable non-ASCII stays
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},  // U+00A0 is a space
      {"ls\xe2\x80\xa8", "\"ls\\u2028\""},
      {"bom\xef\xbb\xbf", "\"bom\\ufeff\""},
      {"pua\xf3\xb0\x80\x80", "\"pua\\U000f0000\""},
      {"/srv/in/json", "/srv/in/json"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendLogText(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The 89900 microseconds are 89.9 ms and must print as 089, not 090. The three zones cover the Z
// form, a positive offset, and a negative one with a half hour.
TEST(LogTime, FormatWithOffsetsAndTruncatedMillis) {
  using namespace std::chrono;
  // 2025-03-14T08:26:53.0899Z
  auto t = system_clock::time_point(seconds(1741940813)) + microseconds(89900);
  const char* old = getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library pick up the changed TZ; localtime_r is not required to do so itself.
  tzset();
  EXPECT_EQ(FormatLogTime(t), "2025-03-14T08:26:53.089Z");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(FormatLogTime(t), "2025-03-14T09:26:53.089+01:00");
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  EXPECT_EQ(FormatLogTime(t), "2025-03-14T05:56:53.089-02:30");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Logger, RecordLayoutAndLevels) {
  std::vector<std::string> lines;
  // A constant clock makes the whole line predictable, so it can be compared exactly.
  auto fixed = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(0)); };
  // The view is valid only during the call, since it points into Log's local string; emplace_back
  // makes the copy that is kept.
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, fixed);
  log.Debug("Debouncer: new timer", {{"file", "/x"}});
  // The key dir appears twice on purpose: both must be written, in this order.
  log.Info("File watcher started", {{"dir", "/srv/in/json"}, {"dir", "/srv/in/pdf"}});
  log.Warn("Upload attempt failed", {{"file", "/a b"}, {"attempt", 3}, {"error", ""}});
  // ASSERT rather than EXPECT, because the checks below index both lines.
  ASSERT_EQ(lines.size(), 2u);  // DEBUG is never written
  // Expected text uses the same formatter, so the result does not depend on the machine's time
  // zone.
  std::string time = FormatLogTime(fixed());
  EXPECT_EQ(lines[0],
            "time=" + time +
                " level=INFO msg=\"File watcher started\" dir=/srv/in/json dir=/srv/in/pdf\n");
  EXPECT_EQ(lines[1],
            "time=" + time +
                " level=WARN msg=\"Upload attempt failed\" file=\"/a b\" attempt=3 error=\"\"\n");
}

// Four threads write 500 records each, so 2000 whole lines must arrive.
TEST(Logger, ConcurrentRecordsNeverMix) {
  std::string all;
  Logger log([&](std::string_view l) { all += l; });  // the logger's mutex guards `all`
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&log, t] {
      // The temporary from to_string lives until the end of the full expression, long enough for
      // the view that Attr keeps.
      for (int i = 0; i < 500; ++i) log.Info("Upload finished", {{"file", std::to_string(t)}});
    });
  }
  // After the joins nothing writes to `all` any more, so it can be read without the mutex.
  for (auto& th : threads) th.join();
  size_t count = 0;
  for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(all.data() + start, end - start);
    // A whole line starts with time= and has no second one; interleaved records would break one of
    // the two checks.
    EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
    EXPECT_EQ(line.find("time=", 1), std::string_view::npos) << line;
    ++count;
  }
  EXPECT_EQ(count, 2000u);
}

// Sets JOURNAL_STREAM for one scope (null: unset), restoring it afterwards.
class ScopedJournalStream {
 public:
  explicit ScopedJournalStream(const char* value) {
    // The value is copied, since the setenv or unsetenv below may invalidate the pointer.
    if (const char* old = getenv("JOURNAL_STREAM")) saved_ = old, hadOld_ = true;
    if (value)
      setenv("JOURNAL_STREAM", value, 1);
    else
      unsetenv("JOURNAL_STREAM");
  }
  ~ScopedJournalStream() {
    if (hadOld_)
      setenv("JOURNAL_STREAM", saved_.c_str(), 1);
    else
      unsetenv("JOURNAL_STREAM");
  }

 private:
  std::string saved_;
  // Tells a variable that was unset from one that was set but empty, so the destructor restores
  // the right state.
  bool hadOld_ = false;
};

// A logger on a real file, with JOURNAL_STREAM naming that file, another
// file, or nothing usable: the priority prefix appears only for the first,
// and the text after it is the record as it is written anywhere else.
TEST(Logger, JournalPriorityPrefixOnlyWhenTheOutputIsTheJournal) {
  // A writable array, because mkstemp replaces the X characters with the name it chose.
  char path[] = "/tmp/tavo-log-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string self = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                           std::to_string(static_cast<unsigned long long>(st.st_ino));
  // Differs from self only in the inode, as otherDevice does only in the device, so each half of
  // the comparison is tested alone.
  const std::string otherInode = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                                 std::to_string(static_cast<unsigned long long>(st.st_ino) + 1);
  const std::string otherDevice = std::to_string(static_cast<unsigned long long>(st.st_dev) + 1) +
                                  ":" + std::to_string(static_cast<unsigned long long>(st.st_ino));
  struct Case {
    std::optional<std::string> journalStream;  // nullopt: unset
    bool prefixed;
  };
  // The last rows probe the number parsing: a trailing x, two empty halves around the colon, and a
  // plus sign must each be rejected.
  const Case cases[] = {
      {self, true}, {otherInode, false}, {otherDevice, false}, {std::nullopt, false},
      {"", false},  {self + "x", false}, {":", false},         {"+" + self, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journalStream.value_or("(unset)"));
    ASSERT_EQ(ftruncate(fd, 0), 0);
    // Truncating does not move the file offset. Without the seek, the next case would write past
    // the end and leave a gap of zero bytes at the start.
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    {
      // Must come before the logger, whose constructor reads the variable.
      ScopedJournalStream env(c.journalStream ? c.journalStream->c_str() : nullptr);
      Logger log(fd);
      for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug}) {
        log.Log(level, "Upload attempt failed", {{"attempt", 2}});
      }
    }
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);  // DEBUG is still never written
    const char* prefixes[] = {"<3>", "<4>", "<6>"};
    const char* levels[] = {"ERROR", "WARN", "INFO"};
    for (size_t i = 0; i < 3; ++i) {
      std::string rest = lines[i];
      if (c.prefixed) {
        ASSERT_EQ(rest.rfind(prefixes[i], 0), 0u) << rest;
        // Removes the three prefix characters, so the checks that follow are the same for both
        // kinds of case.
        rest.erase(0, 3);
      }
      EXPECT_EQ(rest.rfind("time=", 0), 0u) << rest;
      EXPECT_NE(rest.find(std::string(" level=") + levels[i] +
                          " msg=\"Upload attempt failed\" attempt=2"),
                std::string::npos)
          << rest;
      // No other part of these records contains this character, so finding one means a prefix that
      // is unexpected or written twice.
      EXPECT_EQ(rest.find('<'), std::string::npos) << rest;
    }
  }
  close(fd);
  unlink(path);
}

// The decision is made once, when the logger is created.
TEST(Logger, JournalDecisionIsMadeAtCreation) {
  char path[] = "/tmp/tavo-log-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string self = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                           std::to_string(static_cast<unsigned long long>(st.st_ino));
  {
    // The two guards nest: `set` is destroyed first and returns to the unset state, then `unset`
    // restores the original value.
    ScopedJournalStream unset(nullptr);
    Logger plain(fd);
    ScopedJournalStream set(self.c_str());
    Logger journal(fd);
    // By now JOURNAL_STREAM names the file for both loggers, yet this one was built while it was
    // unset and must stay without a prefix. Both share one descriptor and its offset, so the lines
    // land in call order.
    plain.Info("Starting tavo-connect daemon");
    journal.Info("Starting tavo-connect daemon");
  }
  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first.rfind("time=", 0), 0u) << first;
  EXPECT_EQ(second.rfind("<6>time=", 0), 0u) << second;
  close(fd);
  unlink(path);
}

}  // namespace
}  // namespace tavo::base
