// libFuzzer target for everything that reads outside bytes as JSON: the
// decoder, the encoder's round trip, the record read in place (with the
// extents of its containers, at a cost bounded by its size), the incident
// record mapping and the configuration reader. Seed corpus with deep and
// wide shapes: fuzz/make_corpus.sh.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DTAVO_FUZZ=ON
//   cmake --build build/fuzz --target json_fuzz && build/fuzz/json_fuzz -max_total_time=60
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "json/json.h"
#include "json/raw.h"
#include "json/stream.h"
#include "upload/mapping.h"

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
  (void)tavo::config::DecodeConfig(text, cfg);
  (void)tavo::config::normalizeBaseUrl(text.substr(0, 256));
  return 0;
}
