/*
 * Runs whole command lines against a small tree and compares the status, both output streams and
 * what the action saw. Each call of run builds a new tree, clears the streams and hands the words
 * to cli::Run; the actions attached by add record their path, arguments, calling word and port in
 * the fixture. The recorded values survive from one run to the next, so tests that check them
 * either clear ran_ first or rely on no action having run yet.
 */
#include "cli/run.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tavo::cli {
namespace {

// A small tree unlike the program's own, so that nothing here depends on
// tavo-connect's texts: each run records which action ran and with what.
class RunTest : public ::testing::Test {
 protected:
  // A fresh tree for every run, as the program builds one per process: a
  // run declares -h/--help and attaches commands.
  void build() {
    root_ = std::make_unique<Command>("app");
    // The two newlines that end the long text must not add to the gap: the expected help has one
    // blank line before "Usage:", the same as for stop, whose short text has no newline.
    root_->SetShort("Short of app").SetLong("Long of app.\n\n").SetAliases({"ap", "a"});
    Command& serve = add(*root_, "serve", "Serve files");
    serve.SetExample("  app serve --port 80");
    // The same letter -p is unknown at the root, which lets the tests show how a flag is judged
    // before and after serve is reached.
    serve.Flags().AddString("port", 'p', "8080", "Port to listen on");
    serve.Flags().AddBool("tls", '\0', false, "Use TLS");
    add(*root_, "status", "Show status");
    add(*root_, "stop", "Stop serving").SetAliases({"halt"});
    // Made without add, so remote has no action of its own and running it shows its help.
    Command& remote = root_->AddCommand(std::make_unique<Command>("remote"));
    remote.SetShort("Manage remotes");
    add(remote, "add", "Add a remote");
    // Has an action like the others, so its absence from the usage text and the suggestions is due
    // to the hidden mark alone.
    add(*root_, "secret", "Hidden one").SetHidden(true);
  }

  // Attaches a child whose action records the call in the fixture. The returned reference lets
  // build go on adding flags or aliases after ownership has moved to the parent.
  Command& add(Command& parent, const char* name, const char* shortText) {
    auto child = std::make_unique<Command>(name);
    child->SetShort(shortText).SetAction([this](const Invocation& inv) {
      ran_ = inv.command.CommandPath();
      args_ = inv.args;
      calledAs_ = inv.calledAs;
      // Only serve declares this flag; for the other commands the tests expect an empty string.
      port_ = inv.command.Flags().GetString("port");
      inv.out << "ran\n";
      // Run itself returns just 0 or 1, so a 7 shows that the action ran and that its status was
      // passed on.
      return 7;
    });
    return parent.AddCommand(std::move(child));
  }

  // Clears the streams but not the recorded values. Replacing the tree also ends the life of the
  // commands of the run before, so no reference to them may be kept across calls.
  int run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    build();
    return cli::Run(*root_, args, out_, err_);
  }

  // The tree of the latest run; it stays alive afterwards, until the next build replaces it.
  std::unique_ptr<Command> root_;
  std::ostringstream out_, err_;
  // Written by the actions and kept until another action runs, so ran_ stays empty as long as only
  // help and errors occur.
  std::string ran_, calledAs_, port_;
  std::vector<std::string> args_;
};

// The commands are listed by name, not in the order build attaches them: remote comes before serve
// though it is attached after stop. The hidden secret is missing.
const char kRootUsageBody[] =
    "Usage:\n"
    "  app [command]\n"
    "\n"
    "Aliases:\n"
    "  app, ap, a\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  remote      Manage remotes\n"
    "  serve       Serve files\n"
    "  status      Show status\n"
    "  stop        Stop serving\n";

// Kept apart from the body because the flags section stands between the two when the root has a
// help flag.
const char kRootUsageEnd[] =
    "\n"
    "Use \"app [command] --help\" for more information about a command.\n";

// Present only in runs that declared the help flag on the root, so the expected texts add it case
// by case.
const char kRootFlags[] =
    "\n"
    "Flags:\n"
    "  -h, --help   help for app\n";

std::string rootHelp() {
  return std::string("Long of app.\n\n") + kRootUsageBody + kRootFlags + kRootUsageEnd;
}

