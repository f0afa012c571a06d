// The checks of a handed-over phone link, before it reaches the queue.
#include "phone_link_copy_data.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmarsh::host {
namespace {

TEST(IsStrictUtf8, TakesWellFormedTextUpToU10FFFF) {
  const std::string good[] = {
      "",
      "tel:+4930555123",
      std::string("a\0b", 3),
      "\x7F",              // U+007F, the last one-byte form
      "\xC2\x80",          // U+0080, the first two-byte form
      "\xDF\xBF",          // U+07FF
      "\xE0\xA0\x80",      // U+0800, the first three-byte form
      "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
      "\xEE\x80\x80",      // U+E000, just above them
      "\xEF\xBF\xBF",      // U+FFFF
      "\xF0\x90\x80\x80",  // U+10000, the first four-byte form
      "\xF4\x8F\xBF\xBF",  // U+10FFFF, the last code point
      "callto:Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x98\x8E \xF0\x9F\x93\x9E",
  };
  for (const std::string& text : good) EXPECT_TRUE(IsStrictUtf8(text)) << text;
}

TEST(IsStrictUtf8, RefusesOverlongFormsSurrogatesAndWhatIsCutOrStray) {
  const std::string bad[] = {
      "\xC0\xAF",                  // "/" in two bytes
      "\xE0\x80\xAF",              // "/" in three bytes
      "\xF0\x80\x80\xAF",          // "/" in four bytes
      "\xC1\xBF",                  // U+007F in two bytes
      "\xE0\x9F\xBF",              // U+07FF in three bytes
      "\xF0\x8F\xBF\xBF",          // U+FFFF in four bytes
      "\xED\xA0\x80",              // U+D800, a high surrogate
      "\xED\xBF\xBF",              // U+DFFF, a low surrogate
      "\xED\xA0\xBD\xED\xB3\x9E",  // a surrogate pair written as two sequences
      "\xF4\x90\x80\x80",          // U+110000
      "\xF5\x80\x80\x80",          // beyond any code point
      "\xF8\x88\x80\x80\x80",      // a five-byte form
      "\xFF",
      "\x80",  // a continuation byte alone
      "tel:1\xBF",
      "\xE2\x98",          // cut at the end
      "\xE2\x98tel",       // cut in the middle
      "\xC3",              // a lead byte at the end
      "\xF0\x9F\x93",      // a four-byte form without its last byte
      "\xE2\x28\xA1",      // a second byte that is not a continuation byte
      "\xF0\x9F\x28\x9E",  // a third byte that is not
  };
  for (const std::string& text : bad) {
    EXPECT_FALSE(IsStrictUtf8(text)) << ::testing::PrintToString(text);
  }
}

TEST(PhoneLinkFromCopyData, TakesOnlyATaggedNulTerminatedLinkOfOneTo2048Bytes) {
  const std::string link = "tel:+4930555123";
  const std::string record = link + '\0';
  EXPECT_EQ(PhoneLinkFromCopyData(kPhoneLinkCopyDataTag, record.data(), record.size()), link);
  EXPECT_EQ(kPhoneLinkCopyDataTag, std::uintptr_t{'Q'} << 24 | std::uintptr_t{'M'} << 16 |
                                       std::uintptr_t{'S'} << 8 | std::uintptr_t{'H'});

  const std::string longest = std::string(2048, 'x') + '\0';
  EXPECT_EQ(PhoneLinkFromCopyData(kPhoneLinkCopyDataTag, longest.data(), longest.size()),
            longest.substr(0, 2048));
  const std::string one = std::string("7") + '\0';
  EXPECT_EQ(PhoneLinkFromCopyData(kPhoneLinkCopyDataTag, one.data(), one.size()), "7");

  const std::string tooLong = std::string(2049, 'x') + '\0';
  const std::string nulOnly(1, '\0');
  const std::string noNul = "tel:123";
  const std::string badUtf8 = std::string("tel:\xC0\xAF") + '\0';
  struct Case {
    const char* what;
    std::uintptr_t tag;
    const void* data;
    std::size_t count;
  } cases[] = {
      {"another tag", kPhoneLinkCopyDataTag + 1, record.data(), record.size()},
      {"the tag in the high bits", kPhoneLinkCopyDataTag << 8, record.data(), record.size()},
      {"no data", kPhoneLinkCopyDataTag, nullptr, record.size()},
      {"no bytes", kPhoneLinkCopyDataTag, record.data(), 0},
      {"only the NUL", kPhoneLinkCopyDataTag, nulOnly.data(), nulOnly.size()},
      {"2050 bytes", kPhoneLinkCopyDataTag, tooLong.data(), tooLong.size()},
      {"no final NUL", kPhoneLinkCopyDataTag, noNul.data(), noNul.size()},
      {"a count short of the NUL", kPhoneLinkCopyDataTag, record.data(), record.size() - 1},
      {"invalid UTF-8", kPhoneLinkCopyDataTag, badUtf8.data(), badUtf8.size()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PhoneLinkFromCopyData(c.tag, c.data, c.count), std::nullopt) << c.what;
  }
}

// A NUL inside the record is no end: the queue, not this check, refuses a link that holds one.
TEST(PhoneLinkFromCopyData, ReadsExactlyTheCountAndKeepsAnInnerNul) {
  const std::string record(
      "tel:1\0"
      "2\0",
      8);
  EXPECT_EQ(PhoneLinkFromCopyData(kPhoneLinkCopyDataTag, record.data(), record.size()),
            std::string("tel:1\0"
                        "2",
                        7));
  // Counted short, the record ends at the inner NUL: the bytes behind it are never read.
  EXPECT_EQ(PhoneLinkFromCopyData(kPhoneLinkCopyDataTag, record.data(), 6), "tel:1");
}

}  // namespace
}  // namespace quillmarsh::host
