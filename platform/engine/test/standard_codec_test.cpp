/*
 * Checks the codec from three sides: values survive encoding and decoding, chosen values give
 * exact bytes, and malformed bytes throw CodecError. The exact bytes matter because a round trip
 * alone would still pass if writer and reader changed in the same wrong way. The method codec is
 * tested the same way, with calls, result envelopes and well-formed values of the wrong type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quillmarsh/engine/standard_codec.h"

namespace quillmarsh {
namespace {

TEST(StandardMessageCodec, RoundTripsEveryKindOfValue) {
  // Covers the limits of the integer types, an empty text, a text with a zero byte inside, and
  // sizes that need each of the three size forms.
  const EncodableValue values[] = {
      EncodableValue(),
      true,
      false,
      std::int32_t(0),
      std::int32_t(-1),
      std::numeric_limits<std::int32_t>::max(),
      std::int64_t(1797316295123),
      std::numeric_limits<std::int64_t>::min(),
      3.25,
      -0.0,
      std::numeric_limits<double>::infinity(),
      "",
      "tel:+4930123456",
      std::string("Grüße \0 nul", 14),
      std::string(300, 'x'),      // two-byte size
      std::string(70000, 'y'),    // four-byte size
      std::vector<std::uint8_t>{0, 255, 7},
      std::vector<std::int32_t>{1, -2, 3},
      std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max()},
      std::vector<double>{0.5, -1e300},
      std::vector<float>{1.5f},
      EncodableList{"a", std::int32_t(1), EncodableList{EncodableValue()}},
      EncodableMap{{"id", "1"}, {"uri", "tel:123"}, {"receivedAt", std::int64_t(42)},
                   {std::int32_t(7), EncodableMap{}}},
  };
  for (const auto& value : values) {
    const auto bytes = StandardMessageCodec::encode(value);
    EXPECT_EQ(StandardMessageCodec::decode(bytes), value) << value.debugString();
  }
}

// Two rows show padding. The double has its type byte at 0, zeros up to offset 7 and its payload
// from 8; the int32 list has type and size at 0 and 1, two zeros, and its element from 4.
TEST(StandardMessageCodec, WritesTheExactBytes) {
  struct Case {
    EncodableValue value;
    ByteBuffer bytes;
  } cases[] = {
      {EncodableValue(), {0}},
      {true, {1}},
      {false, {2}},
      {std::int32_t(-2), {3, 0xfe, 0xff, 0xff, 0xff}},
      {std::int64_t(1) << 32, {4, 0, 0, 0, 0, 1, 0, 0, 0}},
      // The double is aligned to 8 from the start of the message.
      {1.0, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
      {"hé", {7, 3, 'h', 0xc3, 0xa9}},
      {EncodableList{std::int32_t(1), "a"}, {12, 2, 3, 1, 0, 0, 0, 7, 1, 'a'}},
      {EncodableMap{{"id", "7"}}, {13, 1, 7, 2, 'i', 'd', 7, 1, '7'}},
      {std::vector<std::int32_t>{5}, {9, 1, 0, 0, 5, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StandardMessageCodec::encode(c.value), c.bytes) << c.value.debugString();
  }
  ByteBuffer longText = StandardMessageCodec::encode(std::string(300, 'z'));
  // 300 is 0x012c, so the marker 254 is followed by 0x2c and then 0x01, low byte first.
  EXPECT_EQ((ByteBuffer{longText.begin(), longText.begin() + 4}), (ByteBuffer{7, 254, 0x2c, 0x01}));
}

TEST(StandardMessageCodec, RefusesBadBytesWithoutCrashingOrHugeAllocations) {
  // The oversized claims must fail on the comparison with the bytes left. The map row claims 65535
  // entries, which need at least 131070 bytes, and has none.
  const ByteBuffer bad[] = {
      {},                              // nothing
      {3, 1, 2},                       // truncated int32
      {7, 5, 'a'},                     // text shorter than its size
      {7, 255, 0xff, 0xff, 0xff, 0xff},  // four-gigabyte text claimed
      {12, 255, 0xff, 0xff, 0xff, 0x7f},  // two billion list elements claimed
      {13, 254, 0xff, 0xff},           // map with no entries present
      {99},                            // unknown type
      {5, 1, '1'},                     // big integers are not spoken here
      {0, 0},                          // trailing byte
      {6, 0, 0},                       // double without its padding and payload
  };
  for (const auto& bytes : bad) {
    EXPECT_THROW(StandardMessageCodec::decode(bytes), CodecError);
  }
  ByteBuffer deep(200, 12);  // lists inside lists, one element each
  // Each pair 12, 1 opens a list with one element, so 200 bytes describe 100 nested lists.
  for (std::size_t i = 1; i < deep.size(); i += 2) deep[i] = 1;
  EXPECT_THROW(StandardMessageCodec::decode(deep), CodecError);
}

TEST(StandardMethodCodec, EncodesCallsAndEnvelopes) {
  const auto call = StandardMethodCodec::encodeMethodCall({"acknowledge", EncodableList{"1"}});
  // The name is type 7, size 11 and its letters; the arguments follow directly as a list of one
  // text, with no separator between the two values.
  EXPECT_EQ(call, (ByteBuffer{7, 11, 'a', 'c', 'k', 'n', 'o', 'w', 'l', 'e', 'd', 'g', 'e', 12, 1,
                              7, 1, '1'}));
  const auto decoded = StandardMethodCodec::decodeMethodCall(call);
  EXPECT_EQ(decoded.method, "acknowledge");
  EXPECT_EQ(decoded.arguments, EncodableValue(EncodableList{"1"}));

  EXPECT_EQ(StandardMethodCodec::encodeResult(MethodResult::success("ok")),
            (ByteBuffer{0, 7, 2, 'o', 'k'}));
  // The two closing zeros are the null message and the null details.
  EXPECT_EQ(StandardMethodCodec::encodeResult(MethodResult::error("e", std::nullopt)),
            (ByteBuffer{1, 7, 1, 'e', 0, 0}));
  EXPECT_TRUE(StandardMethodCodec::encodeResult(MethodResult::notImplemented()).empty());

  const auto error = StandardMethodCodec::decodeResult(StandardMethodCodec::encodeResult(
      MethodResult::error("settings_failed", "Could not open settings.", std::int32_t(5))));
  EXPECT_EQ(error.kind, MethodResult::Kind::error);
  EXPECT_EQ(error.errorCode, "settings_failed");
  EXPECT_EQ(error.errorMessage, "Could not open settings.");
  EXPECT_EQ(error.errorDetails, EncodableValue(std::int32_t(5)));

  EXPECT_THROW(StandardMethodCodec::decodeResult({2}), CodecError);
  // All three error fields are present here, but the code is an int32 instead of text, so the type
  // check refuses it rather than a bounds check.
  EXPECT_THROW(StandardMethodCodec::decodeResult({1, 3, 0, 0, 0, 0, 0, 0}), CodecError);
  // A complete int32 stands where the method name must be text.
  EXPECT_THROW(StandardMethodCodec::decodeMethodCall({3, 1, 0, 0, 0}), CodecError);
}

}  // namespace
}  // namespace quillmarsh