// In "--help serve" the root has no help flag yet while command words are looked for, so serve is
// passed over as a value and the root is reached; the parser, running after the flag is declared,
// then reads --help as a boolean. In "-- serve" the search ends at "--", and the root has no
// action, so its help is shown. Plain "help" resolves an empty word list, which leaves the topic
// at the root.
TEST_F(RunTest, RootHelpForEveryWayOfAsking) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{},
                                                                             {"--help"},
                                                                             {"-h"},
                                                                             {"help"},
                                                                             {"--help", "serve"},
                                                                             {"-h", "stop"},
                                                                             {"--", "serve"},
                                                                             {"-h=true"}}) {
    EXPECT_EQ(run(args), 0) << ::testing::PrintToString(args);
    EXPECT_EQ(out_.str(), rootHelp()) << ::testing::PrintToString(args);
    EXPECT_EQ(err_.str(), "") << ::testing::PrintToString(args);
    EXPECT_EQ(ran_, "");
  }
}

// Each row gives a line and what the action must see. Words that name no child below the root
// become positional arguments, as in "serve x y". In "--port stop serve" the root does not know
// --port and passes over stop; serve is then taken out, and its own parser reads "--port stop",
// giving the port "stop". The "--" in "stop -- serve" keeps serve from being searched and is not
// handed to the action.
TEST_F(RunTest, ResolvesCommandWords) {
  struct Case {
    std::vector<std::string> args;
    std::string ran, calledAs;
    std::vector<std::string> positional;
    std::string port;
  } cases[] = {
      {{"serve"}, "app serve", "serve", {}, "8080"},
      {{"serve", "x", "y"}, "app serve", "serve", {"x", "y"}, "8080"},
      {{"serve", "-p", "81", "x"}, "app serve", "serve", {"x"}, "81"},
      {{"serve", "--port=82"}, "app serve", "serve", {}, "82"},
      {{"halt"}, "app stop", "halt", {}, ""},
      {{"remote", "add", "origin"}, "app remote add", "add", {"origin"}, ""},
      {{"serve", "remote"}, "app serve", "serve", {"remote"}, "8080"},
      // A flag word passes over the next word as its value while the command
      // words are looked for; "=" and declared booleans do not.
      {{"--port", "stop", "serve"}, "app serve", "serve", {}, "stop"},
      {{"-p", "serve"}, "", "", {}, ""},  // nothing left: the root's usage, an error
      {{"serve", "--tls", "x"}, "app serve", "serve", {"x"}, "8080"},
      {{"stop", ""}, "app stop", "stop", {""}, ""},
      {{"stop", "--", "serve"}, "app stop", "stop", {"serve"}, ""},
  };
  for (const auto& c : cases) {
    // Without this, the path recorded for an earlier row could hide that no action ran for this
    // one.
    ran_.clear();
    int status = run(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args) + " err: " + err_.str());
    // An empty path marks a row that must fail before an action is called; the recorded values are
    // not compared then.
    if (c.ran.empty()) {
      EXPECT_EQ(status, 1);
      continue;
    }
    EXPECT_EQ(status, 7);
    EXPECT_EQ(ran_, c.ran);
    EXPECT_EQ(calledAs_, c.calledAs);
    EXPECT_EQ(args_, c.positional);
    EXPECT_EQ(port_, c.port);
    EXPECT_EQ(out_.str(), "ran\n");
    EXPECT_EQ(err_.str(), "");
  }
}

