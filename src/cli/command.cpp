/*
 * Implements the command tree and the texts it renders about itself. Setters return the command so
 * that calls can be chained, and AddCommand links a child to its parent. Paths are built by
 * following parent links upwards, whereas availability is decided by descending through the
 * children. HelpText puts the description in front of UsageText, which assembles its sections from
 * both.
 */
#include "cli/command.h"

#include <algorithm>

namespace tavo::cli {
namespace {

// Minimum width of the name column in "Available Commands:".
constexpr size_t kMinNamePadding = 11;

std::string trimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r' || text.back() == '\v' || text.back() == '\f')) {
    text.pop_back();
  }
  return text;
}

std::string padRight(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

Command::Command(std::string use) : use_(std::move(use)) {}

Command& Command::SetShort(std::string text) {
  short_ = std::move(text);
  return *this;
}
Command& Command::SetLong(std::string text) {
  long_ = std::move(text);
  return *this;
}
Command& Command::SetExample(std::string text) {
  example_ = std::move(text);
  return *this;
}
Command& Command::SetAliases(std::vector<std::string> aliases) {
  aliases_ = std::move(aliases);
  return *this;
}
Command& Command::SetAction(Action action) {
  action_ = std::move(action);
  return *this;
}
Command& Command::SetHidden(bool hidden) {
  hidden_ = hidden;
  return *this;
}
Command& Command::SetNoArgs(bool noArgs) {
  noArgs_ = noArgs;
  return *this;
}
Command& Command::SetFlagParsing(bool enabled) {
  flagParsing_ = enabled;
  return *this;
}

// The child must not be null. The returned reference stays valid when more children are added,
// because the vector moves the owning pointers and not the commands. The parent link is a plain
// pointer to this object, which is why commands can't be copied.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

void Command::AddHelpFlag() {
  if (flags_.Lookup("help") != nullptr) return;
  // A command that already uses -h for another flag keeps it, and its help is then reachable as
  // --help only.
  char shorthand = flags_.LookupShorthand('h') == nullptr ? 'h' : '\0';
  flags_.AddBool("help", shorthand, false, "help for " + Name());
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

// Without a space, find returns npos and the whole use text is the name.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ == nullptr ? Name() : parent_->CommandPath() + " " + Name();
}

bool Command::Matches(std::string_view word) const {
  return Name() == word || std::find(aliases_.begin(), aliases_.end(), word) != aliases_.end();
}

// The first match in registration order wins, so a name or alias shared by two children selects
// the earlier one.
Command* Command::FindChild(std::string_view word) const {
  for (const auto& child : children_) {
    if (child->Matches(word)) return child.get();
  }
  return nullptr;
}

// Recurses with HasAvailableChildren: a command without an action counts as available as soon as
// some descendant chain ends in a runnable command with nothing hidden on the way.
bool Command::IsAvailable() const {
  if (hidden_ || Name() == "help") return false;
  return Runnable() || HasAvailableChildren();
}

bool Command::HasAvailableChildren() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? use_ : parent_->CommandPath() + " " + use_;
  if (flags_.HasVisible() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::UsageText() const {
  const bool listsChildren = HasAvailableChildren();
  std::string text = "Usage:";
  if (Runnable()) text += "\n  " + UseLine();
  if (listsChildren) text += "\n  " + CommandPath() + " [command]";
  if (!aliases_.empty()) {
    text += "\n\nAliases:\n  " + Name();
    for (const auto& alias : aliases_) text += ", " + alias;
  }
  if (!example_.empty()) text += "\n\nExamples:\n" + example_;
  if (listsChildren) {
    size_t width = kMinNamePadding;
    // Measures all children, including those not listed below, so a long hidden name also widens
    // the column.
    for (const auto& child : children_) width = std::max(width, child->Name().size());
    std::vector<const Command*> sorted;
    for (const auto& child : children_) sorted.push_back(child.get());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    text += "\n\nAvailable Commands:";
    for (const Command* child : sorted) {
      // IsAvailable rejects "help" by name so that it alone doesn't make a parent look populated;
      // once the list is shown, help is let back in here.
      if (!child->IsAvailable() && child->Name() != "help") continue;
      text += "\n  " + padRight(child->Name(), width) + " " + child->Short();
    }
  }
  // Trailing white space is cut so that the sections stay one blank line apart and the text ends
  // in a single newline.
  if (flags_.HasVisible()) text += "\n\nFlags:\n" + trimRight(flags_.Usages());
  if (listsChildren) {
    text +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return text + "\n";
}

std::string Command::HelpText() const {
  std::string text;
  std::string about = trimRight(long_.empty() ? short_ : long_);
  if (!about.empty()) text += about + "\n\n";
  // A command with neither action nor children has no usage to show, so its help is the
  // description alone, or empty if that is missing too.
  if (Runnable() || !children_.empty()) text += UsageText();
  return text;
}

}  // namespace tavo::cli
