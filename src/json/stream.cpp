#include "json/stream.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/utf8.h"

namespace tavo::json {
namespace {

// Strings are decoded and escaped this many bytes at a time; shorter ones
// in one go.
constexpr std::size_t kPiece = 16 * 1024;

// Four hexadecimal digits as a number (a checked text holds nothing else
// after "\u").
uint32_t hex4(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) {
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v << 4 | static_cast<uint32_t>(d & 0xF);
  }
  return v;
}

// The end of a piece of a string literal's characters from `from`: the
// first place at or after `from + kPiece` where the decoder also steps,
// never inside an escape, a surrogate pair or a UTF-8 sequence, so that
// each piece decodes to what it contributes to the whole.
std::size_t pieceEnd(std::string_view chars, std::size_t from) {
  const std::size_t target = from + kPiece;
  std::size_t i = from;
  while (i < chars.size() && i < target) {
    const auto c = static_cast<unsigned char>(chars[i]);
    if (c == '\\') {
      const bool unicode = i + 1 < chars.size() && chars[i + 1] == 'u';
      std::size_t len = unicode ? 6 : 2;
      // A high surrogate pairs with a low surrogate escape right after it.
      if (unicode && i + 12 <= chars.size() && chars[i + 6] == '\\' && chars[i + 7] == 'u') {
        const uint32_t hi = hex4(chars.substr(i + 2, 4));
        const uint32_t lo = hex4(chars.substr(i + 8, 4));
        if (hi >= 0xD800 && hi < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) len = 12;
      }
      i += len;
    } else if (c < 0x80) {
      ++i;
    } else {
      std::size_t len = 0;
      i += base::DecodeRune(chars.substr(i), len) >= 0 ? len : 1;
    }
  }
  return std::min(i, chars.size());
}

// The end of a piece of decoded (valid UTF-8) text: a character boundary.
std::size_t decodedPieceEnd(std::string_view s, std::size_t from) {
  std::size_t i = std::min(s.size(), from + kPiece);
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// A long string literal from the text, decoded and escaped piece by piece.
class RawStringProducer final : public Producer {
 public:
  explicit RawStringProducer(std::string_view literal)
      : chars_(literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0)) {}

  bool Next(Emitter& e) override {
    if (state_ == Open) {
      e.Text("\"");
      state_ = Chars;
    } else if (state_ == Chars && pos_ < chars_.size()) {
      const std::size_t end = pieceEnd(chars_, pos_);
      std::string literal = "\"";
      literal.append(chars_.substr(pos_, end - pos_)).append("\"");
      auto piece = Decode(literal);
      std::string out;
      if (piece.ok() && piece->IsString()) AppendEscaped(out, piece->AsString());
      e.Text(out);
      pos_ = end;
    } else if (state_ == Chars) {
      e.Text("\"");
      state_ = Done;
    } else {
      return false;
    }
    return true;
  }

 private:
  enum { Open, Chars, Done } state_ = Open;
  std::string_view chars_;
  std::size_t pos_ = 0;
};

// A long decoded string, escaped piece by piece.
class DecodedStringProducer final : public Producer {
 public:
  explicit DecodedStringProducer(std::string s) : s_(std::move(s)) {}

