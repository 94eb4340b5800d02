// Encoding pulled in pieces: the compact encoding of a value (with Encode's
// exact bytes: sorted keys, the last of duplicate keys, the wire escaping
// and number form) written into the reader's buffer a piece at a time, so
// that a body far larger than what it was made from never exists whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/raw.h"

namespace tavo::json {

class Emitter;

/// A value (or a run of values) written in steps. Each call of Next emits
/// one step into the emitter (text, a string, a raw value, a nested
/// producer) and returns true, or returns false, having emitted nothing,
/// once the producer is done.
class Producer {
 public:
  virtual ~Producer() = default;
  virtual bool Next(Emitter& e) = 0;
};

/// Runs a stack of producers and hands their output out in pieces. What it
/// holds at any time: the producers on its stack (a raw object's sorted key
/// list, 16 bytes a member, is the largest) and one piece of output of at
/// most a few hundred KiB, however long the whole encoding is.
/// Not thread-safe; one reader at a time.
class Emitter {
 public:
  explicit Emitter(std::unique_ptr<Producer> root);

  /// Up to `len` bytes of the encoding, continuing where the last call
  /// ended; fewer only at the end, 0 after it.
  std::size_t Read(char* buf, std::size_t len);

  // For producers, from within Next:
  /// Output as it stands (punctuation, a key already encoded).
  void Text(std::string_view text) { pending_.append(text); }
  /// A string value given decoded (valid UTF-8), written as Encode writes it.
  void String(std::string decoded);
  /// A value read in place, written as Encode(Decode(v.text())) would be.
  void Raw(RawValue v);
  /// A producer that runs to its end before the current one goes on.
  void Push(std::unique_ptr<Producer> p) { stack_.push_back(std::move(p)); }

 private:
  std::string pending_;
  std::size_t pendingPos_ = 0;
  std::vector<std::unique_ptr<Producer>> stack_;
};

/// The producer for `v`: the same bytes as Encode(Decode(v.text())).
std::unique_ptr<Producer> RawProducer(RawValue v);

/// Makes a new producer for the same value each time it is called.
using ProducerFactory = std::function<std::unique_ptr<Producer>()>;

/// The number of bytes the factory's producer writes (one pass through it).
uint64_t EncodedLength(const ProducerFactory& make);

/// The whole encoding as one string (for small values and tests).
std::string EncodeAll(const ProducerFactory& make);

}  // namespace tavo::json
