// The status line's text, and how often the reporter sends it (to a socket
// the test makes).
#include "daemon/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "async/executor.h"
#include "support/local_time.h"
#include "support/notify_socket.h"

namespace tavo::daemon {
namespace {

using namespace std::chrono_literals;
using testing::LocalTime;
using testing::NotifySocket;

// StatusFacts with the fields named (all others empty).
struct Facts {
  StatusFacts f;
  // Each setter returns the object itself so that calls chain; the closing `.f` copies the facts
  // out while the temporary still lives.
  Facts& dirs(std::size_t n) {
    f.directories = n;
    return *this;
  }
  Facts& since(WallTime t) {
    f.since = t;
    return *this;
  }
  // Sets both fields, because the line prints ", last" whenever lastSent is set, whatever the
  // count.
  Facts& sent(uint64_t n, WallTime last) {
    f.sent = n;
    f.lastSent = last;
    return *this;
  }
  // Not enough by itself to show an outage: the line also needs waiting or retrying above zero.
  Facts& noAnswer(WallTime t) {
    f.noAnswerSince = t;
    return *this;
  }
  Facts& notApplied(std::string why) {
    f.configNotApplied = std::move(why);
    return *this;
  }
  Facts& waiting(std::size_t n, WallTime oldest) {
    f.waiting = n;
    f.oldestWaiting = oldest;
    return *this;
  }
  // The kind picks the wording of the lead and the text goes in parentheses. Cases that skip this
  // setter expect no parentheses at all.
  Facts& why(upload::NoAnswerKind kind, std::string text) {
    f.noAnswerWhy = {kind, std::move(text)};
    return *this;
  }
  // Makes an outage count as pending, but the number itself appears nowhere in the line.
  Facts& retrying(std::size_t n) {
    f.retrying = n;
    return *this;
  }
  Facts& keyRefused(WallTime t, int status) {
    f.keyRefusedSince = t;
    f.keyRefusedStatus = status;
    return *this;
  }
  // `newest` may be empty, in which case the line leaves out "(newest ...)".
  Facts& needPerson(std::size_t n, std::optional<WallTime> newest) {
    f.needPerson = n;
    f.newestNeedPerson = newest;
    return *this;
  }
};

TEST(StatusLineTest, TellsWhatTheDaemonDid) {
  // The 40 seconds are there to be dropped: the start prints as "09:12", while the last send keeps
  // its seconds.
  const WallTime since = LocalTime(2026, 3, 14, 9, 12, 40);
  // A fixed `now` keeps the results independent of the day the test runs. An outage from 13:40:01
  // is 24 min 59 s old here, well past the default limit of 30 s.
  const WallTime now = LocalTime(2026, 3, 14, 14, 5, 0);
  struct Case {
    std::string name;
    StatusFacts facts;
    std::string line;
  };
  // Takes the day as well, so that a case can reach back to the 12th or 13th and make the line
  // print dates.
  const auto at = [](int day, int h, int m, int sec) { return LocalTime(2026, 3, day, h, m, sec); };
  // Each expected line is complete, so a stray separator or space fails the case. The counts cover
  // grouping with one comma (1204, 3000) and with two: 12345678 has eight digits, so commas fall
  // before indexes 2 and 5.
  const Case cases[] = {
      {"idle", Facts().dirs(2).since(since).f, "Watching 2 directories; none sent since 09:12"},
      {"one directory", Facts().dirs(1).since(since).f,
       "Watching 1 directory; none sent since 09:12"},
      {"sent", Facts().dirs(2).since(since).sent(1204, at(14, 14, 3, 11)).f,
       "Watching 2 directories; 1,204 sent since 09:12, last 14:03:11"},
      {"many sent", Facts().dirs(1).since(since).sent(12345678, at(14, 9, 13, 2)).f,
       "Watching 1 directory; 12,345,678 sent since 09:12, last 09:13:02"},
      {"waiting",
       Facts().dirs(2).since(since).sent(1204, at(14, 14, 3, 11)).waiting(3, at(14, 13, 40, 5)).f,
       "Watching 2 directories; 1,204 sent since 09:12, last 14:03:11; 3 waiting for "
       "redelivery (oldest since 13:40)"},
      {"no answer for a moment: not yet unreachable",
       Facts().dirs(2).since(since).sent(7, at(14, 14, 3, 11)).noAnswer(at(14, 14, 4, 40)).f,
       "Watching 2 directories; 7 sent since 09:12, last 14:03:11"},
      {"unreachable",
       Facts()
           .dirs(2)
           .since(since)
           .sent(1204, at(14, 13, 39, 59))
           .noAnswer(at(14, 13, 40, 1))
           .waiting(3000, at(14, 13, 40, 1))
           .f,
       "API unreachable since 13:40; Watching 2 directories; 1,204 sent since 09:12, last "
       "13:39:59; 3,000 waiting for redelivery (oldest since 13:40)"},
      {"since another day",
       Facts()
           .dirs(1)
           .since(at(12, 8, 0, 0))
           .sent(5, at(13, 23, 59, 58))
           .noAnswer(at(13, 23, 59, 59))
           .waiting(5, at(13, 23, 59, 59))
           .f,
       "API unreachable since 2026-03-13 23:59; Watching 1 directory; 5 sent since 2026-03-12 "
       "08:00, last 2026-03-13 23:59:58; 5 waiting for redelivery (oldest since 2026-03-13 "
       "23:59)"},
      {"a changed configuration not applied, before all",
       Facts()
           .dirs(1)
           .since(since)
           .notApplied("api_key must not be empty")
           .noAnswer(at(14, 13, 40, 1))
           .retrying(1)
           .f,
       "Configuration not reloaded (api_key must not be empty); API unreachable since 13:40; "
       "Watching 1 directory; none sent since 09:12"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ goes on after a mismatch, so one run reports every failing case, and the trace
    // tells which one it was.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusLine(c.facts, now), c.line);
  }
}

// What the API does wrong leads the line, an unreachable API only while
// something still waits to be sent, and what needs a person follows the
// counts.
TEST(StatusLineTest, TellsTheTruthAboutTheAPIAndWhatNeedsAPerson) {
  using K = upload::NoAnswerKind;
  const WallTime now = LocalTime(2026, 3, 14, 14, 5, 0);
  const auto at = [](int h, int m, int sec) { return LocalTime(2026, 3, 14, h, m, sec); };
  // The lambda's `auto` return type drops the reference that since() returns, so each call yields
  // a fresh copy, not a reference to a dead temporary. No case can leak fields into the next.
  const auto base = [&] { return Facts().dirs(1).since(at(9, 12, 40)); };
  struct Case {
    std::string name;
    StatusFacts facts;
    std::string line;
  };
  // The leads have a fixed order: refused key, configuration not applied, no answer. The last case
  // sets all three, plus a waiting record and a quarantined copy, and so pins the order of the
  // whole line.
  const Case cases[] = {
      {"unreachable, with why",
       base()
           .noAnswer(at(13, 40, 1))
           .why(K::Unreachable, "could not resolve host api.statoin.test")
           .waiting(2, at(13, 40, 1))
           .f,
       "API unreachable since 13:40 (could not resolve host api.statoin.test); Watching 1 "
       "directory; none sent since 09:12; 2 waiting for redelivery (oldest since 13:40)"},
      {"unreachable while a record still tries",
       base().noAnswer(at(13, 40, 1)).why(K::Unreachable, "connection refused").retrying(1).f,
       "API unreachable since 13:40 (connection refused); Watching 1 directory; none sent since "
       "09:12"},
      {"no answer, but nothing waits any more",
       base().noAnswer(at(13, 40, 1)).why(K::Unreachable, "connection refused").f,
       "Watching 1 directory; none sent since 09:12"},
      {"certificate not trusted",
       base()
           .noAnswer(at(13, 40, 1))
           .why(K::CertificateNotTrusted, "self-signed certificate")
           .waiting(1, at(13, 40, 1))
           .f,
       "API's certificate not trusted since 13:40 (self-signed certificate); Watching 1 "
       "directory; none sent since 09:12; 1 waiting for redelivery (oldest since 13:40)"},
      {"refused key leads", base().keyRefused(at(13, 40, 9), 401).waiting(20, at(13, 40, 9)).f,
       "API refuses this station's key since 13:40 (401); Watching 1 directory; none sent since "
       "09:12; 20 waiting for redelivery (oldest since 13:40)"},
      {"refused key, then no answer",
       base()
           .keyRefused(at(13, 40, 9), 407)
           .noAnswer(at(13, 50, 0))
           .why(K::Unreachable, "connection refused")
           .waiting(3, at(13, 40, 9))
           .f,
       "API refuses this station's key since 13:40 (407); API unreachable since 13:50 "
       "(connection refused); Watching 1 directory; none sent since 09:12; 3 waiting for "
       "redelivery (oldest since 13:40)"},
      {"need a person", base().sent(5, at(13, 55, 56)).needPerson(2, at(14, 2, 7)).f,
       "Watching 1 directory; 5 sent since 09:12, last 13:55:56; 2 in quarantine need a person "
       "(newest 14:02)"},
      {"one needs a person", base().needPerson(1, at(11, 0, 0)).f,
       "Watching 1 directory; none sent since 09:12; 1 in quarantine needs a person (newest "
       "11:00)"},
      {"need a person, time unknown", base().needPerson(1200, std::nullopt).f,
       "Watching 1 directory; none sent since 09:12; 1,200 in quarantine need a person"},
      {"refused key, configuration not reloaded, no answer",
       base()
           .keyRefused(at(13, 40, 9), 401)
           .notApplied("json_dir must be an absolute path")
           .noAnswer(at(13, 50, 0))
           .why(K::Unreachable, "connection refused")
           .waiting(1, at(13, 40, 9))
           .needPerson(1, at(11, 0, 0))
           .f,
       "API refuses this station's key since 13:40 (401); Configuration not reloaded (json_dir "
       "must be an absolute path); API unreachable since 13:50 (connection refused); Watching 1 "
       "directory; none sent since 09:12; 1 waiting for redelivery (oldest since 13:40); 1 in "
       "quarantine needs a person (newest 11:00)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusLine(c.facts, now), c.line);
  }
}

// Runs a real reporter, timer queue and notifier against a socket read by the test. The facts come
// from atomics, because the reporter reads them on the queue's executor while the test thread
// changes them.
class StatusReporterTest : public ::testing::Test {
 protected:
  StatusReporterTest() {
    auto n = NewSocketNotifier(manager_.address());
    // EXPECT, not ASSERT: a fatal assertion returns from its function with a value, which a
    // constructor does not allow.
    EXPECT_TRUE(n.ok());
    notifier_ = std::move(*n);
  }

  std::shared_ptr<StatusReporter> Make(StatusReporter::Settings s) {
    // make_shared is required: the timers take weak_from_this, which would be empty for an object
    // that no shared_ptr owns. The facts function captures the fixture, which outlives the
    // reporter local to each test.
    return std::make_shared<StatusReporter>(
        *notifier_, queue_,
        [this] {
          StatusFacts f = Facts().dirs(1).since(since_).f;
          f.sent = sent_.load();
          // With this fixed at 1, noAnswerMs_ alone decides whether the line can report an outage.
          f.retrying = 1;  // a record that got no answer still tries
          // Zero stands for an API that answers; any other value is milliseconds since the epoch.
          if (int64_t t = noAnswerMs_.load())
            f.noAnswerSince = WallTime(std::chrono::milliseconds(t));
          return f;
        },
        std::move(s));
  }

  // The process id keeps test processes running at the same time from sharing a name.
  NotifySocket manager_{"@tavo-status-test-" + std::to_string(getpid())};
  std::unique_ptr<Notifier> notifier_;
  // Members are destroyed in reverse order: the queue goes before the executor it was built on,
  // and both go before the notifier that a callback may still be using.
  async::Executor executor_{1};
  async::TimerQueue queue_{executor_};
  const WallTime since_ = std::chrono::system_clock::now();
  std::atomic<uint64_t> sent_{0};
  std::atomic<int64_t> noAnswerMs_{0};
};

// A burst of changes costs a line per interval at most, the last line
// tells the last count, and a change that changes nothing sends nothing.
TEST_F(StatusReporterTest, SendsChangedLinesAtMostOnceAnInterval) {
  StatusReporter::Settings s;
  s.minInterval = 300ms;
  // Much shorter than the interval, so that the interval and not the settling time spaces the
  // lines.
  s.settle = 20ms;
  auto reporter = Make(s);
  // Read as they come, with the moment each came.
  std::vector<std::string> lines;
  // Both vectors are filled by the reader thread without a lock; the test may look at them only
  // after join.
  std::vector<std::chrono::steady_clock::time_point> at;
  std::thread reader([&] {
    // Ends after a whole second of silence. The last line of the burst comes at most about 300 ms
    // after the one before, so it is still read.
    while (auto m = manager_.Receive(1s)) {
      lines.push_back(*m);
      at.push_back(std::chrono::steady_clock::now());
    }
  });
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1s) {
    // Counted before Changed is called, so that the send it leads to sees the new value.
    ++sent_;
    reporter->Changed();
    std::this_thread::sleep_for(1ms);
  }
  // The count is final once the loop ends, so the last line must show exactly this number. The
  // expected text has no thousands comma, so the total has to stay below 1,000.
  const uint64_t total = sent_.load();
  reader.join();
  ASSERT_FALSE(lines.empty());
  // The first line leaves after 20 ms, the next at about 320, 620 and 920 ms, and the change left
  // pending at the end goes out at about 1220 ms: five in all.
  EXPECT_LE(lines.size(), 5u);  // 1 s of changes, a line per 300 ms at most
  // Arrival times are measured at the reader, whose thread may wake late, so 50 ms of the interval
  // are allowed for that.
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 250ms) << i;
  // rfind from position 0 can match only at the start, which makes this a prefix test; the rest of
  // the line holds clock times.
  EXPECT_EQ(
      lines.back().rfind("STATUS=Watching 1 directory; " + std::to_string(total) + " sent", 0), 0u)
      << lines.back();
  // This does arm a timer: only publish, on making the line, finds it equal to last_ and sends
  // nothing.
  reporter->Changed();  // nothing changed: nothing sent
  EXPECT_EQ(manager_.Receive(700ms), std::nullopt);
  EXPECT_EQ(queue_.ArmedCount(), 0u);  // idle: no timer
  reporter->Refresh();                 // nothing changed: not even a timer
  EXPECT_EQ(queue_.ArmedCount(), 0u);
  ++sent_;
  // Refresh compares the line first, finds the count one higher and goes on to Changed, so a send
  // follows.
  reporter->Refresh();
  auto last = manager_.Receive(2s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->rfind("STATUS=Watching 1 directory; " + std::to_string(total + 1) + " sent", 0),
            0u)
      << *last;
}

// An API that stopped answering is told once it has been away long enough,
// without a further change.
TEST_F(StatusReporterTest, TellsAnUnreachableAPIOnceItHasBeenAwayAWhile) {
  StatusReporter::Settings s;
  s.minInterval = 50ms;
  s.settle = 10ms;
  // Long enough that the first line is made well before the limit, short enough to wait for.
  s.unreachableAfter = 1s;
  auto reporter = Make(s);
  // Set before Changed, so that the first line is already made with the outage known.
  noAnswerMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  reporter->Changed();
  // Sent after about 10 ms, when the outage is too young to show; the same publish arms cross_ for
  // the rest of the second.
  auto first = manager_.Receive(2s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("API unreachable"), std::string::npos) << *first;
  // The test calls nothing in between: cross_ fires, calls Changed, and the line now differs
  // because the outage has passed the limit.
  auto second = manager_.Receive(3s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rfind("STATUS=API unreachable since ", 0), 0u) << *second;
  reporter->Stop();
  // The line would differ now, so only the stop can explain the silence that follows.
  ++sent_;
  reporter->Changed();
  EXPECT_EQ(manager_.Receive(300ms), std::nullopt);  // stopped
}

// Every Refresh first runs the round's hook (the quarantine's count).
TEST_F(StatusReporterTest, RefreshRunsTheRoundsHookFirst) {
  StatusReporter::Settings s;
  // Declared before the reporter, so it outlives the hook that refers to it.
  std::atomic<int> rounds{0};
  s.onRound = [&] { ++rounds; };
  auto reporter = Make(s);
  reporter->Refresh();
  reporter->Refresh();
  // The hook runs on the calling thread, so the count is complete without waiting, and it runs
  // whether or not a send is already pending.
  EXPECT_EQ(rounds, 2);
}

}  // namespace
}  // namespace tavo::daemon
