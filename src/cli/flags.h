// Flags of one command: declaration, GNU-style parsing of a command line's
// words and the aligned flag table shown in help.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavo::cli {

enum class FlagType { kBool, kString };

/// One declared flag and its value in the current run.
struct Flag {
  std::string name;       // long name, typed as --name
  char shorthand = '\0';  // one letter typed as -x, or '\0' for none
  FlagType type = FlagType::kString;
  std::string defaultValue;  // as text: "false"/"true" for booleans
  std::string usage;         // description in the flag table
  bool hidden = false;       // parsed but never listed
  std::string value;         // current value as text
  bool changed = false;      // set on the command line
};

/// The flags of one command, ordered by name. Not thread-safe.
class FlagSet {
 public:
  /// Declares a flag. Names and shorthands must be unique within the set
  /// (a second declaration of a name replaces nothing and returns the first).
  Flag& AddBool(std::string name, char shorthand, bool defaultValue, std::string usage);
  Flag& AddString(std::string name, char shorthand, std::string defaultValue, std::string usage);

  /// The flag with this long name or shorthand, or null.
  const Flag* Lookup(std::string_view name) const;
  const Flag* LookupShorthand(char c) const;

  /// The current value of a declared boolean (false when undeclared) or
  /// string flag (empty when undeclared).
  bool GetBool(std::string_view name) const;
  std::string GetString(std::string_view name) const;

  /// Parses `words`: flags and positional words may be mixed, "--" ends
  /// flag parsing, a lone "-" and the empty word are positional. Returns
  /// the positional words in order, or the first error, worded as the
  /// operator sees it ("unknown flag: --x", "flag needs an argument: --x",
  /// "unknown shorthand flag: 'x' in -xy", "invalid argument ...",
  /// "bad flag syntax: ---x"). Values set before an error stay set.
  base::Result<std::vector<std::string>> Parse(const std::vector<std::string>& words);

  /// Every declared flag, in name order.
  std::vector<const Flag*> All() const;

  /// Whether at least one flag is not hidden.
  bool HasVisible() const;

  /// The flag table: one line per visible flag in name order, descriptions
  /// aligned three columns after the longest left part, each line ending
  /// in "\n". Empty when no flag is visible.
  std::string Usages() const;

 private:
  Flag& add(Flag flag);
  Flag* lookup(std::string_view name);
  Flag* lookupShorthand(char c);
  base::Status set(Flag& flag, const std::string& value);
  base::Status parseLong(const std::string& word, std::deque<std::string>& rest);
  base::Status parseShort(const std::string& word, std::deque<std::string>& rest);

  std::map<std::string, Flag, std::less<>> flags_;
};

/// Go-style boolean text: 1 t T TRUE true True, 0 f F FALSE false False.
/// Anything else is the error `strconv.ParseBool: parsing "<text>": invalid
/// syntax`.
base::Result<bool> ParseBool(std::string_view text);

}  // namespace tavo::cli
