// The manual page, docs/tavo-connect.8, against the command tree the
// executable runs: every command and flag in one is in the other, and the
// page renders with man -l without a warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "cli/command.h"
#include "cli/run.h"
#include "cmd/root.h"

#ifndef TAVO_SOURCE_DIR
#error "the build defines TAVO_SOURCE_DIR"
#endif

namespace tavo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kPage = std::string(TAVO_SOURCE_DIR) + "/docs/tavo-connect.8";

// Commands by path below the root ("update", "completion bash"), each with
// its own flags ("--version"); and every flag of any command ("-h",
// "--help", ...).
struct Surface {
  std::map<std::string, std::set<std::string>> commands;
  std::set<std::string> options;
};

// The flags of `c` once a run has added -h/--help, as in cli::Run.
void addFlags(cli::Command& c, Surface& s, std::set<std::string>& own) {
  c.AddHelpFlag();
  for (const cli::Flag* f : c.Flags().All()) {
    if (f->hidden) continue;
    s.options.insert("--" + f->name);
    if (f->shorthand != '\0') s.options.insert(std::string("-") + f->shorthand);
    if (f->name != "help") own.insert("--" + f->name);
  }
}

void walk(cli::Command& c, const std::string& rootPath, Surface& s) {
  for (const auto& child : c.Children()) {
    if (!child->IsAvailable() && child->Name() != "help") continue;
    if (child->Runnable()) {
      std::set<std::string>& own = s.commands[child->CommandPath().substr(rootPath.size() + 1)];
      addFlags(*child, s, own);
    }
    walk(*child, rootPath, s);
  }
}

// The tree as a run builds it, with the default commands (help,
// completion and its shells) attached.
Surface treeSurface() {
  auto root = cmd::NewRootCommand();
  cli::AddDefaultCommands(*root, {});
  Surface s;
  std::set<std::string> rootOwn;
  addFlags(*root, s, rootOwn);
  walk(*root, root->CommandPath(), s);
  return s;
}

// A roff line as plain words: no macro name, font escapes or quotes, and
// "\-" as "-".
std::vector<std::string> words(std::string line) {
  if (!line.empty() && line[0] == '.')
    line.erase(0, line.find(' ') == std::string::npos ? line.size() : line.find(' '));
  std::string plain;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'f') {
      i += 2;  // \fB, \fR, \fI, \fP
    } else if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') {
      plain += '-';
      ++i;
    } else if (line[i] == '"') {
      plain += ' ';
    } else {
      plain += line[i];
    }
  }
  std::istringstream in(plain);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// "-h," "[--version" "--no-descriptions]" as the flag they name, or "".
std::string flagOf(std::string w) {
  while (!w.empty() && (w.front() == '[' || w.front() == '(')) w.erase(0, 1);
  while (!w.empty() && (w.back() == ']' || w.back() == ',' || w.back() == ')')) w.pop_back();
  return w.size() > 1 && w[0] == '-' ? w : "";
}

// The page's COMMANDS entries (the line after each .TP: the command's path,
// then its own flags) and OPTIONS entries (the flags the line names).
Surface pageSurface(const std::string& path) {
  std::ifstream in(path);
  Surface s;
  std::string section, line;
  bool head = false;
  while (std::getline(in, line)) {
    if (line.rfind(".SH ", 0) == 0) section = line.substr(4);
    if (!head) {
      head = line == ".TP";
      continue;
    }
    head = false;
    std::vector<std::string> ws = words(line);
    if (section == "COMMANDS") {
      std::string command;
      size_t i = 0;
      for (; i < ws.size() && ws[i][0] != '[' && ws[i][0] != '-'; ++i) {
        command += (command.empty() ? "" : " ") + ws[i];
      }
      std::set<std::string>& own = s.commands[command];
      for (; i < ws.size(); ++i) {
        if (std::string f = flagOf(ws[i]); !f.empty()) own.insert(f);
      }
    } else if (section == "OPTIONS") {
      for (const auto& w : ws) {
        if (std::string f = flagOf(w); !f.empty()) s.options.insert(f);
      }
    }
  }
  return s;
}

TEST(ManPage, NamesEveryCommandAndFlagOfTheTreeAndNoOther) {
  const Surface tree = treeSurface();
  const Surface page = pageSurface(kPage);
  ASSERT_FALSE(tree.commands.empty());
  // Guards against a parser that reads nothing: the page has both parts.
  ASSERT_TRUE(tree.commands.count("update"));
  EXPECT_EQ(page.commands, tree.commands);
  EXPECT_EQ(page.options, tree.options);
}

TEST(ManPage, RendersWithManWithoutWarnings) {
  // A locale every Debian system has, so that man's own complaint about an
  // unknown one cannot pass for the page's.
  auto shown = base::RunCaptured("env", {"LC_ALL=C.UTF-8", "man", "-l", kPage}, 30s);
  ASSERT_TRUE(shown.ok()) << shown.error().Message();
  EXPECT_EQ(shown->exitCode, 0);
  for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "FILES",
                              "EXIT STATUS", "SEE ALSO"}) {
    EXPECT_THAT(shown->out, HasSubstr("\n" + std::string(heading) + "\n")) << heading;
  }
  EXPECT_THAT(shown->out, HasSubstr("tavo-connect update [--version version]"));
  // groff's warnings go to standard error: seen here as the only output.
  auto warnings = base::RunCaptured(
      "sh", {"-c", "LC_ALL=C.UTF-8 man --warnings -l \"$1\" 2>&1 >/dev/null", "sh", kPage}, 30s);
  ASSERT_TRUE(warnings.ok()) << warnings.error().Message();
  EXPECT_EQ(warnings->out, "");
}

}  // namespace
}  // namespace tavo