// The stray word is reported before flags are parsed, so "foo --help" is an error and not a
// request for help. Children are matched by exact case while suggestions ignore case, hence SERVE
// fails but suggests serve. In the -x row the unknown flag passes over serve, which leaves the
// last word as the stray one. Suggestions keep the order of attachment, and help is not among them
// even for the empty word.
TEST_F(RunTest, UnknownCommandAtRoot) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"stat"},
       "Error: unknown command \"stat\" for \"app\"\n\nDid you mean this?\n\tstatus\n\tstop\n\n"},
      {{"foo", "--help"}, "Error: unknown command \"foo\" for \"app\"\n"},
      {{"ap"}, "Error: unknown command \"ap\" for \"app\"\n"},  // root aliases select nothing
      {{"SERVE"},
       "Error: unknown command \"SERVE\" for \"app\"\n\nDid you mean this?\n\tserve\n\n"},
      {{"secretx"}, "Error: unknown command \"secretx\" for \"app\"\n"},  // hidden: never suggested
      {{"-x", "serve", "a\"b"}, "Error: unknown command \"a\\\"b\" for \"app\"\n"},
      // The empty word is a command word that names nothing; every name
      // begins with it.
      {{"", "stop"},
       "Error: unknown command \"\" for \"app\"\n\nDid you mean this?\n\tserve\n\tstatus\n"
       "\tstop\n\tremote\n\tcompletion\n\n"},
  };
  for (const auto& [args, error] : cases) {
    EXPECT_EQ(run(args), 1) << ::testing::PrintToString(args);
    EXPECT_EQ(out_.str(), "");
    // The hint follows each error, after the suggestion block where there is one.
    EXPECT_EQ(err_.str(), error + "Run 'app --help' for usage.\n");
  }
  // One check after the loop is enough, since ran_ is never cleared here and an action in any row
  // would have left its path.
  EXPECT_EQ(ran_, "");
}

// A parser error prints the usage of the command reached, not of the root. The expected texts end
// in a blank line because failRun adds a newline after the usage text.
TEST_F(RunTest, FlagErrorPrintsUsageOfCommandReached) {
  EXPECT_EQ(run({"serve", "--port"}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(),
            "Error: flag needs an argument: --port\n"
            "Usage:\n"
            "  app serve [flags]\n"
            "\n"
            "Examples:\n"
            "  app serve --port 80\n"
            "\n"
            "Flags:\n"
            "  -h, --help          help for serve\n"
            "  -p, --port string   Port to listen on (default \"8080\")\n"
            "      --tls           Use TLS\n"
            "\n");

  // With no word after it, --version has nothing to pass over; the search finds no command word
  // and the root's parser rejects the flag.
  EXPECT_EQ(run({"--version"}), 1);
  EXPECT_EQ(err_.str(), std::string("Error: unknown flag: --version\n") + kRootUsageBody +
                            kRootFlags + kRootUsageEnd + "\n");

  // The h in the cluster is a known flag, but the error at x ends the run before the help flag is
  // looked at, so usage goes to the error stream with status 1.
  EXPECT_EQ(run({"stop", "-hx"}), 1);
  EXPECT_EQ(err_.str(),
            "Error: unknown shorthand flag: 'x' in -hx\n"
            "Usage:\n"
            "  app stop [flags]\n"
            "\n"
            "Aliases:\n"
            "  stop, halt\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for stop\n"
            "\n");
  EXPECT_EQ(ran_, "");
}

// Covers help through the flag, through the help command and through commands without an action.
TEST_F(RunTest, HelpOfCommands) {
  // The help flag is checked before the positional words, so extra does no harm.
  EXPECT_EQ(run({"stop", "--help", "extra"}), 0);
  EXPECT_EQ(out_.str(),
            "Stop serving\n"
            "\n"
            "Usage:\n"
            "  app stop [flags]\n"
            "\n"
            "Aliases:\n"
            "  stop, halt\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for stop\n");
  EXPECT_EQ(ran_, "");

  const std::string remoteHelp =
      "Manage remotes\n"
      "\n"
      "Usage:\n"
      "  app remote [command]\n"
      "\n"
      "Available Commands:\n"
      "  add         Add a remote\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for remote\n"
      "\n"
      "Use \"app remote [command] --help\" for more information about a command.\n";
  // The first two lines reach remote and show help because it has no action; nosuch is a stray
  // word below the root, which is not an error there. The last two ask for help outright.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"remote"}, {"remote", "nosuch"}, {"help", "remote"}, {"remote", "-h"}}) {
    EXPECT_EQ(run(args), 0) << ::testing::PrintToString(args);
    EXPECT_EQ(out_.str(), remoteHelp) << ::testing::PrintToString(args);
    EXPECT_EQ(err_.str(), "");
  }

  // Here the help flag is added twice to the same command, by Run and by the help action, and must
  // still be listed once.
  EXPECT_EQ(run({"help", "help"}), 0);
  EXPECT_EQ(out_.str(),
            "Help provides help for any command in the application.\n"
            "Simply type app help [path to command] for full details.\n"
            "\n"
            "Usage:\n"
            "  app help [command] [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for help\n");
}

