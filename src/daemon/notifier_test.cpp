// The notification socket against a socket the test makes, and what the
// daemon takes from the service manager's environment.
#include "daemon/notifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "support/notify_socket.h"
#include "support/temp_dir.h"

namespace tavo::daemon {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;
using testing::TempDir;

TEST(NotifierTest, SendsEachMessageAsOneDatagramToAPathOrAnAbstractName) {
  TempDir tmp;
  for (const std::string& address :
       {tmp.Join("notify"), "@tavo-notify-test-" + std::to_string(getpid())}) {
    SCOPED_TRACE(address);
    // The receiving socket has to exist before the first Notify, which drops what it cannot
    // deliver and reports nothing.
    NotifySocket manager(address);
    auto notifier = NewSocketNotifier(address);
    ASSERT_TRUE(notifier.ok()) << notifier.error().Message();
    (*notifier)->Notify("READY=1\nSTATUS=Watching 1 directory; none sent since 09:12");
    (*notifier)->Notify("WATCHDOG=1");
    // Two sends come out as two receives, in order: the newline inside the first message does not
    // split it, and the second is not appended to it.
    EXPECT_EQ(manager.Receive(2s), "READY=1\nSTATUS=Watching 1 directory; none sent since 09:12");
    EXPECT_EQ(manager.Receive(2s), "WATCHDOG=1");
  }
  // Nobody listening any more: the message is dropped, nothing waits.
  auto gone = NewSocketNotifier(tmp.Join("notify"));
  // Making the notifier succeeds without a listener because only the address's form is checked;
  // the send is what fails, silently.
  ASSERT_TRUE(gone.ok());
  (*gone)->Notify("STOPPING=1");
}

TEST(NotifierTest, RefusesAddressesThatNameNoSocket) {
  // 201 characters, well past the 108 bytes Linux has for a socket path.
  const std::string tooLong = "/" + std::string(200, 'x');
  for (const std::string& address :
       {std::string(), std::string("@"), std::string("relative/notify"), tooLong}) {
    SCOPED_TRACE(address);
    auto notifier = NewSocketNotifier(address);
    ASSERT_FALSE(notifier.ok());
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // reason after it open.
    EXPECT_EQ(notifier.error().Message().rfind("notification socket " + address + ": ", 0), 0u)
        << notifier.error().Message();
  }
}

// Each case runs with process id 4242, so only a WATCHDOG_PID of 4242, or none, lets the 60000000
// microseconds through as 60s. The unusable socket case has a valid interval but a relative
// address, and the early return leaves both fields empty.
TEST(ServiceLinkTest, TakesTheSocketAndAWatchdogMeantForThisProcess) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool notifier;
    std::chrono::microseconds watchdog;
  };
  // An abstract name leaves no file behind, and no one has to listen on it for a notifier to be
  // made.
  const std::string sock = "@tavo-link-test";
  const Case cases[] = {
      {"run by hand", {}, false, 0us},
      {"no watchdog", {{"NOTIFY_SOCKET", sock}}, true, 0us},
      {"watchdog", {{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", "60000000"}}, true, 60s},
      {"watchdog for this process",
       {{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", "60000000"}, {"WATCHDOG_PID", "4242"}},
       true,
       60s},
      {"watchdog for another process",
       {{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", "60000000"}, {"WATCHDOG_PID", "1"}},
       true,
       0us},
      {"watchdog not a number", {{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", "60s"}}, true, 0us},
      {"watchdog without a socket", {{"WATCHDOG_USEC", "60000000"}}, false, 0us},
      {"unusable socket", {{"NOTIFY_SOCKET", "notify"}, {"WATCHDOG_USEC", "60000000"}}, false, 0us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceLink link = ServiceLinkFrom(
        [&c](const char* name) -> const char* {
          auto it = c.env.find(name);
          // Null for an absent name, as std::getenv does it. The returned pointer stays good
          // because the case's map outlives the call.
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        4242);
    EXPECT_EQ(link.notifier != nullptr, c.notifier);
    EXPECT_EQ(link.watchdog, c.watchdog);
  }
}

}  // namespace
}  // namespace tavo::daemon
