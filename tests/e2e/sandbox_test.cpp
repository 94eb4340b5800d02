// The end-to-end tests rely on the sandbox keeping the machine's /etc and
// /usr/local/bin untouched; check that first.
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace tavo::testing {
namespace {

TEST(Sandbox, WritesLandInOverlaysOnly) {
  Sandbox box;
  box.binary = "/bin/sh";
  std::string probe = "tavo-sandbox-probe-" + std::to_string(getpid());
  RunResult r = box.Run({"-c", "echo etc > /etc/" + probe + " && echo bin > /usr/local/bin/" +
                                   probe + " && cat; echo err >&2"},
                        "from stdin");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "from stdin");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(Slurp(box.EtcFile(probe)), "etc\n");
  EXPECT_EQ(Slurp(box.BinFile(probe)), "bin\n");
  EXPECT_FALSE(std::filesystem::exists("/etc/" + probe));
  EXPECT_FALSE(std::filesystem::exists("/usr/local/bin/" + probe));
}

// Whatever a real install left in the machine's /var/lib/tavo-connect, the
// program starts with none; what it makes there lands in the sandbox.
TEST(Sandbox, StateDirectoryStartsEmpty) {
  Sandbox box;
  box.binary = "/bin/sh";
  RunResult r = box.Run({"-c",
                         "test ! -e /var/lib/tavo-connect && mkdir /var/lib/tavo-connect && "
                         "echo mine > /var/lib/tavo-connect/probe && ls -A /var/lib/tavo-connect"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "probe\n");
  EXPECT_EQ(Slurp(box.VarLibFile("tavo-connect/probe")), "mine\n");
  // A second run sees what the first made.
  r = box.Run({"-c", "cat /var/lib/tavo-connect/probe"});
  EXPECT_EQ(r.out, "mine\n");
}

TEST(Sandbox, StubToolsComeFirstOnPath) {
  Sandbox box;
  box.binary = "/bin/sh";
  box.AddTool("systemctl", "#!/bin/sh\necho stub \"$@\"\n");
  RunResult r = box.Run({"-c", "systemctl start x"});
  EXPECT_EQ(r.out, "stub start x\n");
}

}  // namespace
}  // namespace tavo::testing
