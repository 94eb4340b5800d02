// libFuzzer target for the record read in place: the extents of a checked
// text's containers, values read and encoded through them (the same bytes
// as the tree encoder, at a cost bounded by the text's size whatever its
// depth), and the incident record mapped from them (the same body as
// without the extents).
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DTAVO_FUZZ=ON
//   cmake --build build/fuzz --target raw_fuzz && build/fuzz/raw_fuzz -max_total_time=60
//
// Seed corpus with deep and wide shapes: fuzz/make_corpus.sh.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/raw.h"
#include "json/stream.h"
#include "upload/mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Made on any text: what it keeps must stay within it.
  const tavo::json::Extents extents(text);
  for (std::size_t i = 0; i < extents.Size(); ++i) {
    const auto [start, end] = extents.Entry(i);
    if (start < text.data() || end > text.data() + text.size() || end <= start) std::abort();
    if (i > 0 && extents.Entry(i - 1).first >= start) std::abort();
  }
  if (!tavo::json::Validate(text).ok()) return 0;
  auto tree = tavo::json::Decode(text);
  if (!tree) std::abort();
  const std::string want = tavo::json::Encode(*tree);
  const uint64_t before = tavo::json::ScannedBytes();
  const tavo::json::RawValue raw(text, &extents);
  if (tavo::json::EncodeAll([&] { return tavo::json::RawProducer(raw); }) != want) std::abort();
  if (tavo::json::EncodedLength([&] { return tavo::json::RawProducer(raw); }) != want.size())
    std::abort();
  if (!raw.IsObject()) {
    if (tavo::json::ScannedBytes() - before > 512 * (size + 64)) std::abort();
    return 0;
  }
  const tavo::upload::MappedRecord record(raw);
  const std::string body = tavo::json::EncodeAll([&] { return record.Body(); });
  // Bounded per byte however deep (each byte is read at most
  // Extents::kEvery + kMinSize / 2 times by each of the few steps over a
  // value, in each pass): without the extents a text nested d deep costs
  // about 4.5 d times its size.
  if (tavo::json::ScannedBytes() - before > 512 * (size + 64)) std::abort();
  auto sent = tavo::json::Decode(body);
  if (!sent || !sent->IsObject()) std::abort();
  if (size <= 4096) {
    const tavo::upload::MappedRecord plain{tavo::json::RawValue(text)};
    if (tavo::json::EncodeAll([&] { return plain.Body(); }) != body) std::abort();
  }
  return 0;
}
