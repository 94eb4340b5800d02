#include "json/stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/json.h"
#include "json/raw.h"

namespace tavo::json {
namespace {

// The pulled encoding of `text`, read `chunk` bytes at a time, with the
// extents of its containers or without.
std::string pulled(std::string_view text, std::size_t chunk, bool withExtents = false) {
  const Extents extents(text);
  Emitter e(RawProducer(RawValue(text, withExtents ? &extents : nullptr)));
  std::string out, buf(chunk, '\0');
  while (std::size_t n = e.Read(buf.data(), chunk)) out.append(buf.data(), n);
  return out;
}

// What the tree encoder writes for `text`: the reference.
std::string encoded(std::string_view text) {
  auto v = Decode(text);
  EXPECT_TRUE(v.ok()) << text.substr(0, 80);
  return v.ok() ? Encode(*v) : "";
}

void expectSameAsTree(std::string_view text) {
  SCOPED_TRACE(std::string(text.substr(0, 80)));
  const std::string want = encoded(text);
  EXPECT_EQ(pulled(text, 16 * 1024), want);
  EXPECT_EQ(pulled(text, 7), want);
  EXPECT_EQ(pulled(text, 16 * 1024, true), want);
  EXPECT_EQ(EncodedLength([&] { return RawProducer(RawValue(text)); }), want.size());
}

TEST(StreamEncodeTest, SameBytesAsTheTreeEncoder) {
  const std::string_view cases[] = {
      "null",
      " true ",
      "false",
      "0",
      "-0",
      "1.50",
      "1e21",
      "1e-7",
      "1e-400",
      "123456789012345678901",
      R"("")",
      R"("a<b>&c\/\u2028\u2029")",
      R"("\ud83d\ude00 \ud83d x \ude00")",
      "\"bad \xff\xfe utf8 \xe2\x82\"",
      "[]",
      "{}",
      " [ 1 , [ ] , { } , \"x\" ] ",
      // Sorted keys, the last of duplicates, escaped keys equal to plain ones.
      R"({"b":1,"a":[true,null],"a":2})",
      R"({"\u0061":1,"a":2,"\u0062":3})",
      R"({"a":2,"\u0061":1})",
      R"({"z":{"y":1,"x":{"b":[{"d":1,"c":2}],"a":0}},"é":1,"e":2})",
      "{\"\xff\":1,\"\xfe\":2,\"a\\u00ff\":3}",
      R"({"caseinfo":{"z":[1.50],"a":{"y":null,"b":"<"}},"casecategory":["B",2]})",
  };
  for (std::string_view text : cases) expectSameAsTree(text);
}

// Long strings go out in pieces: escapes, surrogate pairs and multi-byte
// characters right at a piece's edge must come out as from the whole.
TEST(StreamEncodeTest, LongStringsCutAnywhereKeepTheirCharacters) {
  const std::string_view inserts[] = {
      "\\ud83d\\ude00", "\\u00e9",          "\\n", "\xe2\x82\xac", "\xff", "\xe2\x82",
      "\\ud83d",        "\xf0\x9f\x98\x80", "<"};
  for (std::string_view ins : inserts) {
    for (std::size_t at = 16 * 1024 - 13; at <= 16 * 1024 + 1; ++at) {
      std::string s = "\"" + std::string(at, 'a');
      s.append(ins).append(100, 'b').append("\"");
      const std::string want = encoded(s);
      ASSERT_EQ(pulled(s, 4096), want) << ins << " at " << at;
    }
  }
  expectSameAsTree("\"" + std::string(300 * 1000, '<') + "\"");
  std::string keyed =
      "{\"" + std::string(40 * 1000, 'k') + "\\u00e9\":\"" + std::string(70000, '&');
  expectSameAsTree(keyed + "\"}");
}

TEST(StreamEncodeTest, WideAndLongContainers) {
  std::string zeros = "[0", empties = "[[]", keys = "{";
  for (int i = 0; i < 100000; ++i) {
    zeros += ",0";
    empties += ",[]";
    keys += (i ? ",\"k" : "\"k") + std::to_string(i * 7919 % 100003) + "\":" + std::to_string(i);
  }
  expectSameAsTree(zeros + "]");
  expectSameAsTree(empties + "]");
  expectSameAsTree(keys + "}");
}

// Random documents of every shape, compared with the tree encoder.
TEST(StreamEncodeTest, RandomDocuments) {
  std::mt19937 rng(42);
  const std::string_view atoms[] = {"null",         "true",     "1.5e3", "-0.0", "\"x\"",
                                    "\"\\u00e9<\"", "\"\xff\"", "0.1",   "\"\""};
  const std::string_view keys[] = {"\"a\"", "\"b\"", "\"\\u0061\"", "\"\"", "\"\xc3\xa9\""};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    const unsigned pick = rng() % 4;
    if (depth > 4 || pick < 2) return std::string(atoms[rng() % std::size(atoms)]);
    std::string out(pick == 2 ? "[" : "{");
    const unsigned n = rng() % 5;
    for (unsigned i = 0; i < n; ++i) {
      if (i) out += " , ";
      if (pick == 3) out.append(keys[rng() % std::size(keys)]).append(" : ");
      out += gen(depth + 1);
    }
    return out + (pick == 2 ? "]" : "}");
  };
  for (int i = 0; i < 500; ++i) expectSameAsTree(gen(0));
}

// Texts nested as deep as the decoder allows, each about 1 MiB.
struct DeepCase {
  const char* name;
  std::string text;
};

std::vector<DeepCase> deepCases() {
  constexpr int kDepth = static_cast<int>(MaxNestingDepth) - 1;
  std::vector<DeepCase> cases;
  // An object at each level with a string beside the next level, keys out
  // of order and the next level the last of two duplicates.
  std::string levels = "{\"q\":[1,2,3]}";
  for (int i = 1; i < kDepth; ++i) {
    levels = "{\"z\":0,\"p\":\"" + std::string(1000, 'x') + "\",\"a\":[0,{}],\"z\":" + levels + "}";
  }
  cases.push_back({"an object and 1000 bytes at each level", std::move(levels)});
  // The bulk at the bottom, under bare arrays.
  std::string bottom = std::string(kDepth - 1, '[') + "\"" + std::string(1 << 20, 'y') + "\"" +
                       std::string(kDepth - 1, ']');
  cases.push_back({"1 MiB under 998 arrays", std::move(bottom)});
  // Many thin chains side by side: most containers small or without
  // content of their own.
  std::string chains = "[";
  const std::string chain =
      std::string(200, '[') + "{\"k\":\"" + std::string(100, 'c') + "\"}" + std::string(200, ']');
  while (chains.size() < (1u << 20)) chains += chain + ",";
  chains += "0]";
  cases.push_back({"thin chains 200 deep", std::move(chains)});
  // Wide objects of small containers, nested.
  std::string wide = "0";
  for (int i = 0; i < 20; ++i) {
    std::string next = "{";
    for (int k = 0; k < 2000; ++k) next += "\"k" + std::to_string(k * 37 % 2000) + "\":[{},[1]],";
    wide = next + "\"w\":" + wide + "}";
  }
  cases.push_back({"wide objects of small containers", std::move(wide)});
  return cases;
}

// Reading in place costs the text's size whatever its depth: each byte is
// looked at a bounded number of times (without the extents a value is read
// again at every level above it, about depth / 2 times on average).
TEST(StreamEncodeTest, DeepTextsCostTheirSizeNotSizeTimesDepth) {
  for (const DeepCase& c : deepCases()) {
    SCOPED_TRACE(c.name);
    const std::string want = encoded(c.text);
    const uint64_t before = ScannedBytes();
    const Extents extents(c.text);
    const RawValue v(c.text, &extents);
    EXPECT_EQ(EncodeAll([&] { return RawProducer(v); }), want);
    const double perByte = static_cast<double>(ScannedBytes() - before) / c.text.size();
    EXPECT_LE(perByte, 12.0) << "bytes read per byte of text";
    RecordProperty(c.name, std::to_string(perByte));
  }
}

TEST(RawValueTest, FindsMembersAsTheTreeDoes) {
  const std::string text = R"( {"a":1,"b":{"c":"x"},"a":[2],"\u0064":"d","e":null} )";
  const RawValue v(text);
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.Find("a")->text(), "[2]");
  EXPECT_EQ(v.Find("b")->Find("c")->AsString(), "x");
  EXPECT_EQ(v.Find("d")->AsString(), "d");
  EXPECT_EQ(v.Find("e")->kind(), RawValue::Kind::Null);
  EXPECT_FALSE(v.Find("x").has_value());
  EXPECT_FALSE(v.Find("a")->Find("a").has_value());  // not an object
  int elements = 0;
  for (ElementCursor c(*v.Find("a")); c.Next();) ++elements;
  EXPECT_EQ(elements, 1);
  for (ElementCursor c(v); c.Next();) ADD_FAILURE() << "an object has no elements";
}

}  // namespace
}  // namespace tavo::json
