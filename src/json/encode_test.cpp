/*
 * Pins the encoder's output to exact text, so a change in number form, escaping, key order or
 * layout fails here. Tables of input and wanted text drive the number and string checks, while a
 * random sweep sends encoded numbers back through Decode. The remaining tests build or decode
 * whole values and compare their encoding with literals.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "json/json.h"

namespace tavo::json {
namespace {

using namespace std::literals;

TEST(EncodeNumberTest, ShortestRoundTripForm) {
  const struct {
    double in;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {17, "17"},
      {-17, "-17"},
      {100.0, "100"},
      {1.50, "1.5"},
      {48.1371540, "48.137154"},
      {0.1, "0.1"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {0.0000012345, "0.0000012345"},
      {0.0000001, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {123456789012345678.0, "123456789012345680"},
      {999999999999999900000.0, "999999999999999900000"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60
      {9007199254740993.0, "9007199254740992"},        // 2^53 + 1 is not a double
      {-123.456e-5, "-0.00123456"},
      {1.2345e-300, "1.2345e-300"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeNumber(c.in), c.want) << c.want;
  }
}

TEST(EncodeNumberTest, EveryFiniteDoubleReadsBackExactly) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    // Taking 64 random bits as a double spreads the samples over both signs and the whole exponent
    // range, which a uniform range of values would not.
    const double d = std::bit_cast<double>(rng());
    // An exponent field of all ones is a NaN or an infinity, about 1 sample in 2048; these are
    // written as null and cannot read back.
    if (!std::isfinite(d)) continue;
    const std::string text = EncodeNumber(d);
    const auto back = Decode(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().Message();
    // Comparing bits tells 0 from -0, which == on doubles treats as equal.
    ASSERT_EQ(std::bit_cast<uint64_t>(back->AsNumber()), std::bit_cast<uint64_t>(d)) << text;
  }
}

TEST(EncodeStringTest, WireEscaping) {
  // The sv suffix on the row starting with \0 keeps its length; as a plain C string it would be
  // empty.
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x1f\x0b"sv, R"("\u0000\u0001\u001f\u000b")"},
      {"<a> & b", R"("\u003ca\u003e \u0026 b")"},
      {"\x7f", "\"\x7f\""},
      {"\u00e9\u20ac\U0001F600\uFFFD", "\"\u00e9\u20ac\U0001F600\uFFFD\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},
      // Each byte that does not begin a well-formed UTF-8 sequence.
      {"\xff", R"("\ufffd")"},
      {"x\xe2\x82", R"("x\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80\xc3\xa9", "\"\\ufffd\u00e9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeString(c.in), c.want) << c.want;
  }
}

TEST(EncodeTest, CompactAndIndentedForms) {
  // pdf_dir is listed first but must come out last, since the map sorts the keys.
  const Value record(Object{
      {"pdf_dir", ""},
      {"api_key", "k<1>"},
      {"list", Array{1, true, nullptr, Array{}, Object{}}},
      {"nested", Object{{"z", 1.5}, {"a", Array{"x"}}}},
  });
  EXPECT_EQ(Encode(record), R"({"api_key":"k\u003c1\u003e","list":[1,true,null,[],{}],)"
                            R"("nested":{"a":["x"],"z":1.5},"pdf_dir":""})");
  EXPECT_EQ(EncodeIndented(record),
            "{\n"
            "  \"api_key\": \"k\\u003c1\\u003e\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    true,\n"
            "    null,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"a\": [\n"
            "      \"x\"\n"
            "    ],\n"
            "    \"z\": 1.5\n"
            "  },\n"
            "  \"pdf_dir\": \"\"\n"
            "}");
  EXPECT_EQ(Encode(Object{}), "{}");
  EXPECT_EQ(EncodeIndented(Object{}), "{}");
  EXPECT_EQ(EncodeIndented(Array{}), "[]");
  EXPECT_EQ(EncodeIndented(Value("a\nb")), R"("a\nb")");
  EXPECT_EQ(Encode(Value()), "null");
}

TEST(EncodeTest, KeysSortByBytesAndAreEscaped) {
  // std::string compares bytes as unsigned, so the empty key comes first, then B (0x42), a (0x61),
  // a&, b, and last the key starting with 0xC3.
  const Value v(Object{{"b", 1}, {"B", 2}, {"a&", 3}, {"\xc3\xa9", 4}, {"a", 5}, {"", 6}});
  EXPECT_EQ(Encode(v), "{\"\":6,\"B\":2,\"a\":5,\"a\\u0026\":3,\"b\":1,\"\xc3\xa9\":4}");
}

TEST(EncodeTest, DecodedDocumentReencodesSorted) {
  const auto v = Decode(R"( {"z": [1.0, 2.50, -0.0], "a": {"y": "\u003c", "x": 1e21}} )");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(Encode(*v), R"({"a":{"x":1e+21,"y":"\u003c"},"z":[1,2.5,-0]})");
}

}  // namespace
}  // namespace tavo::json
