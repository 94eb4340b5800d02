// libFuzzer target for everything that reads outside bytes as JSON: the
// decoder, the encoder's round trip, the record read in place (with the
// extents of its containers, at a cost bounded by its size), the incident
// record mapping, the configuration reader and the API address's
// normalisation (a fixed point, whose endpoints the HTTP client's own URL
// parser takes as they stand). Seed corpus with deep and wide shapes:
// fuzz/make_corpus.sh.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DTAVO_FUZZ=ON
//   cmake --build build/fuzz --target json_fuzz && build/fuzz/json_fuzz -max_total_time=60
#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "json/raw.h"
#include "json/stream.h"
#include "upload/mapping.h"

namespace {

// Whether libcurl's URL parser, as every request's first step, takes `url`.
bool curlTakes(const std::string& url) {
  CURLU* u = curl_url();
  const bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

// An address that normalises is its own normal form, and the client takes
// the endpoints made from it: what `validate` accepts is what is used.
void checkAddress(std::string_view text) {
  auto url = tavo::config::normalizeBaseUrl(text);
  if (!url) return;
  auto again = tavo::config::normalizeBaseUrl(*url);
  if (!again || *again != *url) std::abort();
  if (!curlTakes(*url + tavo::config::kJSONEndpointPath)) std::abort();
  if (!curlTakes(*url + tavo::config::kPDFEndpointPath)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = tavo::json::Decode(text)) {
    // What we write must read back to the same value and the same bytes.
    std::string once = tavo::json::Encode(*v);
    auto back = tavo::json::Decode(once);
    if (!back || tavo::json::Encode(*back) != once) std::abort();
    auto indented = tavo::json::Decode(tavo::json::EncodeIndented(*v));
    if (!indented || tavo::json::Encode(*indented) != once) std::abort();
    // Encoding in place, in pieces, writes exactly what the tree encoder
    // writes, and reads each byte a bounded number of times however deep
    // the text nests.
    const tavo::json::Extents extents(text);
    const tavo::json::RawValue raw(text, &extents);
    const uint64_t scannedBefore = tavo::json::ScannedBytes();
    if (tavo::json::EncodeAll([&] { return tavo::json::RawProducer(raw); }) != once) std::abort();
    if (v->IsObject()) {
      // Whatever the incident file holds, the API gets one well-formed object.
      const tavo::upload::MappedRecord record(raw);
      std::string body = tavo::json::EncodeAll([&] { return record.Body(); });
      auto sent = tavo::json::Decode(body);
      if (!sent || !sent->IsObject()) std::abort();
      if (tavo::json::ScannedBytes() - scannedBefore > 512 * (size + 64)) std::abort();
      // The extents change the cost, never the bytes (without them a deep
      // text costs its size times its depth: small texts only).
      if (size <= 2048) {
        const tavo::upload::MappedRecord plain{tavo::json::RawValue(text)};
        if (tavo::json::EncodeAll([&] { return plain.Body(); }) != body) std::abort();
      }
    } else if (tavo::json::ScannedBytes() - scannedBefore > 512 * (size + 64)) {
      std::abort();
    }
  } else if (tavo::json::Validate(text).ok()) {
    std::abort();  // the check without a tree must refuse what the decoder refuses
  }
  tavo::config::Config cfg;
  std::vector<tavo::config::UnknownKey> unknown;
  (void)tavo::config::DecodeConfig(text, cfg, &unknown);
  checkAddress(text.substr(0, 256));
  return 0;
}
