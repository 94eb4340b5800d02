// The HTTP client's own URL parser, asked whether it takes an address as it
// stands: what it refuses here, every request to that address would fail
// with before it leaves.
#include <curl/curl.h>

#include <memory>

#include "config/config.h"

namespace tavo::config {

base::Status clientTakesUrl(const std::string& url) {
  // The same parse, with the same (strictest) flags, that the client's
  // requests go through first.
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return base::Error("out of memory");
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return base::Error(curl_url_strerror(rc));
  return base::Ok();
}

}  // namespace tavo::config
