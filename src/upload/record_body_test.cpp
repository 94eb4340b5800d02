#include "upload/record_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "async/executor.h"
#include "json/raw.h"
#include "json/stream.h"
#include "support/temp_dir.h"
#include "upload/mapping.h"
#include "upload/read_ahead.h"

namespace tavo::upload {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// All of `body`, read `piece` bytes at a time as the engine reads it: a
// body that has nothing ready yet is waited for until it says it has.
base::Result<std::string> drain(RequestBody& body, std::size_t piece, uint64_t from = 0) {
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
    if (!n.ok()) {
      body.OnReady(nullptr);
      return n.error();
    }
    if (*n == RequestBody::kNotReady) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return ready; });
      ready = false;
      continue;
    }
    if (*n == 0) break;
    out.append(buf.data(), *n);
    off += *n;
  }
  body.OnReady(nullptr);
  return out;
}

// The body as it was made before the extents: the record read in place
// without them.
std::string bodyWithoutExtents(const std::string& text) {
  const MappedRecord record{json::RawValue(text)};
  return json::EncodeAll([&] { return record.Body(); });
}

// Record texts of the shapes that cost the most to read and encode.
std::vector<std::pair<std::string, std::string>> shapes() {
  std::vector<std::pair<std::string, std::string>> out;
  std::string deep = R"({"q":"<end>"})";
  for (int i = 0; i < 997; ++i) {
    deep =
        R"({"z":0,"p":")" + std::string(100, 'x') + R"(","a":[1,{"b":2,"a":1}],"z":)" + deep + "}";
  }
  out.emplace_back("deep", R"({"casenumber":"F 2.5 240501 0042","caseinfo":)" + deep + "}");
  std::string wide = "{";
  for (int i = 0; i < 10000; ++i) {
    wide += "\"k" + std::to_string(i * 7919 % 50021) + "\":[" + std::to_string(i) + ",{}],";
  }
  out.emplace_back("wide", R"({"caseinfo":)" + wide + R"("end":null}})");
  out.emplace_back("duplicate keys",
                   R"({"caseinfo":{"b":1,"a":2,"b":{"x":[1,2],"x":3},"\u0061":4},)"
                   R"("caseinfo":{"c":[{"d":1,"d":2}]},"caseheadword":"a","caseheadword":"b",)"
                   R"("caseDepartments":[{"viewName":"A","caseVehicles":[{"viewName":"V"}]},)"
                   R"({"viewName":"A","viewName":""}]})");
  out.emplace_back("long strings", R"({"caseheadword":")" + std::string(200000, '<') +
                                       R"(\u00e9\ud83d\ude00",)" + R"("caseinfo":")" +
                                       std::string(100000, 'a') + "\\n" +
                                       std::string(100000, '\xff') + R"("})");
  return out;
}

TEST(RecordBodyTest, BodiesAreTheSameBytesWhateverTheShapeAndTheReads) {
  TempDir dir;
  async::Executor ex(2);
  for (const auto& [name, text] : shapes()) {
    SCOPED_TRACE(name);
    const std::string want = bodyWithoutExtents(text);
    const std::string path = dir.Write("r.json", text);
    auto built = buildJSONBody(path);
    ASSERT_TRUE(built.ok()) << built.error().Message();
    EXPECT_EQ(*built, want);
    auto file = base::WatchedFile::Open(path);
    ASSERT_TRUE(file.ok());
    auto body = NewRecordBody(*file, nullptr, {});
    ASSERT_TRUE(body.ok()) << body.error().Message();
    EXPECT_EQ((*body)->Size(), want.size());
    for (std::size_t piece : {std::size_t{4096}, std::size_t{100 * 1024}}) {
      auto direct = drain(**body, piece);
      ASSERT_TRUE(direct.ok());
      EXPECT_EQ(*direct, want) << "read directly in pieces of " << piece;
      auto ahead = ReadAhead(*body, ex);
      auto made = drain(*ahead, piece);
      ASSERT_TRUE(made.ok());
      EXPECT_EQ(*made, want) << "made ahead, read in pieces of " << piece;
      // Read again from the middle, then from the start, as a repeated
      // request would.
      auto tail = drain(*ahead, piece, want.size() / 2);
      ASSERT_TRUE(tail.ok());
      EXPECT_EQ(*tail, want.substr(want.size() / 2));
      made = drain(*ahead, piece);
      ASSERT_TRUE(made.ok());
      EXPECT_EQ(*made, want);
    }
  }
}

// Measuring and sending a record costs a bounded number of reads of each
// byte of it, however deep it nests (not as many as its depth).
TEST(RecordBodyTest, DeepRecordCostsItsSize) {
  TempDir dir;
  for (const auto& [name, text] : shapes()) {
    if (text.size() < 100000) continue;  // a small record's cost is mostly the mapping's
    SCOPED_TRACE(name);
    const std::string path = dir.Write("r.json", text);
    auto file = base::WatchedFile::Open(path);
    ASSERT_TRUE(file.ok());
    const uint64_t before = json::ScannedBytes();
    auto body = NewRecordBody(*file, nullptr, {});
    ASSERT_TRUE(body.ok());
    ASSERT_TRUE(drain(**body, 64 * 1024).ok());
    const double perByte = static_cast<double>(json::ScannedBytes() - before) / text.size();
    EXPECT_LE(perByte, 16.0) << "bytes read per byte of the record";
    RecordProperty(name, std::to_string(perByte));
  }
}

