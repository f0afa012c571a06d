// The command line's rules, natively and under Wine: the UTF-16 conversion and the phone link
// read from the whole tail.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmarsh::host {
namespace {

// One row for ExtractPhoneLink: `wellFormed` is the expected return value and `link` the expected
// output. An empty link goes with both results: a refused tail, and a good tail that simply
// carries no phone link, such as a file path.
struct LinkCase {
  const char* name;
  std::string commandLine;
  bool wellFormed;
  std::string link;
};

TEST(ExtractPhoneLink, ReadsOneLinkFromTheWholeTail) {
  // The 4 bytes of "tel:" count towards the limit, so this link is exactly 2048 bytes long; the
  // rows that append one more '1' must be refused.
  const std::string longest = "tel:" + std::string(kMaxPhoneLinkBytes - 4, '1');
  const std::vector<LinkCase> cases = {
      {"empty", "", true, ""},
      {"blanks and tabs only", " \t  \t", true, ""},
      {"the switch alone", "--phone-link", false, ""},
      {"the switch and blanks", "--phone-link   \t ", false, ""},
      {"the switch, a blank, a quoted link", "--phone-link \"tel:100\"", true, "tel:100"},
      {"the switch, a tab, a link", "--phone-link\ttel:100", true, "tel:100"},
      {"blanks and tabs trimmed at both ends", " \t--phone-link  tel:100 \t", true, "tel:100"},
      {"a quoted link without the switch", "\"tel:123\"", true, "tel:123"},
      {"capitals kept in the link", "TEL:123", true, "TEL:123"},
      {"callto in mixed case", "CallTo:alice", true, "CallTo:alice"},
      {"a blank inside the link", "tel:123 second", false, ""},
      {"a blank inside behind the switch", "--phone-link tel:1 2", false, ""},
      {"any scheme behind the switch", "--phone-link sip:100", true, "sip:100"},
      {"no scheme behind the switch", "--phone-link 100", true, "100"},
      {"two quotes behind the switch", "--phone-link \"\"", false, ""},
      {"two quotes without the switch", "\"\"", true, ""},
      {"an unclosed quote behind the switch", "--phone-link \"tel:1", false, ""},
      {"an unclosed quote without the switch", "\"tel:1", true, ""},
      {"a lone quote behind the switch", "--phone-link \"", false, ""},
      {"a lone quote without the switch", "\"", true, ""},
      {"a letter behind the switch", "--phone-linkx tel:1", true, ""},
      {"the switch in capitals is not the switch", "--PHONE-LINK tel:1", true, ""},
      {"2048 bytes", longest, true, longest},
      {"2049 bytes", longest + "1", false, ""},
      {"2049 bytes behind the switch", "--phone-link " + longest + "1", false, ""},
      {"a bare word", "hello", true, ""},
      {"a file path", "C:\\Users\\me\\notes.txt", true, ""},
      {"a quoted file path", "\"C:\\Program Files\\x.txt\"", true, ""},
      {"a quote inside the link", "tel:1\"2", false, ""},
      {"a carriage return inside", "tel:1\r2", false, ""},
      {"a line feed inside", "--phone-link tel:1\n2", false, ""},
      {"a quoted blank inside", "--phone-link \"tel:1 2\"", false, ""},
      {"a colon only behind the switch", "--phone-link :", true, ":"},
      {"UTF-8 kept as it is", "tel:\xC3\xA9", true, "tel:\xC3\xA9"},
  };
  for (const LinkCase& c : cases) {
    // Starts non-empty so that the rows expecting "" pass only when the function clears its
    // output, also when it refuses the tail.
    std::string link = "left over";
    EXPECT_EQ(ExtractPhoneLink(c.commandLine, link), c.wellFormed) << c.name;
    EXPECT_EQ(link, c.link) << c.name;
  }
}

struct Utf8Case {
  const char* name;
  std::u16string text;
  std::string utf8;
};

TEST(ToUtf8, ConvertsStrictlyUpToTheFirstNul) {
  // The NUL row gives its length, 5 + 1 + 5 = 11 units, because the constructor without a length
  // would stop at the NUL. The low surrogate's literal is split so that the "1" is not read as a
  // further digit of the hex escape.
  const std::vector<Utf8Case> cases = {
      {"empty", u"", ""},
      {"ASCII", u"--phone-link tel:1", "--phone-link tel:1"},
      {"two and three bytes", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
      {"a surrogate pair", u"\U0001F4DE", "\xF0\x9F\x93\x9E"},
      {"up to the NUL", std::u16string(u"tel:1\0tel:2", 11), "tel:1"},
      {"an unpaired high surrogate", u"tel:1 \xD83D", ""},
      {"a high surrogate before a letter", u"\xD83Dx tel:1", ""},
      {"an unpaired low surrogate",
       u"tel:\xDC00"
       u"1",
       ""},
  };
  for (const Utf8Case& c : cases) {
    // Only a pointer is passed, so the function must find the end of the text by its NUL. Bad
    // UTF-16 gives an empty string, not the part converted before the fault.
    EXPECT_EQ(ToUtf8(c.text.c_str()), c.utf8) << c.name;
  }
  EXPECT_EQ(ToUtf8(nullptr), "");
}

TEST(ToUtf8, ReadsAtMost32767Units) {
  // The text runs ten units past the limit and has no NUL before it, so only the limit can stop
  // the reading there.
  std::u16string text(kMaxCommandLineUnits + 10, u'a');
  EXPECT_EQ(ToUtf8(text.c_str()), std::string(kMaxCommandLineUnits, 'a'));
  // A pair cut by the limit leaves its high half unpaired.
  text[kMaxCommandLineUnits - 1] = 0xD83D;
  // D83D DCDE is the valid pair for U+1F4DE, but its low half sits at index 32767, the first unit
  // that is not read. The high half is then unpaired and the whole result is empty.
  text[kMaxCommandLineUnits] = 0xDCDE;
  EXPECT_EQ(ToUtf8(text.c_str()), "");
}

}  // namespace
}  // namespace quillmarsh::host
