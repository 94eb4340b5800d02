/*
 * Prepares directories and a configuration for the daemon, runs it in the sandbox and reads its
 * output and memory use. Configure must come before Start, because the daemon gets its directories
 * and server address from that file. Start returns a process that the caller passes to WaitCount
 * and Stop, so one DaemonRun can start the daemon more than once.
 */
#include "support/daemon_run.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavo::testing {

using namespace std::chrono_literals;

void WriteFile(const std::string& path, const std::string& data, bool append) {
  std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << data;
}

std::vector<std::string> LogRecords(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // "time=T level=INFO msg=x" becomes "level=INFO msg=x"; a line without the time prefix is kept
    // whole.
    if (line.rfind("time=", 0) == 0) line = line.substr(line.find(' ') + 1);
    lines.push_back(line);
  }
  return lines;
}

long PeakRssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The number follows the six characters of "VmHWM:"; stol skips the blanks before it and stops
    // at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  // Also reached when the process is gone, as the file then does not open and the loop never runs.
  return -1;
}

DaemonRun::DaemonRun()
    : jsonDir(box.Work("in/json")), pdfDir(box.Work("in/pdf")), quarantine(box.Work("quarantine")) {
  for (const auto& d : {jsonDir, pdfDir, quarantine}) std::filesystem::create_directories(d);
}

void DaemonRun::Configure(const std::string& url, const std::string& json, const std::string& pdf) {
  const std::string file = box.EtcFile("norvel-tavo-connect.json");
  WriteFile(file, "{\n  \"api_key\": \"secret-key\",\n  \"api_url\": \"" + url +
                      "\",\n  \"pdf_dir\": \"" + pdf + "\",\n  \"json_dir\": \"" + json +
                      "\",\n  \"quarantine_dir\": \"" + quarantine + "\"\n}");
  chmod(file.c_str(), 0600);
}

std::unique_ptr<SandboxProcess> DaemonRun::Start() {
  auto proc = box.Start({"daemon"});
  proc->WaitForOutput("msg=\"File watcher started\"", 20s);
  return proc;
}

RunResult DaemonRun::Stop(SandboxProcess& proc, int sig) {
  proc.Signal(sig);
  return proc.Wait(60s);
}

bool DaemonRun::WaitCount(SandboxProcess& proc, const std::string& text, int n,
                          std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (proc.CountOutput(text) >= n) return true;
  }
  // One last count catches text that arrived during the final sleep, and gives a zero limit its
  // one look.
  return proc.CountOutput(text) >= n;
}

}  // namespace tavo::testing
