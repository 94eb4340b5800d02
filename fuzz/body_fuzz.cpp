// libFuzzer target for the body stream of a JSON record: the record read
// from its file, measured, then made ahead on an executor in pieces and
// read out as the HTTP engine reads it (pieces of any size, waiting when
// nothing is ready, a repeat from the start or from the middle). What goes
// out must be exactly the record's body, of exactly the announced length.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DTAVO_FUZZ=ON
//   cmake --build build/fuzz --target body_fuzz && build/fuzz/body_fuzz -max_total_time=60
//
// Seed corpus with deep and wide shapes: fuzz/make_corpus.sh.
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "async/executor.h"
#include "base/intake.h"
#include "json/raw.h"
#include "json/stream.h"
#include "upload/mapping.h"
#include "upload/read_ahead.h"
#include "upload/record_body.h"

namespace {

// Reads all of `body` from `from` in pieces of `piece` bytes, waiting when
// it says nothing is ready; aborts on an error.
std::string drain(tavo::upload::RequestBody& body, std::size_t piece, uint64_t from) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  body.OnReady([&] {
    std::lock_guard<std::mutex> lock(mu);
    ready = true;
    cv.notify_all();
  });
  std::string out, buf(piece, '\0');
  for (uint64_t off = from; off < body.Size();) {
    auto n = body.Read(off, buf.data(), piece);
    if (!n.ok()) std::abort();
    if (*n == tavo::upload::RequestBody::kNotReady) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return ready; });
      ready = false;
      continue;
    }
    if (*n == 0 || *n > piece) std::abort();  // short of the announced length
    out.append(buf.data(), *n);
    off += *n;
  }
  body.OnReady(nullptr);
  return out;
}

}  // namespace

// Input layout: one byte of piece size, one byte of where to start again,
// then the record's text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static tavo::async::Executor executor(2);
  static const std::string path = "/tmp/body_fuzz-" + std::to_string(getpid()) + ".json";
  const std::size_t piece = (std::size_t{data[0]} + 1) * (data[0] & 1 ? 1 : 531);
  const unsigned again = data[1];
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const bool valid = tavo::json::ReadObjectText(text).ok();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  auto file = tavo::base::WatchedFile::Open(path);
  if (!file.ok()) std::abort();
  auto body = tavo::upload::NewRecordBody(*file, nullptr, {});
  if (body.ok() != valid) std::abort();  // the same check as the reader's
  if (!valid) return 0;
  const tavo::json::Extents extents(text);
  const tavo::upload::MappedRecord record{tavo::json::RawValue(text, &extents)};
  const std::string want = tavo::json::EncodeAll([&] { return record.Body(); });
  if ((*body)->Size() != want.size()) std::abort();
  auto ahead = tavo::upload::ReadAhead(*body, executor);
  if (drain(*ahead, piece, 0) != want) std::abort();
  // Again from somewhere in the middle, then from the start.
  const uint64_t mid = want.size() * again / 256;
  if (drain(*ahead, piece, mid) != std::string_view(want).substr(mid)) std::abort();
  if (drain(*ahead, piece, 0) != want) std::abort();
  return 0;
}
