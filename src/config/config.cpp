#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <vector>

#include "base/fs.h"
#include "base/safe_dir.h"
#include "base/utf8.h"
#include "cli/suggest.h"
#include "json/json.h"

namespace tavo::config {
namespace {

using base::Error;
using base::Status;

struct Field {
  const char* key;
  std::string Config::*member;
};

// The order of the written file.
constexpr std::array<Field, 5> kFields = {{
    {"api_key", &Config::api_key},
    {"api_url", &Config::api_url},
    {"pdf_dir", &Config::pdf_dir},
    {"json_dir", &Config::json_dir},
    {"quarantine_dir", &Config::quarantine_dir},
}};

// Letters outside ASCII whose other case is an ASCII letter: KELVIN SIGN
// (lower case k), LATIN SMALL LETTER LONG S (upper case S), LATIN CAPITAL
// LETTER I WITH DOT ABOVE (lower case i), LATIN SMALL LETTER DOTLESS I
// (upper case I).
struct CaseForm {
  char letter;
  std::string_view utf8;
};
constexpr CaseForm kCaseForms[] = {
    {'k', "\xE2\x84\xAA"}, {'s', "\xC5\xBF"}, {'i', "\xC4\xB0"}, {'i', "\xC4\xB1"}};

// Whether `key` equals `name` (lower-case ASCII) without regard to letter
// case.
bool equalFold(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i < key.size() && std::tolower(static_cast<unsigned char>(key[i])) == want) {
      ++i;
      continue;
    }
    const CaseForm* form = nullptr;
    for (const CaseForm& f : kCaseForms) {
      if (f.letter == want && key.substr(i, f.utf8.size()) == f.utf8) form = &f;
    }
    if (form == nullptr) return false;
    i += form->utf8.size();
  }
  return i == key.size();
}

const Field* findField(std::string_view key) {
  for (const Field& f : kFields) {
    if (key == f.key) return &f;
  }
  for (const Field& f : kFields) {
    if (equalFold(key, f.key)) return &f;
  }
  return nullptr;
}