// A source that fails from a given offset on.
class FailingSource final : public RequestBody {
 public:
  explicit FailingSource(uint64_t failAt) : failAt_(failAt) {}
  uint64_t Size() const override { return 300 * 1024; }
  base::Result<std::size_t> Read(uint64_t offset, char* buf, std::size_t len) override {
    if (offset >= failAt_) return base::Error("read /x.pdf: input/output error");
    const std::size_t n = std::min<uint64_t>(len, failAt_ - offset);
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (offset + i) % 26);
    return n;
  }

 private:
  const uint64_t failAt_;
};

TEST(ReadAheadTest, SourceErrorsComeOutWhereTheyHappen) {
  async::Executor ex(2);
  for (uint64_t failAt : {uint64_t{0}, uint64_t{1000}, uint64_t{64 * 1024}, uint64_t{200000}}) {
    auto body = ReadAhead(std::make_shared<FailingSource>(failAt), ex);
    EXPECT_EQ(body->Size(), 300u * 1024);
    // The bytes before the failure go out, then the error.
    std::string got(failAt, '\0');
    std::size_t off = 0;
    while (off < failAt) {
      auto n = body->Read(off, got.data() + off, failAt - off);
      ASSERT_TRUE(n.ok());
      if (*n != RequestBody::kNotReady) off += *n;
    }
    for (std::size_t i = 0; i < failAt; ++i) ASSERT_EQ(got[i], 'a' + i % 26) << i;
    auto rest = drain(*body, 4096, failAt);
    ASSERT_FALSE(rest.ok());
    EXPECT_EQ(rest.error().Message(), "read /x.pdf: input/output error");
  }
}

// A source of `size` bytes that counts what it was asked for.
class CountingSource final : public RequestBody {
 public:
  explicit CountingSource(uint64_t size) : size_(size) {}
  uint64_t Size() const override { return size_; }
  base::Result<std::size_t> Read(uint64_t offset, char* buf, std::size_t len) override {
    const std::size_t n = std::min<uint64_t>(len, size_ - offset);
    std::fill_n(buf, n, 'x');
    made_ += n;
    return n;
  }
  // The pieces made once there are at least `want` (waited for up to 10 s,
  // however slow the executor) and 300 ms more have passed: more than
  // `want` shows, fewer only when the making has stalled for 10 s.
  uint64_t piecesMade(uint64_t want) const {
    for (int i = 0; i < 1000 && made_.load() < want * kReadAheadPiece; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
    return made_.load() / kReadAheadPiece;
  }

 private:
  const uint64_t size_;
  std::atomic<uint64_t> made_{0};
};

// Bodies of one share keep about kReadAheadSharedPieces ready together: each
// of many keeps one piece, a lone one kReadAheadPieces, and one left alone
// goes back to its full depth as it is read.
TEST(ReadAheadTest, BodiesOfOneShareKeepTheirPiecesTogether) {
  async::Executor ex(2);
  const uint64_t size = 16 * kReadAheadPiece;

  auto alone = std::make_shared<CountingSource>(size);
  auto aloneBody = ReadAhead(alone, ex);
  EXPECT_EQ(alone->piecesMade(kReadAheadPieces), kReadAheadPieces);

  auto share = std::make_shared<ReadAheadShare>();
  for (std::size_t i = 1; i < kReadAheadSharedPieces; ++i) share->Join();  // the others
  auto source = std::make_shared<CountingSource>(size);
  auto body = ReadAhead(source, ex, share);
  EXPECT_EQ(source->piecesMade(1), 1u);

  // The others end; once the ready piece has gone out, the body makes up
  // to its full depth again.
  for (std::size_t i = 1; i < kReadAheadSharedPieces; ++i) share->Leave();
  std::string piece(kReadAheadPiece, '\0');
  auto n = body->Read(0, piece.data(), piece.size());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, kReadAheadPiece);
  EXPECT_EQ(source->piecesMade(1 + kReadAheadPieces), 1 + kReadAheadPieces);
  body.reset();
  EXPECT_EQ(share->Depth(), kReadAheadPieces) << "a body that ended leaves the share";
}

TEST(ReadRecordTextTest, ReadsNoMoreThanTheSizeItWasOpenedWith) {
  TempDir dir;
  const std::string path = dir.Write("a.json", R"({"caseheadword":"tiny"}  )");
  auto file = base::WatchedFile::Open(path);
  ASSERT_TRUE(file.ok());
  // Rewritten in place, larger, after it was opened (and charged).
  std::ofstream(path, std::ios::trunc)
      << R"({"caseheadword":")" << std::string(1 << 20, 'x') << "\"}";
  auto text = readRecordText(*file);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), path + ": file changed size while it was read");
  auto body = NewRecordBody(*file, nullptr, {});
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Message(), path + ": file changed size while it was read");

  // One that shrank is read as it now is.
  dir.Write("b.json", R"({"caseheadword":"b"}     )");
  auto shrunk = base::WatchedFile::Open(dir.Join("b.json"));
  ASSERT_TRUE(shrunk.ok());
  dir.Write("b.json", R"({"caseheadword":"c"})");
  text = readRecordText(*shrunk);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, R"({"caseheadword":"c"})");
}

}  // namespace
}  // namespace tavo::upload
