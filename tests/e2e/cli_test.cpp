// The command line of the real executable: help, usage, errors,
// suggestions, exit statuses, `version`, `validate` and shell completion,
// each run in a sandbox so that nothing on the machine is touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build_info.h"
#include "support/sandbox.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

const std::string kRootAbout =
    "A lightweight Raspberry Pi tool that automatically uploads PDF and JSON files to the Norvel "
    "API.\n\n";

const std::string kRootUsageHead =
    "Usage:\n"
    "  tavo-connect [command]\n"
    "\n"
    "Aliases:\n"
    "  tavo-connect, norvel-tavo-connect, ntc, nvtc, tavoc\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  config      Create or update the local configuration\n"
    "  daemon      Run the file watcher in foreground mode\n"
    "  help        Help about any command\n"
    "  install     Install and start the systemd service\n"
    "  logs        Show recent service logs and follow output\n"
    "  restart     Restart the tavo-connect service\n"
    "  start       Start the tavo-connect service\n"
    "  status      Show the status of the tavo-connect service\n"
    "  stop        Stop the tavo-connect service\n"
    "  uninstall   Remove the service from systemd\n"
    "  update      Download the latest binary and restart the service\n"
    "  validate    Validate configuration and directory accessibility\n"
    "  version     Show the installed version\n";

const std::string kRootFlags =
    "\n"
    "Flags:\n"
    "  -h, --help   help for tavo-connect\n";

const std::string kRootUsageTail =
    "\n"
    "Use \"tavo-connect [command] --help\" for more information about a command.\n";

const std::string kRootHelp = kRootAbout + kRootUsageHead + kRootFlags + kRootUsageTail;

const std::string kUpdateUsage =
    "Usage:\n"
    "  tavo-connect update [flags]\n"
    "\n"
    "Examples:\n"
    "  tavo-connect update\n"
    "  tavo-connect update --version v1.2.3\n"
    "\n"
    "Flags:\n"
    "  -h, --help             help for update\n"
    "      --version string   Version to download (e.g. v1.2.3), defaults to latest (default "
    "\"latest\")\n";

const std::string kHint = "Run 'tavo-connect --help' for usage.\n";

// The usage and help of a command without children, example or own flags.
std::string leafUsage(const std::string& name) {
  return "Usage:\n  tavo-connect " + name + " [flags]\n\nFlags:\n  -h, --help   help for " + name +
         "\n";
}

std::string leafHelp(const std::string& name, const std::string& shortText) {
  return shortText + "\n\n" + leafUsage(name);
}

std::string show(const Words& words) { return ::testing::PrintToString(words); }

class CliE2E : public ::testing::Test {
 protected:
  RunResult run(const Words& args) { return box_.Run(args, "", std::chrono::seconds(60), true); }

  Sandbox box_;
};

TEST_F(CliE2E, RootHelpOnStandardOutput) {
  for (const Words& args :
       {Words{}, Words{"--help"}, Words{"-h"}, Words{"help"}, Words{"--help", "config"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << show(args);
    EXPECT_EQ(r.out, kRootHelp) << show(args);
    EXPECT_EQ(r.err, "") << show(args);
  }
}

TEST_F(CliE2E, CommandHelp) {
  const std::string updateHelp =
      "Download the latest binary and restart the service\n\n" + kUpdateUsage;
  const std::pair<Words, std::string> cases[] = {
      {{"update", "--help"}, updateHelp},
      {{"help", "update"}, updateHelp},
      {{"update", "-h", "--version", "v9"}, updateHelp},
      {{"config", "--help"}, leafHelp("config", "Create or update the local configuration")},
      {{"daemon", "-h"}, leafHelp("daemon", "Run the file watcher in foreground mode")},
      {{"version", "--help"}, leafHelp("version", "Show the installed version")},
  };
  for (const auto& [args, help] : cases) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << show(args);
    EXPECT_EQ(r.out, help) << show(args);
    EXPECT_EQ(r.err, "") << show(args);
  }
}

TEST_F(CliE2E, UnknownCommandsWithSuggestions) {
  const std::string starts = "\n\nDid you mean this?\n\tstart\n\tstatus\n\tstop\n\n";
  const std::pair<Words, std::string> cases[] = {
      {{"stat"}, "Error: unknown command \"stat\" for \"tavo-connect\"" + starts},
      {{"s"}, "Error: unknown command \"s\" for \"tavo-connect\"" + starts},
      {{"Status"},
       "Error: unknown command \"Status\" for \"tavo-connect\"\n\nDid you mean "
       "this?\n\tstatus\n\n"},
      {{"foo"}, "Error: unknown command \"foo\" for \"tavo-connect\"\n"},
      {{"foo", "--help"}, "Error: unknown command \"foo\" for \"tavo-connect\"\n"},
      {{"ntc"}, "Error: unknown command \"ntc\" for \"tavo-connect\"\n"},
      {{"hel"}, "Error: unknown command \"hel\" for \"tavo-connect\"\n"},
      {{"co"},
       "Error: unknown command \"co\" for \"tavo-connect\"\n\nDid you mean "
       "this?\n\tconfig\n\tcompletion\n\n"},
      // The empty word names no command (so config does not run); every
      // name begins with it.
      {{"", "config"},
       "Error: unknown command \"\" for \"tavo-connect\"\n\nDid you mean this?\n\tconfig\n"
       "\tdaemon\n\tinstall\n\tlogs\n\trestart\n\tstart\n\tstatus\n\tstop\n\tuninstall\n"
       "\tupdate\n\tvalidate\n\tversion\n\tcompletion\n\n"},
  };
  for (const auto& [args, error] : cases) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1) << show(args);
    EXPECT_EQ(r.out, "") << show(args);
    EXPECT_EQ(r.err, error + kHint) << show(args);
  }
}

