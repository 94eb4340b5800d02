/*
 * Checks the JSON decoder from the outside, comparing what Decode, Validate and DecodeMembers
 * return with expected values or complete error messages. The two large tables run each text
 * through Decode and Validate alike, so building a tree and merely checking a text must agree.
 * Other tests build texts at and past the nesting limit, long texts that would expose repeated
 * copying, and random or mutated bytes that go through decode, encode and decode again. The tests
 * share no state and can run in any order; the random ones seed their own generators, so a failing
 * input comes back on the next run.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "json/json.h"

namespace tavo::json {

// Failure output shows values as JSON.
void PrintTo(const Value& v, std::ostream* os) { *os << Encode(v); }

namespace {

using namespace std::literals;

struct ValidCase {
  std::string_view input;
  Value want;
};

TEST(DecodeTest, ValidTexts) {
  const ValidCase cases[] = {
      {"null", Value()},
      {" \t\r\n true \n", Value(true)},
      {"false", Value(false)},
      {"0", Value(0)},
      {"17", Value(17)},
      {"-12.5e-1", Value(-1.25)},
      {"1E2", Value(100)},
      {"1e+2", Value(100)},
      {"48.1371540", Value(48.137154)},
      {"123456789012345678", Value(123456789012345680.0)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
      {"1.7976931348623158e308", Value(1.7976931348623157e308)},  // rounds down to the max
      {"5e-324", Value(5e-324)},
      {"3e-324", Value(5e-324)},
      {"2.4e-324", Value(0)},  // nearer to zero than to the least denormal
      {"1e-400", Value(0)},
      {"0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0001",
       Value(0)},
      {R"("")", Value("")},
      {R"("a\"\\\/\b\f\n\r\t")", Value("a\"\\/\b\f\n\r\t")},
      {R"("\u0000")", Value("\0"s)},
      {R"("\u00e9\u20AC")", Value("\u00e9\u20ac")},
      {R"("\ud83d\ude00")", Value("\U0001F600")},
      {R"("\ud83d")", Value("\uFFFD")},
      {R"("\ude00x")", Value("\uFFFDx")},
      {R"("\ud83d\u0041")", Value("\uFFFDA")},
      {R"("\ud83d\ud83d\ude00")", Value("\uFFFD\U0001F600")},
      {R"("\ud83d\n")", Value("\uFFFD\n")},
      {"\"\xc3\xa9\x7f/\xf0\x9f\x98\x80\"", Value("\u00e9\x7f/\U0001F600")},
      // Every byte that does not begin a well-formed sequence becomes U+FFFD.
      {"\"\xff\"", Value("\uFFFD")},
      {"\"\xe2\x82"
       "A\"",
       Value("\uFFFD\uFFFDA")},
      {"\"\xed\xa0\x80\"", Value("\uFFFD\uFFFD\uFFFD")},            // encoded surrogate
      {"\"\xc0\xaf\"", Value("\uFFFD\uFFFD")},                      // overlong "/"
      {"\"\xf4\x90\x80\x80\"", Value("\uFFFD\uFFFD\uFFFD\uFFFD")},  // above U+10FFFF
      {"\"\x80\xc3\xa9\"", Value("\uFFFD\u00e9")},
      {"[]", Value(Array{})},
      {"{}", Value(Object{})},
      {" [ 1 , \"x\" , [ ] , { } ] ", Value(Array{1, "x", Array{}, Object{}})},
      {R"({"b":1,"a":[true,null]})", Value(Object{{"a", Array{true, nullptr}}, {"b", 1}})},
      {R"({"a":1,"a":{"x":1,"x":2}})", Value(Object{{"a", Object{{"x", 2}}}})},
      {R"({"\u0061":1,"a":2})", Value(Object{{"a", 2}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = Decode(c.input);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // Validate runs the same parser with building switched off, where strings and containers are
    // dropped as they are read, so acceptance has to be checked separately.
    EXPECT_TRUE(Validate(c.input).ok());
  }
}

// The sign bit is tested because -0.0 compares equal to 0.0. The first three texts are ordinary
// zeros for from_chars, while -1e-400 lies below the range of a double: its leading digit has
// exponent 0, and 0 - 400 is negative, so it counts as underflow and the sign is put back from the
// text.
TEST(DecodeTest, NegativeZeroKeepsItsSign) {
  for (std::string_view text : {"-0", "-0.0", "-0e5", "-1e-400"}) {
    const auto got = Decode(text);
    ASSERT_TRUE(got.ok()) << text;
    ASSERT_TRUE(got->IsNumber());
    EXPECT_TRUE(std::signbit(got->AsNumber())) << text;
  }
}

// A rejected text and its whole error message, offset included. Rewording a message in the decoder
// therefore means changing these rows too. An input with an embedded NUL needs the sv suffix, or
// the view would stop before that byte.
struct InvalidCase {
  std::string_view input;
  std::string_view want;
};

TEST(DecodeTest, InvalidTextsNameWhatAndWhere) {
  const InvalidCase cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t\r ", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", R"(invalid character '\xef' looking for beginning of value at offset 0)"},
      {"\f1", R"(invalid character '\f' looking for beginning of value at offset 0)"},
      {"\v1", R"(invalid character '\v' looking for beginning of value at offset 0)"},
      {"[1,x]", "invalid character 'x' looking for beginning of value at offset 3"},
      {"{} {}", "invalid character '{' after top-level value at offset 3"},
      {"[1]\0"sv, R"(invalid character '\x00' after top-level value at offset 3)"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string at offset 7"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at offset 1"},
      {"{'a':2}",
       R"(invalid character '\'' looking for beginning of object key string at offset 1)"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair at offset 7"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal at offset 2)"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal at offset 2)"},
      {"\"\x1f\"", R"(invalid character '\x1f' in string literal at offset 1)"},
      {R"("\x")", "invalid character 'x' in string escape code at offset 2"},
      {R"("\U00e9")", "invalid character 'U' in string escape code at offset 2"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape at offset 5)"},
      {R"("\ud83d\u12g4")",
       R"(invalid character 'g' in \u hexadecimal character escape at offset 11)"},
      {"-", "unexpected end of JSON input at offset 1"},
      {"-a", "invalid character 'a' in numeric literal at offset 1"},
      {"+1", "invalid character '+' looking for beginning of value at offset 0"},
      {".5", "invalid character '.' looking for beginning of value at offset 0"},
      {"1.", "unexpected end of JSON input at offset 2"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e", "unexpected end of JSON input at offset 2"},
      {"1e+", "unexpected end of JSON input at offset 3"},
      {"1ex", "invalid character 'x' in exponent of numeric literal at offset 2"},
      {"0x10", "invalid character 'x' after top-level value at offset 1"},
      {"1e400", "number 1e400 out of range of a 64-bit float at offset 0"},
      {"[-1.8e308]", "number -1.8e308 out of range of a 64-bit float at offset 1"},
      {"1000000000000000000000000000000000000000000000000000000000000e300",
       "number 1000000000000000000000000000000000000... out of range of a 64-bit float at offset "
       "0"},
      {"tru", "unexpected end of JSON input at offset 3"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u') at offset 2"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l') at offset 3"},
      {"fals", "unexpected end of JSON input at offset 4"},
      {"NaN", "invalid character 'N' looking for beginning of value at offset 0"},
      {"Infinity", "invalid character 'I' looking for beginning of value at offset 0"},
      {R"({"a":1)", "unexpected end of JSON input at offset 6"},
      {R"({"a")", "unexpected end of JSON input at offset 4"},
      {R"("abc)", "unexpected end of JSON input at offset 4"},
      {R"("abc\)", "unexpected end of JSON input at offset 5"},
      {R"("\u12)", "unexpected end of JSON input at offset 5"},
      {"[", "unexpected end of JSON input at offset 1"},
      {"{", "unexpected end of JSON input at offset 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = Decode(c.input);
    // The streamed text is evaluated only when the assertion fails, that is, when there is a value
    // to show.
    ASSERT_FALSE(got.ok()) << Encode(*got);
    EXPECT_EQ(got.error().Message(), c.want);
    // Checking without building finds the same fault at the same place.
    const auto checked = Validate(c.input);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().Message(), c.want);
  }
}

// Runs `fn` on a thread whose stack is only `stackBytes` large.
void runOnSmallStack(size_t stackBytes, std::function<void()> fn) {
  // The ASSERT macros return from the enclosing function, which is why this helper returns void
  // and reports a failed setup through the test framework.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
  pthread_t thread;
  // Without captures the lambda converts to the plain function pointer that pthread_create takes;
  // the work to do travels through the void pointer instead.
  const auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  // The new thread gets the address of the parameter fn, so the join below must come before this
  // function returns.
  ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(DecodeTest, DeepestTreesStayWellWithinAThreadStack) {
  // At the depth limit, every recursive operation on the tree (copy,
  // compare, encode, destroy) fits in half of a default 8 MiB thread stack,
  // even unoptimised (about 2 MiB are needed then).
  runOnSmallStack(4 << 20, [] {
    // The innermost pair is an empty array, which is finished without a frame being pushed, so
    // this text leaves at most one frame fewer than the limit open.
    const std::string arrays =
        std::string(MaxNestingDepth, '[') + std::string(MaxNestingDepth, ']');
    // Here the innermost object holds a member, so the stack of open containers fills to exactly
    // the limit. Neither text has whitespace, because the compact encoding is compared with it
    // byte for byte below.
    std::string objects;
    for (size_t i = 0; i < MaxNestingDepth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(MaxNestingDepth, '}');
    for (const std::string& text : {arrays, objects}) {
      const auto got = Decode(text);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      const Value copy = *got;
      EXPECT_TRUE(copy == *got);
      EXPECT_EQ(Encode(copy), text);
      const auto indented = Decode(EncodeIndented(copy));
      ASSERT_TRUE(indented.ok()) << indented.error().Message();
      EXPECT_TRUE(*indented == copy);
    }
  });
}

// The limit is written out as numbers here, so changing MaxNestingDepth means changing these
// lengths and offsets. The depth check comes before the bracket is consumed: brackets 0 to 999
// each open a frame, and the one at offset 1000 is refused.
TEST(DecodeTest, NestingBeyondTheLimitFailsWithoutRecursion) {
  const std::string tooDeep = std::string(1001, '[') + std::string(1001, ']');
  auto got = Decode(tooDeep);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "exceeded max nesting depth of 1000 at offset 1000");
  // The object takes one of the 1000 levels and its opening text is 5 bytes long, so 999 arrays
  // fit at offsets 5 to 1003 and the next bracket fails at 1004.
  got = Decode(R"({"a":)" + tooDeep + "}");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "exceeded max nesting depth of 1000 at offset 1004");
  // Far deeper, unterminated input fails at the same place instead of
  // exhausting the stack.
  got = Decode(std::string(5'000'000, '['));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "exceeded max nesting depth of 1000 at offset 1000");
}

TEST(DecodeTest, LargeInputsDecodeInLinearTime) {
  // Quadratic string building or re-scanning would not finish these.
  std::string escapes = "\"";
  // Each round adds 4 input bytes, an escape that ends the current run and a two-byte character
  // that begins the next one. They decode to 1 + 2 = 3 bytes, hence 3,000,000 in total.
  for (int i = 0; i < 1'000'000; ++i) escapes += "\\n\xc3\xa9";
  escapes += '"';
  auto got = Decode(escapes);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->AsString().size(), 3'000'000u);

  std::string array = "[";
  for (int i = 0; i < 500'000; ++i) array += i == 0 ? "1.5" : ",1.5";
  array += ']';
  got = Decode(array);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->AsArray().size(), 500'000u);
}

// The key b must appear twice, while the inner x keeps only its last value: members go to the list
// only when the top-level object is the sole open container, and deeper objects still overwrite
// duplicates.
TEST(DecodeMembersTest, KeepsTopLevelMembersInDocumentOrder) {
  const auto got = DecodeMembers(R"( {"b":1,"a":{"x":1,"x":2},"b":null} )");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const std::vector<Member> want = {{"b", 1}, {"a", Object{{"x", 2}}}, {"b", nullptr}};
  EXPECT_EQ(*got, want);
}

// A top-level null counts as an object without members. Arrays and scalars, which Decode accepts,
// are refused here by the ReadObjectText call that DecodeMembers makes before decoding.
TEST(DecodeMembersTest, TopLevelMustBeObjectOrNull) {
  auto got = DecodeMembers(" null ");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  got = DecodeMembers("{}");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());

  const InvalidCase cases[] = {
      {" [] ", "expected an object at top level, found array at offset 1"},
      {R"("x")", "expected an object at top level, found string at offset 0"},
      {"\n1", "expected an object at top level, found number at offset 1"},
      {"true", "expected an object at top level, found boolean at offset 0"},
      {"", "unexpected end of JSON input"},
      {R"({"a":1}x)", "invalid character 'x' after top-level value at offset 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    got = DecodeMembers(c.input);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Arbitrary bytes never crash the decoder, and whatever it accepts encodes
// to a text that decodes to the same value.
void checkRoundTrip(std::string_view input) {
  const auto got = Decode(input);
  if (!got.ok()) {
    EXPECT_FALSE(got.error().Message().empty());
    return;
  }
  // The first encoding is the reference, not the input, since decoding discards whitespace and
  // repeated keys and replaces malformed UTF-8.
  const std::string encoded = Encode(*got);
  const auto again = Decode(encoded);
  // A failure leaves only this helper, so the calling loop goes on to its next input.
  ASSERT_TRUE(again.ok()) << encoded << ": " << again.error().Message();
  EXPECT_EQ(Encode(*again), encoded);
}

TEST(DecodeTest, BinaryJunkNeverCrashes) {
  std::mt19937 rng(20240501);
  // Drawing from JSON punctuation, digits, literal letters and a few UTF-8 lead bytes gets more
  // inputs past their first byte than uniform noise does.
  const std::string_view alphabet = "{}[]:,\"\\u0123456789.eE+-truefalsnl \t\n\xff\xc3\xa9\xed\xf0";
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 39, so empty input is covered too.
    std::string input(rng() % 40, '\0');
    const bool anyByte = i % 2 == 0;
    for (char& c : input) {
      c = anyByte ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    }
    checkRoundTrip(input);
  }
}

TEST(DecodeTest, MutatedDocumentsNeverCrash) {
  const std::string seed =
      R"({"casenumber":"B 1.23 240501 17","caselat":48.137154,"list":[1,-2.5e-7,true,null,)"
      R"("\ud83d\ude00\u00e9",{"x":{"y":[]}}],"s":"a\"b\\c\n"})";
  // If the seed itself were rejected, most mutations would be as well, and the round trip would
  // hardly be exercised.
  ASSERT_TRUE(Decode(seed).ok());
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string input = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % input.size();
      switch (rng() % 3) {
        case 0:
          input[at] = static_cast<char>(rng());
          break;
        case 1:
          // Removes 1 to 8 bytes; erase stops at the end of the string, and the position is below
          // the size, so it does not throw.
          input.erase(at, 1 + rng() % 8);
          break;
        default:
          input.insert(at, 1, static_cast<char>(rng()));
      }
      // The next edit takes a remainder by the size, which must not be zero.
      if (input.empty()) input = "x";
    }
    checkRoundTrip(input);
  }
}

}  // namespace
}  // namespace tavo::json