  bool Next(Emitter& e) override {
    if (done_) return false;
    std::string out;
    if (pos_ == 0) out += '"';
    const std::size_t end = decodedPieceEnd(s_, pos_);
    AppendEscaped(out, std::string_view(s_).substr(pos_, end - pos_));
    pos_ = end;
    if (pos_ == s_.size()) {
      out += '"';
      done_ = true;
    }
    e.Text(out);
    return true;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

class RawArrayProducer final : public Producer {
 public:
  explicit RawArrayProducer(RawValue v) : elements_(v) {}

  bool Next(Emitter& e) override {
    if (state_ == Open) {
      e.Text("[");
      state_ = Elements;
    } else if (state_ == Elements && elements_.Next()) {
      if (!first_) e.Text(",");
      first_ = false;
      e.Raw(elements_.value());
    } else if (state_ == Elements) {
      e.Text("]");
      state_ = Done;
    } else {
      return false;
    }
    return true;
  }

 private:
  enum { Open, Elements, Done } state_ = Open;
  ElementCursor elements_;
  bool first_ = true;
};

// An object with its members sorted by key, the last of duplicates kept.
// The key list is made on the first step and is all this costs: 16 bytes
// a member, plus the decoded text of keys that hold escapes.
class RawObjectProducer final : public Producer {
 public:
  explicit RawObjectProducer(RawValue v) : object_(v) {}

  bool Next(Emitter& e) override {
    const std::string_view text = object_.text();
    if (state_ == Open) {
      collect();
      e.Text("{");
      state_ = Key;
    } else if (state_ == Key && next_ < members_.size()) {
      const Member& m = members_[next_];
      if (next_ > 0) e.Text(",");
      e.Raw(RawValue(text.substr(m.keyPos, m.keyLen)));
      state_ = Value;
    } else if (state_ == Value) {
      const Member& m = members_[next_++];
      e.Text(":");
      e.Raw(object_.ValueAt(m.valuePos));
      state_ = Key;
    } else if (state_ == Key) {
      e.Text("}");
      state_ = Done;
      members_ = {};
      decodedKeys_ = {};
    } else {
      return false;
    }
    return true;
  }

 private:
  static constexpr uint32_t kPlain = std::numeric_limits<uint32_t>::max();
  struct Member {
    uint32_t keyPos, keyLen, valuePos;
    uint32_t decoded;  // index into decodedKeys_, or kPlain: the literal reads as written
  };

  std::string_view sortKey(const Member& m) const {
    if (m.decoded != kPlain) return decodedKeys_[m.decoded];
    return object_.text().substr(m.keyPos + 1, m.keyLen - 2);
  }

  void collect() {
    // Counted first, so the list is allocated once at its size: growing it
    // would hold up to three times as much for a moment.
    std::size_t count = 0;
    for (MemberCursor c(object_); c.Next();) ++count;
    members_.reserve(count);
    const char* base = object_.text().data();
    for (MemberCursor c(object_); c.Next();) {
      Member m{static_cast<uint32_t>(c.keyLiteral().data() - base),
               static_cast<uint32_t>(c.keyLiteral().size()),
               static_cast<uint32_t>(c.value().text().data() - base), kPlain};
      if (!IsPlainLiteral(c.keyLiteral())) {
        m.decoded = static_cast<uint32_t>(decodedKeys_.size());
        decodedKeys_.emplace_back(c.key());
      }
      members_.push_back(m);
    }
    // By key, then by position: the last of each run of equal keys wins.
    std::sort(members_.begin(), members_.end(), [this](const Member& a, const Member& b) {
      const int c = sortKey(a).compare(sortKey(b));
      return c != 0 ? c < 0 : a.valuePos < b.valuePos;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const bool lastOfRun =
          i + 1 == members_.size() || sortKey(members_[i]) != sortKey(members_[i + 1]);
      if (lastOfRun) members_[kept++] = members_[i];
    }
    members_.resize(kept);
  }

  enum { Open, Key, Value, Done } state_ = Open;
  RawValue object_;
  std::vector<Member> members_;
  std::vector<std::string> decodedKeys_;
  std::size_t next_ = 0;
};

}  // namespace

Emitter::Emitter(std::unique_ptr<Producer> root) { stack_.push_back(std::move(root)); }

std::size_t Emitter::Read(char* buf, std::size_t len) {
  std::size_t n = 0;
  while (n < len) {
    if (pendingPos_ < pending_.size()) {
      const std::size_t k = std::min(len - n, pending_.size() - pendingPos_);
      pending_.copy(buf + n, k, pendingPos_);
      pendingPos_ += k;
      n += k;
      continue;
    }
    pending_.clear();
    pendingPos_ = 0;
    if (stack_.empty()) break;
    // Next may push: the producer itself stays where it is on the heap.
    if (!stack_.back()->Next(*this)) stack_.pop_back();
  }
  return n;
}

void Emitter::String(std::string decoded) {
  if (decoded.size() > kPiece)
    return Push(std::make_unique<DecodedStringProducer>(std::move(decoded)));
  pending_ += '"';
  AppendEscaped(pending_, decoded);
  pending_ += '"';
}

void Emitter::Raw(RawValue v) {
  switch (v.kind()) {
    case RawValue::Kind::Null:
    case RawValue::Kind::Bool:
      pending_.append(v.text());
      return;
    case RawValue::Kind::Number: {
      const Value d = v.Decode();
      pending_.append(EncodeNumber(d.IsNumber() ? d.AsNumber() : 0));
      return;
    }
    case RawValue::Kind::String:
      if (v.text().size() > kPiece) return Push(std::make_unique<RawStringProducer>(v.text()));
      return String(v.AsString());
    default:
      return Push(RawProducer(v));
  }
}

std::unique_ptr<Producer> RawProducer(RawValue v) {
  if (v.IsArray()) return std::make_unique<RawArrayProducer>(v);
  if (v.IsObject()) return std::make_unique<RawObjectProducer>(v);
  // A scalar: one step that writes it.
  class Scalar final : public Producer {
   public:
    explicit Scalar(RawValue v) : v_(v) {}
    bool Next(Emitter& e) override {
      if (done_) return false;
      done_ = true;
      e.Raw(v_);
      return true;
    }

   private:
    RawValue v_;
    bool done_ = false;
  };
  return std::make_unique<Scalar>(v);
}

uint64_t EncodedLength(const ProducerFactory& make) {
  Emitter e(make());
  char buf[16 * 1024];
  uint64_t total = 0;
  while (std::size_t n = e.Read(buf, sizeof buf)) total += n;
  return total;
}

std::string EncodeAll(const ProducerFactory& make) {
  Emitter e(make());
  std::string out;
  char buf[16 * 1024];
  while (std::size_t n = e.Read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

}  // namespace tavo::json