// An unknown topic is reported on the error stream, yet the status is 0. The second word contains
// a back-quote, so it alone is shown in double quotes.
TEST_F(RunTest, HelpCommandWithUnknownTopic) {
  EXPECT_EQ(run({"help", "nothing", "at`all"}), 0);
  EXPECT_EQ(out_.str(), "");
  // The root has not been given -h/--help in this run: no Flags section.
  EXPECT_EQ(err_.str(), std::string("Unknown help topic [`nothing` \"at`all\"]\n") +
                            kRootUsageBody + kRootUsageEnd);

  // The flag is rejected by the parser of the help command, before its action looks at topics.
  EXPECT_EQ(run({"help", "--bogus"}), 1);
  EXPECT_EQ(err_.str(),
            "Error: unknown flag: --bogus\n"
            "Usage:\n"
            "  app help [command] [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for help\n"
            "\n");
}

// The completion command only groups its children, so the unknown word tcsh leads to its help with
// status 0. Its child zsh takes no arguments, so there an extra word is an error with status 1.
TEST_F(RunTest, CompletionCommandAndChildren) {
  EXPECT_EQ(run({"completion", "tcsh"}), 0);
  EXPECT_EQ(out_.str(),
            "Generate the autocompletion script for app for the specified shell.\n"
            "See each sub-command's help for details on how to use the generated script.\n"
            "\n"
            "Usage:\n"
            "  app completion [command]\n"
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
            "Use \"app completion [command] --help\" for more information about a command.\n");

  EXPECT_EQ(run({"completion", "zsh", "x"}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(),
            "Error: unknown command \"x\" for \"app completion zsh\"\n"
            "Usage:\n"
            "  app completion zsh [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help              help for zsh\n"
            "      --no-descriptions   disable completion descriptions\n"
            "\n");

  // The generated script calls the program back with a request word; the flag changes which of the
  // two words is written into it.
  EXPECT_EQ(run({"completion", "bash"}), 0);
  EXPECT_NE(out_.str().find(" __complete "), std::string::npos);
  EXPECT_EQ(run({"completion", "bash", "--no-descriptions"}), 0);
  EXPECT_NE(out_.str().find(" __completeNoDesc "), std::string::npos);
}

// The request command is attached only for lines that begin with its name or alias. The last typed
// word is the one being completed: "st" gives the two commands that begin with it, and "--" after
// serve gives the flags of serve, without descriptions for the second request word.
TEST_F(RunTest, CompletionRequestExistsOnlyWhenNamedFirst) {
  EXPECT_EQ(run({"__complete", "st"}), 0);
  EXPECT_EQ(out_.str(), "status\tShow status\nstop\tStop serving\n");
  EXPECT_EQ(run({"__completeNoDesc", "serve", "--"}), 0);
  EXPECT_EQ(out_.str(), "--help\n--port\n--tls\n");
  EXPECT_EQ(run({"__complete", "--help"}), 0);  // flags are words to complete, not parsed
  EXPECT_EQ(out_.str(), "--help\thelp for app\n");

  EXPECT_EQ(run({"help", "__complete"}), 0);
  // A search from the back limited to position 0 matches only at the start, so the usage text that
  // follows is not compared.
  EXPECT_EQ(err_.str().rfind("Unknown help topic [`__complete`]\n", 0), 0u);
  // Behind stop the word is a plain argument, and the action runs as usual.
  EXPECT_EQ(run({"stop", "__complete"}), 7);
  EXPECT_EQ(run({"__complete"}), 0);  // nothing typed: every listed command
  // The name completion has 10 letters and the tab makes 11, so this checks that the first listed
  // command is completion.
  EXPECT_EQ(out_.str().substr(0, 11), "completion\t");
}

}  // namespace
}  // namespace tavo::cli
