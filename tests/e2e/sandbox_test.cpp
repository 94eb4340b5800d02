// The end-to-end tests rely on the sandbox keeping the machine's /etc,
// /usr/local/bin, /var/lib and /run untouched; check that first.
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tavo::testing {
namespace {

TEST(Sandbox, WritesLandInOverlaysOnly) {
  Sandbox box;
  box.binary = "/bin/sh";
  std::string probe = "tavo-sandbox-probe-" + std::to_string(getpid());
  // The two writes and cat form one && chain, so the echoed input proves that both writes
  // succeeded. What follows the semicolon runs in any case and sets the exit status.
  RunResult r = box.Run({"-c", "echo etc > /etc/" + probe + " && echo bin > /usr/local/bin/" +
                                   probe + " && cat; echo err >&2"},
                        "from stdin");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "from stdin");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(Slurp(box.EtcFile(probe)), "etc\n");
  EXPECT_EQ(Slurp(box.BinFile(probe)), "bin\n");
  // The test process itself runs outside the sandbox, so these look at the machine's own
  // directories; the pid in the name keeps concurrent runs apart.
  EXPECT_FALSE(std::filesystem::exists("/etc/" + probe));
  EXPECT_FALSE(std::filesystem::exists("/usr/local/bin/" + probe));
}

// Whatever a real install left in the machine's /var/lib/tavo-connect or
// /run/tavo-connect, the program starts with none; what it makes there
// lands in the sandbox.
TEST(Sandbox, StateAndRuntimeDirectoriesStartEmpty) {
  struct Case {
    const char* dir;
    std::string (Sandbox::*file)(const std::string&) const;
  };
  for (const Case& c : {Case{"/var/lib", &Sandbox::VarLibFile}, Case{"/run", &Sandbox::RunFile}}) {
    SCOPED_TRACE(c.dir);
    Sandbox box;
    box.binary = "/bin/sh";
    const std::string mine = std::string(c.dir) + "/tavo-connect";
    RunResult r = box.Run({"-c", "test ! -e " + mine + " && mkdir " + mine + " && echo mine > " +
                                     mine + "/probe && ls -A " + mine});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "probe\n");
    EXPECT_EQ(Slurp((box.*c.file)("tavo-connect/probe")), "mine\n");
    // A second run sees what the first made.
    r = box.Run({"-c", "cat " + mine + "/probe"});
    EXPECT_EQ(r.out, "mine\n");
  }
}

// A directory made read-only for the program (a state disk gone bad) is
// read as before and refuses every write; the rest stays writable.
TEST(Sandbox, ReadOnlyDirectoryRefusesWritesOfTheProgramOnly) {
  Sandbox box;
  box.binary = "/bin/sh";
  std::filesystem::create_directories(box.VarLibFile("tavo-connect"));
  std::ofstream(box.VarLibFile("tavo-connect/old")) << "old\n";
  box.MountReadOnly("/var/lib/tavo-connect");
  RunResult r = box.Run({"-c",
                         "cat /var/lib/tavo-connect/old; echo new > /var/lib/tavo-connect/new || "
                         "echo refused; echo run > /var/lib/elsewhere && echo written"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "old\nrefused\nwritten\n");
  EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(box.VarLibFile("tavo-connect/new")));
  // Outside the program's namespace the directory is writable as before.
  std::ofstream(box.VarLibFile("tavo-connect/new")) << "new\n";
  EXPECT_EQ(Slurp(box.VarLibFile("tavo-connect/new")), "new\n");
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
