/*
 * Turns the words of a command line into flag values and positional words, and lays out the flag
 * table for help. Declared flags live in a map ordered by name, which also fixes the order of the
 * listings. Parse works through a queue of words and hands those with a leading dash to the long
 * or short parser, which may take the next word off the same queue as a value. Both store through
 * set, which checks boolean text and marks the flag as changed. Flags must be declared before
 * Parse, because an unknown one ends it with an error.
 */
#include "cli/flags.h"

#include <algorithm>

#include "base/utf8.h"
#include "cli/text.h"

namespace tavo::cli {

using base::Error;
using base::Status;

// emplace leaves an existing entry alone, so a repeated name returns the first declaration. The
// reference stays valid as more flags are added, since std::map does not move its elements;
// callers can use it to set `hidden`.
Flag& FlagSet::add(Flag flag) {
  auto [it, inserted] = flags_.emplace(flag.name, flag);
  return it->second;
}

Flag& FlagSet::AddBool(std::string name, char shorthand, bool defaultValue, std::string usage) {
  std::string text = defaultValue ? "true" : "false";
  // The text is stored twice: as the default, which the flag table keeps showing, and as the
  // current value, which parsing overwrites. The values follow the field order of Flag, so a new
  // field there has to be matched here.
  return add(Flag{std::move(name), shorthand, FlagType::kBool, text, std::move(usage), false, text,
                  false});
}

Flag& FlagSet::AddString(std::string name, char shorthand, std::string defaultValue,
                         std::string usage) {
  return add(Flag{std::move(name), shorthand, FlagType::kString, defaultValue, std::move(usage),
                  false, defaultValue, false});
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

// Scans in name order, so if two flags shared a letter the first by name would win.
const Flag* FlagSet::LookupShorthand(char c) const {
  for (const auto& [name, flag] : flags_) {
    // Without the test for '\0', looking up that character would match a flag that has no
    // shorthand.
    if (flag.shorthand != '\0' && flag.shorthand == c) return &flag;
  }
  return nullptr;
}

// Casting const away is valid here because the method is not const and the map holds modifiable
// flags.
Flag* FlagSet::lookup(std::string_view name) { return const_cast<Flag*>(Lookup(name)); }

Flag* FlagSet::lookupShorthand(char c) { return const_cast<Flag*>(LookupShorthand(c)); }

bool FlagSet::GetBool(std::string_view name) const {
  const Flag* flag = Lookup(name);
  if (flag == nullptr || flag->type != FlagType::kBool) return false;
  auto parsed = ParseBool(flag->value);
  return parsed.ok() && *parsed;
}

std::string FlagSet::GetString(std::string_view name) const {
  const Flag* flag = Lookup(name);
  return flag == nullptr ? std::string() : flag->value;
}

base::Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return Error("strconv.ParseBool: parsing " + Quote(text) + ": invalid syntax");
}

// Stores booleans in one spelling, so "T" and "1" both become "true". On bad text it returns
// before touching the value or `changed`.
Status FlagSet::set(Flag& flag, const std::string& value) {
  if (flag.type == FlagType::kBool) {
    auto parsed = ParseBool(value);
    if (!parsed.ok()) {
      // Names the flag as the table does, for example "-h, --help", or just "--help" without a
      // shorthand.
      std::string flagName = "--" + flag.name;
      if (flag.shorthand != '\0') flagName = std::string("-") + flag.shorthand + ", " + flagName;
      return Error("invalid argument " + Quote(value) + " for " + Quote(flagName) +
                   " flag: " + parsed.error().Message());
    }
    flag.value = *parsed ? "true" : "false";
  } else {
    flag.value = value;
  }
  flag.changed = true;
  return base::Ok();
}

// "--name", "--name=value" or "--name value"; `rest` holds the words after
// `word` and loses the one taken as a value.
Status FlagSet::parseLong(const std::string& word, std::deque<std::string>& rest) {
  std::string name = word.substr(2);
  // Rejects "---x" and "--=x". Parse handles a bare "--" itself, so the empty name does not arrive
  // from there.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error("bad flag syntax: " + word);
  }
  // Only the first '=' separates: "--version=a=b" gives the key "version" and the value "a=b".
  // Without one, `eq` is npos and substr takes the whole name.
  size_t eq = name.find('=');
  std::string key = name.substr(0, eq);
  Flag* flag = lookup(key);
  if (flag == nullptr) return Error("unknown flag: --" + key);
  if (eq != std::string::npos) return set(*flag, name.substr(eq + 1));
  // A boolean never takes the next word: in "--help false" the "false" stays positional. It has to
  // be written as "--help=false".
  if (flag->type == FlagType::kBool) return set(*flag, "true");
  if (rest.empty()) return Error("flag needs an argument: " + word);
  // The next word is taken whatever it looks like, so "--version --help" sets version to "--help".
  std::string value = rest.front();
  rest.pop_front();
  return set(*flag, value);
}