const char* typeName(const json::Value& v) {
  if (v.IsBool()) return "bool";
  if (v.IsNumber()) return "number";
  if (v.IsArray()) return "array";
  if (v.IsObject()) return "object";
  return "string";
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Whether `s` holds white space (ASCII or Unicode) or a control character
// (C0, DEL, C1): the key goes out as one bearer token in a header line,
// where either would split or break it.
bool hasSpaceOrControl(std::string_view s) {
  while (!s.empty()) {
    size_t len = 0;
    int r = base::DecodeRune(s, len);
    if (base::IsSpaceRune(r) || (r >= 0 && r < 0x20) || (r >= 0x7F && r <= 0x9F)) return true;
    s.remove_prefix(len);
  }
  return false;
}

// Adds `key` to `unknown` unless it is there already.
void noteUnknown(std::vector<UnknownKey>* unknown, const std::string& key) {
  if (unknown == nullptr) return;
  for (const UnknownKey& k : *unknown) {
    if (k.key == key) return;
  }
  unknown->push_back({key, nearestKey(key)});
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string nearestKey(std::string_view key) {
  const std::string typed = asciiLower(key);
  const Field* best = nullptr;
  size_t bestDistance = 0;
  for (const Field& f : kFields) {
    size_t d = cli::Levenshtein(typed, f.key);
    if (best == nullptr || d < bestDistance) {
      best = &f;
      bestDistance = d;
    }
  }
  const std::string_view known = best->key;
  const size_t longer = std::max(typed.size(), known.size());
  // A word or two of a known key ("url", "quarantine") or a known key with
  // more around it ("pdf_dirs"); a letter or two is no such hint.
  const bool contained = typed.size() >= 3 && (known.find(typed) != std::string_view::npos ||
                                               typed.find(known) != std::string::npos);
  if (bestDistance <= 2 || bestDistance * 3 <= longer || contained) return best->key;
  return "";
}

void LogUnknownKeys(const std::vector<UnknownKey>& keys, base::Logger& log) {
  for (const UnknownKey& k : keys) {
    if (k.suggestion.empty()) {
      log.Warn("Unknown configuration key", {{"key", k.key}});
    } else {
      log.Warn("Unknown configuration key", {{"key", k.key}, {"suggestion", k.suggestion}});
    }
  }
}

Status DecodeConfig(std::string_view text, Config& cfg, std::vector<UnknownKey>* unknown) {
  auto members = json::DecodeMembers(text);
  if (!members) return members.error();
  std::optional<Error> typeError;
  for (const auto& [key, value] : *members) {
    const Field* field = findField(key);
    if (field == nullptr) noteUnknown(unknown, key);
    if (field == nullptr || value.IsNull()) continue;
    if (!value.IsString()) {
      if (!typeError) {
        typeError = Error(std::string("json: cannot decode ") + typeName(value) + " into " +
                          field->key + ", which must be a string");
      }
      continue;
    }
    cfg.*(field->member) = value.AsString();
  }
  if (typeError) return *typeError;
  return base::Ok();
}

LoadResult LoadConfig(const std::string& path) {
  LoadResult res;
  auto text = base::ReadFile(path);
  if (!text) {
    res.error = text.error();
    return res;
  }
  if (Status s = DecodeConfig(*text, res.config, &res.unknownKeys); !s) {
    res.error = s.error();
    return res;
  }
  if (Status s = NormalizeConfig(res.config); !s) res.error = s.error();
  return res;
}

Status NormalizeConfig(Config& cfg) {
  auto url = normalizeBaseUrl(cfg.api_url);
  if (!url) return Error::Wrap(url.error(), "api_url is invalid");
  cfg.api_url = *url;
  return base::Ok();
}

Status validateWritableDir(const std::string& dir) {
  // Made and probed through the directory the walk reached: a user who
  // swapped a parent for a link of theirs gets nothing made or probed
  // where the link points.
  auto reached = base::MakeDirNoForeignLinks(dir);
  if (!reached) return Error::Wrap(reached.error(), "directory could not be created/found");
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  const std::string stem = ".tavo-connect-write-test-";
  for (int tries = 0;; ++tries) {
    const std::string name = stem + std::to_string(base::RandomNumber());
    const std::string probe = prefix + name;
    int fd = ::openat(reached->get(), name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && tries < 10000) continue;  // name taken: try another
      return base::SysError("open", probe, errno);
    }
    if (::close(fd) != 0) {
      Error err = base::SysError("close", probe, errno);
      ::unlinkat(reached->get(), name.c_str(), 0);
      return err;
    }
    if (::unlinkat(reached->get(), name.c_str(), 0) != 0) {
      return base::SysError("remove", probe, errno);
    }
    return base::Ok();
  }
}

Status ValidateConfig(const Config& cfg) {
  std::vector<std::string> problems;
  if (blank(cfg.api_key)) {
    problems.emplace_back("api_key must not be empty");
  } else if (hasSpaceOrControl(cfg.api_key)) {
    problems.emplace_back("api_key must not contain white space or control characters");
  }
  if (blank(cfg.api_url)) {
    problems.emplace_back("api_url must not be empty");
  } else if (auto url = normalizeBaseUrl(cfg.api_url); !url) {
    problems.push_back("api_url is invalid: " + url.error().Message());
  }
  if (blank(cfg.json_dir)) problems.emplace_back("json_dir must not be empty");
  const std::string pdf = base::CleanPath(cfg.pdf_dir);
  const std::string jsonDir = base::CleanPath(cfg.json_dir);
  const std::string quarantine = base::CleanPath(cfg.quarantine_dir);
  if (!blank(cfg.pdf_dir) && !blank(cfg.json_dir) && pdf == jsonDir) {
    problems.emplace_back("pdf_dir and json_dir must be different directories");
  }
  // A blank json_dir still takes part in this comparison (it cleans to ".").
  if (!blank(cfg.quarantine_dir) &&
      ((!blank(cfg.pdf_dir) && quarantine == pdf) || quarantine == jsonDir)) {
    problems.emplace_back("quarantine_dir must not be the same as pdf_dir or json_dir");
  }
  const std::pair<const char*, const std::string*> dirs[] = {
      {"pdf_dir", &cfg.pdf_dir},
      {"json_dir", &cfg.json_dir},
      {"quarantine_dir", &cfg.quarantine_dir}};
  for (const auto& [key, value] : dirs) {
    if (blank(*value)) continue;
    // The service does not run where a shell does: a relative path would
    // be another directory for it than for `validate` or `config`.
    if (value->front() != '/') {
      problems.push_back(std::string(key) + " must be an absolute path");
      continue;
    }
    if (Status s = validateWritableDir(*value); !s) {
      problems.push_back(std::string(key) + " is not writable: " + s.error().Message());
    }
  }
  if (problems.empty()) return base::Ok();
  std::string msg = "invalid configuration: ";
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) msg += "; ";
    msg += problems[i];
  }
  return Error(msg);
}

std::string EncodeConfigFile(const Config& cfg) {
  std::string out = "{\n";
  for (size_t i = 0; i < kFields.size(); ++i) {
    out += "  \"";
    out += kFields[i].key;
    out += "\": ";
    out += json::EncodeString(cfg.*(kFields[i].member));
    out += i + 1 < kFields.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

}  // namespace tavo::config
