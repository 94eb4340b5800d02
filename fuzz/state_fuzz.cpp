// libFuzzer target for the redelivery state file's reader: any text, fed
// whole or in pieces of any size, gives the same entries, and every entry
// it keeps is written back by the line writers as lines that read back to
// the same entry.
//
//   cmake --build build/fuzz --target state_fuzz && build/fuzz/state_fuzz -max_total_time=60
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "state/state_file.h"

namespace {

using tavo::state::Entry;
using tavo::state::StateReader;

bool same(const Entry& a, const Entry& b) {
  return a.id == b.id && a.kind == b.kind && a.digest == b.digest && a.failedAt == b.failedAt &&
         a.copiedAt == b.copiedAt && a.queued == b.queued && a.stamp == b.stamp && a.path == b.path;
}

bool sameEntries(StateReader& a, StateReader& b) {
  if (a.Entries().size() != b.Entries().size()) return false;
  for (auto ia = a.Entries().begin(), ib = b.Entries().begin(); ia != a.Entries().end();
       ++ia, ++ib) {
    if (ia->first != ib->first || !same(ia->second, ib->second)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte sets the piece size; the text follows, after the header
  // when the second byte is even (so that most inputs reach the lines).
  const size_t piece = 1 + data[0] % 61;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (size > 1 && data[1] % 2 == 0) text.insert(0, tavo::state::StateFileHeader);

  StateReader whole;
  const bool wholeOk = whole.Feed(text);
  StateReader pieces;
  bool piecesOk = true;
  for (size_t at = 0; at < text.size() && piecesOk; at += piece) {
    piecesOk = pieces.Feed(std::string_view(text).substr(at, piece));
  }
  if (wholeOk != piecesOk || whole.HasHeader() != pieces.HasHeader()) std::abort();
  if (!wholeOk) return 0;
  if (whole.Lines() != pieces.Lines() || whole.Torn() != pieces.Torn()) std::abort();
  if (!sameEntries(whole, pieces)) std::abort();

  // What is kept, written again, reads back the same.
  std::string again(tavo::state::StateFileHeader);
  for (const auto& [id, e] : whole.Entries()) {
    again += tavo::state::FramedLine(tavo::state::AddLine(e));
    if (e.queued) {
      again += tavo::state::FramedLine(tavo::state::QueueLine(id, e.copiedAt, e.stamp));
    }
  }
  StateReader reread;
  if (!reread.Feed(again) || reread.Torn() || !sameEntries(whole, reread)) std::abort();
  return 0;
}
