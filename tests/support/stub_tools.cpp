/*
 * Generates shell scripts that act in place of outside tools, and holds the helpers a test needs
 * around them. The scripts and the StubTools object meet only through files in one state
 * directory: the setters write settings there, a script reads them at each run and appends what it
 * saw to "calls" and "stdin", and the object reads those back. Settings can therefore change
 * between two calls without installing the stubs again. Installing only writes the scripts; a
 * ScopedPath on the same directory makes PATH lookups find them.
 */
#include "support/stub_tools.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/temp_dir.h"

namespace tavo::testing {
namespace {

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a script started next reads the whole text.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Shared head of every stub: records the call and marks both streams.
std::string recordingHead(const std::string& dir, const std::string& tool) {
  // "$$" is the script's own shell, so readlink shows the descriptor 0 the caller handed over.
  // When it is closed, readlink fails and "closed" is recorded instead, which keeps one stdin line
  // per call.
  return "#!/bin/sh\n"
         "state='" +
         dir +
         "'\n"
         "tool='" +
         tool +
         "'\n"
         "line=\"$tool\"\n"
         "for a in \"$@\"; do line=\"$line $a\"; done\n"
         "printf '%s\\n' \"$line\" >> \"$state/calls\"\n"
         "readlink /proc/$$/fd/0 >> \"$state/stdin\" 2>/dev/null || echo closed >> "
         "\"$state/stdin\"\n"
         "printf '%s stdout: %s\\n' \"$tool\" \"$*\"\n"
         "printf '%s stderr: %s\\n' \"$tool\" \"$*\" >&2\n";
}

std::string controlTool(const std::string& dir, const std::string& tool) {
  // The head has already logged the current call when grep counts, so the first "show" turns "@N@"
  // into 1 and the second into 2. kRunning is pasted in as a quoted printf format and must stay
  // free of percent signs, backslashes and single quotes. An exit file for the first argument wins
  // over the tool-wide one.
  return recordingHead(dir, tool) +
         "if [ \"$tool\" = systemctl ] && [ \"$1\" = show ]; then\n"
         "  n=$(grep -c '^systemctl show' \"$state/calls\")\n"
         "  if [ -f \"$state/systemctl.show\" ]; then sed \"s/@N@/$n/g\" "
         "\"$state/systemctl.show\"\n"
         "  else printf '" +
         std::string(StubTools::kRunning) +
         "'; fi\n"
         "fi\n"
         "code=0\n"
         "if [ -f \"$state/$tool.$1.exit\" ]; then code=$(cat \"$state/$tool.$1.exit\");\n"
         "elif [ -f \"$state/$tool.exit\" ]; then code=$(cat \"$state/$tool.exit\"); fi\n"
         "exit \"$code\"\n";
}

std::string curlTool(const std::string& dir) {
  return recordingHead(dir, "curl") +
         "out=''; url=''\n"
         "while [ $# -gt 0 ]; do\n"
         "  if [ \"$1\" = -o ]; then out=\"$2\"; shift 2; continue; fi\n"
         "  url=\"$1\"; shift\n"
         "done\n"
         "name=${url##*/}\n"
         "if [ -f \"$state/serve/$name.signal\" ]; then kill -\"$(cat "
         "\"$state/serve/$name.signal\")\" $$; fi\n"
         "if [ -f \"$state/serve/$name\" ]; then\n"
         "  cat \"$state/serve/$name\" > \"$out\" || exit 23\n"
         "  code=0\n"
         "  if [ -f \"$state/serve/$name.exit\" ]; then code=$(cat \"$state/serve/$name.exit\"); "
         "fi\n"
         "  exit \"$code\"\n"
         "fi\n"
         "echo 'curl: (22) The requested URL returned error: 404' >&2\n"
         "exit 22\n";
}

std::vector<std::string> linesOf(const std::string& path) {
  // A missing file reads as empty text and gives no lines, so the records are simply empty before
  // the first call.
  std::vector<std::string> lines;
  std::istringstream in(Slurp(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

StubTools::StubTools(std::string stateDir) : dir_(std::move(stateDir)) {
  // Creates the state directory too, as the parent of "serve".
  std::filesystem::create_directories(dir_ + "/serve");
}

std::string StubTools::Script(const std::string& tool) const {
  return tool == "curl" ? curlTool(dir_) : controlTool(dir_, tool);
}

void StubTools::InstallInto(const std::string& binDir) const {
  std::filesystem::create_directories(binDir);
  for (const char* tool : {"systemctl", "journalctl", "curl"}) {
    std::string p = binDir + "/" + tool;
    writeText(p, Script(tool));
    // A newly written file has no execute bits, and chmod, unlike file creation, is not narrowed
    // by the umask.
    chmod(p.c_str(), 0755);
  }
}

void StubTools::FailWith(const std::string& tool, const std::string& firstArg, int code) const {
  // ("systemctl", "restart", 5) writes 5 to "systemctl.restart.exit"; an empty first argument
  // writes "systemctl.exit". The curl script takes its codes from "serve" instead.
  std::string name = firstArg.empty() ? tool + ".exit" : tool + "." + firstArg + ".exit";
  writeText(dir_ + "/" + name, std::to_string(code));
}

void StubTools::ShowState(const std::string& properties) const {
  writeText(dir_ + "/systemctl.show", properties);
}

void StubTools::KillCurl(const std::string& name, const std::string& signal) const {
  writeText(dir_ + "/serve/" + name + ".signal", signal);
}

void StubTools::Serve(const std::string& name, const std::string& bytes, int exitCode) const {
  writeText(dir_ + "/serve/" + name, bytes);
  // Written even for 0, so serving a name again replaces an earlier failure code.
  writeText(dir_ + "/serve/" + name + ".exit", std::to_string(exitCode));
}

std::vector<std::string> StubTools::Calls() const { return linesOf(dir_ + "/calls"); }

std::vector<std::string> StubTools::Stdins() const { return linesOf(dir_ + "/stdin"); }

ScopedPath::ScopedPath(const std::string& dir, bool replace) {
  const char* old = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer from getenv. An empty saved_ records that
  // PATH was unset, and the destructor then unsets it again. Nested objects must be destroyed in
  // reverse order.
  if (old != nullptr) saved_ = old;
  std::string path = replace ? dir : dir + ":" + saved_.value_or("/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
}

ScopedPath::~ScopedPath() {
  if (saved_) {
    setenv("PATH", saved_->c_str(), 1);
  } else {
    unsetenv("PATH");
  }
}

Captured CaptureStdStreams(const std::function<void()>& fn) {
  TempDir tmp;
  const std::string files[2] = {tmp.Join("out"), tmp.Join("err")};
  int saved[2];
  // Text buffered earlier must go to the real streams before the switch, or it would land in the
  // capture files.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  for (int i = 0; i < 2; ++i) {
    // Index 0 stands for descriptor 1 and index 1 for descriptor 2. The duplicate keeps the
    // original stream open for the restore below. Child processes started by fn inherit the
    // redirected descriptors, so their output is captured as well.
    saved[i] = dup(i + 1);
    int fd = open(files[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, i + 1);
    close(fd);
  }
  fn();
  // Flushed again while the files are still in place, so that output buffered by fn is not left to
  // appear on the restored streams.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  for (int i = 0; i < 2; ++i) {
    dup2(saved[i], i + 1);
    close(saved[i]);
  }
  // Both files are read into the result before tmp is destroyed and removes them.
  return {Slurp(files[0]), Slurp(files[1])};
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // High half first: the byte 0xaf gives 'a' (10) and then 'f' (15), so 32 digest bytes become 64
  // digits.
  for (unsigned i = 0; i < len; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace tavo::testing