TEST_F(CliE2E, FlagErrorsPrintTheUsageOfTheCommandReached) {
  RunResult r = run({"--version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: unknown flag: --version\n" + kRootUsageHead + kRootFlags +
                       kRootUsageTail + "\n");

  r = run({"update", "--version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: flag needs an argument: --version\n" + kUpdateUsage + "\n");

  r = run({"update", "-x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unknown shorthand flag: 'x' in -x\n" + kUpdateUsage + "\n");

  r = run({"update", "-h\xc3\xb6"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: unknown shorthand flag: '\xc3\xb6' in -h\xc3\xb6\n" + kUpdateUsage + "\n");

  r = run({"version", "--help=maybe"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: invalid argument \"maybe\" for \"-h, --help\" flag: strconv.ParseBool: parsing "
            "\"maybe\": invalid syntax\n" +
                leafUsage("version") + "\n");
}

TEST_F(CliE2E, UnknownHelpTopicShowsRootUsageWithoutFlags) {
  const std::pair<Words, std::string> cases[] = {
      {{"help", "nothing"}, "[`nothing`]"},
      {{"help", "", "config"}, "[`` `config`]"},
      {{"help", "a`b", "ntc"}, "[\"a`b\" `ntc`]"},
  };
  for (const auto& [args, topic] : cases) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << show(args);
    EXPECT_EQ(r.out, "") << show(args);
    EXPECT_EQ(r.err, "Unknown help topic " + topic + "\n" + kRootUsageHead + kRootUsageTail)
        << show(args);
  }
}

TEST_F(CliE2E, VersionPrintsTwoLines) {
  const std::string want = std::string("tavo-connect Version: ") + build::kVersion +
                           "\nArchitecture: linux/" + build::kArch + "\n";
  // A very long command line is read in one pass, well within the bound.
  Words many(100000, "w");
  many.front() = "version";
  for (const Words& args : {Words{"version"}, Words{"version", "extra", "words"}, many}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << args.size() << " words";
    EXPECT_EQ(r.out, want) << args.size() << " words";
    EXPECT_EQ(r.err, "") << args.size() << " words";
  }
}

TEST_F(CliE2E, CompletionCommand) {
  const std::string help =
      "Generate the autocompletion script for tavo-connect for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n"
      "\n"
      "Usage:\n"
      "  tavo-connect completion [command]\n"
      "\n"
      "Available Commands:\n"
      "  bash        Generate the autocompletion script for bash\n"
      "  fish        Generate the autocompletion script for fish\n"
      "  powershell  Generate the autocompletion script for powershell\n"
      "  zsh         Generate the autocompletion script for zsh\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for completion\n"
      "\n"
      "Use \"tavo-connect completion [command] --help\" for more information about a command.\n";
  for (const Words& args : {Words{"completion"}, Words{"completion", "tcsh"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << show(args);
    EXPECT_EQ(r.out, help) << show(args);
    EXPECT_EQ(r.err, "") << show(args);
  }

  RunResult r = run({"completion", "bash", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"extra\" for \"tavo-connect completion bash\"\n"
            "Usage:\n"
            "  tavo-connect completion bash [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help              help for bash\n"
            "      --no-descriptions   disable completion descriptions\n"
            "\n");

  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    r = run({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_THAT(r.out, ::testing::HasSubstr("tavo-connect")) << shell;
    EXPECT_EQ(r.err, "") << shell;
  }
}

TEST_F(CliE2E, CompletionRequest) {
  RunResult r = run({"__complete", "st"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "start\tStart the tavo-connect service\n"
            "status\tShow the status of the tavo-connect service\n"
            "stop\tStop the tavo-connect service\n");
  r = run({"__completeNoDesc", "update", "--"});
  EXPECT_EQ(r.out, "--help\n--version\n");
  r = run({"__complete", "update", "--version", ""});
  EXPECT_EQ(r.out, "");
  // Without the request word first, the command does not exist.
  r = run({"help", "__complete"});
  EXPECT_EQ(r.err.rfind("Unknown help topic [`__complete`]\n", 0), 0u);
}

// Writes the configuration file that the program sees at
// /etc/norvel-tavo-connect.json.
void writeConfig(const Sandbox& box, const std::string& json) {
  std::ofstream(box.EtcFile("norvel-tavo-connect.json"), std::ios::trunc) << json;
}

TEST_F(CliE2E, ValidateOutcomes) {
  const std::string jsonDir = box_.Work("in/json");
  const std::string quarantine = box_.Work("quarantine");
  writeConfig(box_,
              "{\"api_key\": \"k\", \"api_url\": \"https://api.example.com/x\", "
              "\"json_dir\": \"" +
                  jsonDir + "\", \"quarantine_dir\": \"" + quarantine + "\"}");
  RunResult r = run({"validate", "extra"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Configuration is valid.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_directory(jsonDir));  // validation creates the directories
  EXPECT_TRUE(fs::is_directory(quarantine));

  writeConfig(box_, "{\"api_key\": \"k\", \"api_url\": \"\", \"json_dir\": \"" + jsonDir + "\"}");
  r = run({"validate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Failed to load configuration: api_url is invalid: scheme must be http or https\n");
  EXPECT_EQ(r.err, "");

  writeConfig(box_,
              "{\"api_key\": \"\", \"api_url\": \"http://h\", \"json_dir\": \"" + jsonDir + "\"}");
  r = run({"validate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Configuration is invalid: invalid configuration: api_key must not be empty\n");

  fs::remove(box_.EtcFile("norvel-tavo-connect.json"));
  r = run({"validate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, ::testing::StartsWith("Failed to load configuration: "));
  EXPECT_THAT(r.out, ::testing::HasSubstr("no such file or directory\n"));
}

// Puts `tavo-connect` first on the PATH of programs run in the sandbox, as
// an installed program would be.
void installOnPath(Sandbox& box) {
  box.AddTool("tavo-connect", std::string("#!/bin/sh\nexec '") + TAVO_BINARY + "' \"$@\"\n");
}

// Makes `shell` the program the sandbox runs, with tavo-connect on its PATH;
// false when the shell is not installed.
bool useShell(Sandbox& box, const std::string& shell) {
  if (!fs::exists(shell)) return false;
  installOnPath(box);
  box.binary = shell;
  return true;
}

// Sources the bash script, asks it to complete `line` (the last word is
// the one under the cursor) and prints COMPREPLY one entry per line.
RunResult bashComplete(Sandbox& box, const std::string& scriptFlags, const std::string& line) {
  box.binary = "/bin/bash";
  const std::string script =
      "set -e\n"
      "source <(tavo-connect completion bash " +
      scriptFlags +
      ")\n"
      "read -ra COMP_WORDS <<< '" +
      line +
      "'\n"
      "[[ '" +
      line +
      "' == *' ' ]] && COMP_WORDS+=('')\n"
      "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
      "COMP_TYPE=9\n"
      "fn=$(complete -p tavo-connect | sed -E 's/.*-F ([^ ]+) .*/\\1/')\n"
      "\"$fn\"\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  return box.Run({"--norc", "-c", script}, "", std::chrono::seconds(60), true);
}

TEST_F(CliE2E, BashCompletionScriptCompletes) {
  installOnPath(box_);
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"--no-descriptions", "tavo-connect st", "start\nstatus\nstop\n"},
      {"", "tavo-connect st",
       "start   (Start the tavo-connect service)\n"
       "status  (Show the status of the tavo-connect service)\n"
       "stop    (Stop the tavo-connect service)\n"},
      {"", "tavo-connect vers", "version\n"},  // one choice: no description
      {"--no-descriptions", "tavo-connect update --", "--help\n--version\n"},
      {"--no-descriptions", "tavo-connect completion ", "bash\nfish\npowershell\nzsh\n"},
      {"--no-descriptions", "tavo-connect help up", "update\n"},
      {"", "tavo-connect update --version ", "\n"},  // a value: nothing to offer
  };
  for (const auto& [flags, line, want] : cases) {
    RunResult r = bashComplete(box_, flags, line);
    EXPECT_EQ(r.status, 0) << line << ": " << r.err;
    EXPECT_EQ(r.out, want) << line;
  }
}

TEST_F(CliE2E, FishCompletionScriptCompletes) {
  if (!useShell(box_, "/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "tavo-connect st",
       "start\tStart the tavo-connect service\n"
       "status\tShow the status of the tavo-connect service\n"
       "stop\tStop the tavo-connect service\n"},
      {"--no-descriptions", "tavo-connect st", "start\nstatus\nstop\n"},
      {"", "tavo-connect update --",
       "--help\thelp for update\n"
       "--version\tVersion to download (e.g. v1.2.3), defaults to latest\n"},
      {"--no-descriptions", "tavo-connect help up", "update\n"},
      {"", "tavo-connect update --version ", ""},
  };
  for (const auto& [flags, line, want] : cases) {
    RunResult r = box_.Run(
        {"--no-config", "-c",
         "tavo-connect completion fish " + flags + " | source; complete -C '" + line + "'"},
        "", std::chrono::seconds(60), true);
    EXPECT_EQ(r.status, 0) << line << ": " << r.err;
    EXPECT_EQ(r.out, want) << flags << " " << line;
  }
}

TEST_F(CliE2E, ZshCompletionScriptParses) {
  if (!useShell(box_, "/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  RunResult r = box_.Run({"-f", "-c", "zsh -n =(tavo-connect completion zsh)"}, "",
                         std::chrono::seconds(60), true);
  EXPECT_EQ(r.status, 0) << r.err;
}

// Sources the zsh script with zsh's completion builtins replaced by ones
// that print what they are given (_describe: its "name:description"
// entries; compadd: its plain words), then runs the completion function for
// `line` as zsh would, with the word under the cursor last.
TEST_F(CliE2E, ZshCompletionScriptCompletes) {
  if (!useShell(box_, "/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "tavo-connect st",
       "start:Start the tavo-connect service\n"
       "status:Show the status of the tavo-connect service\n"
       "stop:Stop the tavo-connect service\n"},
      {"--no-descriptions", "tavo-connect st", "start\nstatus\nstop\n"},
      {"", "tavo-connect completion ",
       "bash:Generate the autocompletion script for bash\n"
       "fish:Generate the autocompletion script for fish\n"
       "powershell:Generate the autocompletion script for powershell\n"
       "zsh:Generate the autocompletion script for zsh\n"},
      {"--no-descriptions", "tavo-connect update --", "--help\n--version\n"},
      {"", "tavo-connect update --version ", ""},
  };
  for (const auto& [flags, line, want] : cases) {
    const std::string script =
        "compdef() { :; }\n"
        "_describe() { print -rl -- \"${(@P)4}\"; }\n"
        "compadd() { shift; print -rl -- \"$@\"; }\n"
        "source <(tavo-connect completion zsh " +
        flags +
        ")\n"
        "words=(${(z)LINE})\n"
        "[[ $LINE == *' ' ]] && words+=('')\n"
        "CURRENT=${#words}\n"
        "_tavo-connect\n";
    RunResult r = box_.Run({"-f", "-c", "LINE='" + line + "'\n" + script}, "",
                           std::chrono::seconds(60), true);
    EXPECT_EQ(r.status, 0) << line << ": " << r.err;
    EXPECT_EQ(r.out, want) << flags << " " << line;
  }
}

}  // namespace
}  // namespace tavo::testing