// A group of shorthands, "-abc": booleans take no value, the first letter
// that takes a value consumes the rest of the group ("-vX", "-v=X") or else
// the next word.
Status FlagSet::parseShort(const std::string& word, std::deque<std::string>& rest) {
  const std::string group = word.substr(1);
  for (size_t pos = 0; pos < group.size(); ++pos) {
    char c = group[pos];
    Flag* flag = lookupShorthand(c);
    // Shorthands are ASCII; an error names the whole letter as typed, even
    // one of several bytes.
    size_t len = 1;
    int rune = base::DecodeRune(std::string_view(group).substr(pos), len);
    std::string letter = QuoteRune(rune);
    if (flag == nullptr) return Error("unknown shorthand flag: " + letter + " in -" + group);
    size_t remaining = group.size() - pos;
    // Comes before the type test, so a boolean can take a value too: "-v=0" sets it to false. At
    // least one character must follow the '='; with "-o=" this does not apply, and a string flag
    // gets "=" as its value below.
    if (remaining > 2 && group[pos + 1] == '=') return set(*flag, group.substr(pos + 2));
    if (flag->type == FlagType::kBool) {
      if (Status s = set(*flag, "true"); !s.ok()) return s;
      continue;
    }
    // In "-voout", v is set to true and the loop goes on to o, which takes the remaining "out".
    if (remaining > 1) return set(*flag, group.substr(pos + 1));
    if (rest.empty()) return Error("flag needs an argument: " + letter + " in -" + group);
    std::string value = rest.front();
    rest.pop_front();
    return set(*flag, value);
  }
  return base::Ok();
}

// Works on a copy of the words, so a parser can remove a value from the front without changing the
// caller's list.
base::Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& words) {
  std::vector<std::string> positional;
  std::deque<std::string> rest(words.begin(), words.end());
  while (!rest.empty()) {
    std::string word = rest.front();
    rest.pop_front();
    // The length test comes first: it makes the empty word and "-" positional and guarantees that
    // word[1] exists below.
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    if (word == "--") {
      // Everything behind the first "--" is positional, further "--" words included; the first one
      // itself is dropped.
      positional.insert(positional.end(), rest.begin(), rest.end());
      break;
    }
    Status s = word[1] == '-' ? parseLong(word, rest) : parseShort(word, rest);
    if (!s.ok()) return s.error();
  }
  return positional;
}

// The pointers lead into this set's own map, so they must not be used after the set is gone.
std::vector<const Flag*> FlagSet::All() const {
  std::vector<const Flag*> all;
  for (const auto& [name, flag] : flags_) all.push_back(&flag);
  return all;
}

bool FlagSet::HasVisible() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const auto& e) { return !e.second.hidden; });
}

namespace {

// Six spaces stand in for "  -x, ", so the long names line up whether or not there is a shorthand.
std::string leftPart(const Flag& flag) {
  std::string left = flag.shorthand != '\0'
                         ? std::string("  -") + flag.shorthand + ", --" + flag.name
                         : "      --" + flag.name;
  if (flag.type == FlagType::kString) left += " string";
  return left;
}

// Leaves out defaults that say nothing: an empty string and a boolean false.
std::string description(const Flag& flag) {
  std::string text = flag.usage;
  if (flag.type == FlagType::kString && !flag.defaultValue.empty()) {
    text += " (default " + Quote(flag.defaultValue) + ")";
  } else if (flag.type == FlagType::kBool && flag.defaultValue != "false") {
    text += " (default " + flag.defaultValue + ")";
  }
  return text;
}

}  // namespace

// Measures first and prints second, because the longest left part decides the padding of every
// line. "      --version string" has 22 bytes, so descriptions start after 25, and a left part of
// 21 gets 4 spaces. Widths count bytes, not displayed characters.
std::string FlagSet::Usages() const {
  size_t width = 0;
  for (const auto& [name, flag] : flags_) {
    if (!flag.hidden) width = std::max(width, leftPart(flag).size());
  }
  const size_t column = width + 3;  // where every description begins
  std::string table;
  for (const auto& [name, flag] : flags_) {
    // Hidden flags are skipped in both passes; otherwise a long hidden name would widen the table
    // for no visible reason.
    if (flag.hidden) continue;
    std::string left = leftPart(flag);
    // The subtraction cannot wrap around, since no visible left part is longer than `width`.
    table += left + std::string(column - left.size(), ' ');
    // Further lines of a description start in the description column.
    for (char ch : description(flag)) {
      table += ch;
      if (ch == '\n') table += std::string(column, ' ');
    }
    table += '\n';
  }
  return table;
}

}  // namespace tavo::cli
