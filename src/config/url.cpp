// Parsing of the API address as an RFC 3986 URL reference, with the error
// wording operators see behind "api_url is invalid: ".
#include <cctype>
#include <string>

#include "base/hex.h"
#include "base/utf8.h"
#include "config/config.h"

namespace tavo::config {
namespace {

using base::Error;
using base::Result;

struct ParsedUrl {
  std::string scheme;
  std::string host;  // host and ":port" as written
};

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int hexValue(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
}

// Resolves %XX escapes; a malformed escape is an error.
Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return Error("invalid URL escape " + Quoted(s.substr(i, 3)));
    }
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool validHostChar(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The first white space or control character outside ASCII in `host`
// (ASCII ones are refused by validHostChar), as "U+00A0", or "". Trimmed
// away when the address is read again, such a character would make the
// address checked another than the one used.
std::string spaceOrControlIn(std::string_view host) {
  while (!host.empty()) {
    if (static_cast<unsigned char>(host[0]) < 0x80) {
      host.remove_prefix(1);
      continue;
    }
    size_t len = 0;
    const int r = base::DecodeRune(host, len);
    if (r >= 0x80 && (base::IsSpaceRune(r) || r <= 0x9F)) {
      std::string hex;
      base::AppendHex(hex, static_cast<unsigned>(r), r > 0xFFFF ? 6 : 4);
      for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return "U+" + hex;
    }
    host.remove_prefix(len);
  }
  return "";
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) ==
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validPort(colonPort)) {
      return Error("invalid port " + Quoted(colonPort) + " after host");
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validPort(colonPort)) {
      return Error("invalid port " + Quoted(colonPort) + " after host");
    }
  }
  for (unsigned char c : host) {
    if (!validHostChar(c)) {
      return Error("invalid character " + Quoted(std::string(1, static_cast<char>(c))) +
                   " in host name");
    }
  }
  if (std::string bad = spaceOrControlIn(host); !bad.empty()) {
    return Error("invalid character " + bad + " in host name");
  }
  // Escapes must be well-formed but stay as written: resolved, "%2F" or
  // "%40" would put a path or user information into the address.
  if (auto checked = unescape(host); !checked) return checked.error();
  return std::string(host);
}

// Splits off the scheme: letters first, then letters, digits, "+", "-", ".".
// Returns false (and no scheme) when the text before the first ":" is no
// scheme; an empty scheme before ":" is an error.
Result<std::string> takeScheme(std::string_view& rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      std::string scheme(rest.substr(0, i));
      rest.remove_prefix(i + 1);
      return scheme;
    }
    return std::string();
  }
  return std::string();
}

Result<ParsedUrl> parseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return Error("invalid control character in URL");
  }
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (auto frag = unescape(rest.substr(hash + 1)); !frag) return frag.error();
    rest = rest.substr(0, hash);
  }
  auto scheme = takeScheme(rest);
  if (!scheme) return scheme.error();
  ParsedUrl url{*scheme, ""};
  for (char& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!url.scheme.empty() && (rest.empty() || rest[0] != '/')) return url;  // opaque: no host
  if (url.scheme.empty()) {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!validUserinfo(authority.substr(0, at))) return Error("invalid userinfo");
      authority.remove_prefix(at + 1);
    }
    auto host = parseHost(authority);
    if (!host) return host.error();
    url.host = *host;
  }
  if (auto path = unescape(rest); !path) return path.error();
  return url;
}

// The host name without the port: the text inside "[...]" for an IPv6
// literal, else everything before the last ":".
std::string_view hostName(std::string_view host) {
  if (!host.empty() && host[0] == '[') return host.substr(1, host.find(']') - 1);
  return host.substr(0, host.rfind(':'));
}

// The port digits after the host name (parseHost checked that they are
// digits); empty when the address has none.
std::string_view portOf(std::string_view host) {
  size_t colon = !host.empty() && host[0] == '[' ? host.find(':', host.find(']')) : host.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : host.substr(colon + 1);
}

// Whether `digits` (decimal, already checked) names a TCP port, 1..65535.
// An empty port means the scheme's own.
bool portInRange(std::string_view digits) {
  if (digits.empty()) return true;
  unsigned long port = 0;
  for (char c : digits) {
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return false;
  }
  return port >= 1;
}

}  // namespace

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      base::AppendHex(out, c, 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Result<std::string> normalizeBaseUrl(std::string_view raw) {
  raw = base::TrimSpace(raw);
  auto url = parseUrl(raw);
  if (!url) return Error::Wrap(url.error(), "parse " + Quoted(raw));
  if (url->scheme != "http" && url->scheme != "https") {
    return Error("scheme must be http or https");
  }
  if (url->host.empty()) return Error("host is missing");
  // The daemon could never connect to these.
  if (hostName(url->host).empty()) return Error("host name is missing");
  if (!portInRange(portOf(url->host))) return Error("port must be between 1 and 65535");
  std::string base = url->scheme + "://" + url->host;
  // Every request is parsed by the HTTP client before it leaves: an address
  // it refuses would send nothing, ever.
  for (const char* path : {kJSONEndpointPath, kPDFEndpointPath}) {
    const std::string endpoint = base + path;
    if (base::Status s = clientTakesUrl(endpoint); !s) {
      return Error::Wrap(s.error(), "the HTTP client cannot parse " + Quoted(endpoint));
    }
  }
  return base;
}

}  // namespace tavo::config
