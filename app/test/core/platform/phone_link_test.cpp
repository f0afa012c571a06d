/*
 * Runs PhoneLink::parse over a table of tel: and callto: links and compares each result with the
 * number and context, or the refusal sentence, given in its row. outcome() turns what the parser
 * did into one string and expected() does the same for the row, so a wrong number, a wrong
 * sentence and a refusal in place of a number all show up as a difference between two texts. The
 * rows follow the order of the parser's checks, and some carry two faults to fix which one is
 * reported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/platform/phone_link.h"

namespace quillmarsh {
namespace {

// The sentences are written out here instead of being taken from the parser, so a change of
// wording there makes the rows fail.
const char kInvalidLink[] = "Invalid phone link.";
const char kScheme[] = "Only tel: and numeric callto: links are supported.";
const char kFragment[] = "Phone-link fragments are not supported.";
const char kEncoding[] = "Invalid phone-link encoding.";
const char kNoNumber[] = "The link must contain a phone number.";
const char kParameter[] = "Invalid phone-link parameter.";
const char kUnsupportedParameter[] =
    "This phone-link parameter is not supported. Use the dialer instead.";
const char kContext[] = "Unsupported phone context.";
const char kQuery[] = "Unsupported phone-link query.";
const char kNotAPhoneNumber[] = "The contact link must identify a phone number.";

// A row for an accepted link fills `number` and perhaps `context`; a row for a refused one leaves
// them empty and sets `refusal`. A non-empty `refusal` is what marks the row as refused.
struct Case {
  std::string name;
  QString link;
  // The number and context of an accepted link, or the refusal.
  QString number{};
  // No value means that the link has no context, which is not the same as an empty one: an empty
  // context would still add " context " to the compared text.
  std::optional<QString> context{};
  QString refusal{};
};

// Built as QString: g++ 12 at -O3 reports a false -Wrestrict on std::string concatenation.
QString outcome(const QString& link) {
  // Only the parser's own exception type is turned into text; any other escapes and fails the
  // test.
  try {
    const PhoneLink parsed = PhoneLink::parse(link);
    return "number " + parsed.number +
           (parsed.phoneContext ? " context " + *parsed.phoneContext : QString());
  } catch (const PhoneLinkFormatException& refused) {
    // Callers may read the sentence through either function, so both have to give the same words.
    EXPECT_EQ(refused.what(), refused.message().toStdString());
    return "refused: " + refused.message();
  }
}

// Has to build its text exactly as outcome() does; a change to the format of one needs the same
// change in the other.
QString expected(const Case& c) {
  if (!c.refusal.isEmpty()) return "refused: " + c.refusal;
  return "number " + c.number + (c.context ? " context " + *c.context : QString());
}

QString digits(int n) {
  return QString(n, u'7');
}

// "tel:" and digits up to `length` UTF-16 code units, with the query padding the rest so that
// the number itself stays valid.
QString linkOfLength(qsizetype length) {
  // The fixed part is 53 units long, so a length of 2048 appends 1995 times "x". The length must
  // be above 53, because an empty contactIdentifier is refused.
  QString link = QStringLiteral("tel:5550100?handleType=phoneNumber&contactIdentifier=");
  link.append(QString(length - link.size(), u'x'));
  return link;
}

// Rows with two faults pin the order of the checks. "tel:bob?handleType=emailAddress" has a bad
// number too, but gets the sentence about the contact, so the query is judged before the number. A
// control character is refused with a different sentence depending on where it stands: raw in the
// link it makes the link invalid, as %0A in a query value it is a query fault, and as %0A in the
// number there is no phone number.
TEST(PhoneLinkTest, ParsesOrRefusesEachFormWithItsSentence) {
  // A raw space is refused before anything is decoded, while an escaped one is dropped as a
  // separator: "tel:555%20010%200" decodes to "555 010 0" and gives 5550100. The limit of 32
  // counts digits only, so a plus sign may stand before them. The literal with \x01 is split in
  // two because a hex escape takes in every hex digit that follows, and would swallow the 0100.
  const Case cases[] = {
      // Accepted forms.
      {"plain international", "tel:+15550100", "+15550100"},
      {"separators are removed", "tel:+1-(555).010-0", "+15550100"},
      {"escaped spaces are removed", "tel:555%20010%200", "5550100"},
      {"escaped no-break spaces are removed", "tel:555%C2%A0010%E2%80%AF0", "5550100"},
      {"scheme in any letter case", "CallTo:5550100", "5550100"},
      {"callto with slashes", "callto://5550100", "5550100"},
      {"plus stays plus", "tel:%2B15550100", "+15550100"},
      {"local number with context in lower case", "tel:5550100;Phone-Context=Example.COM",
       "5550100", "example.com"},
      {"contact metadata is validated and dropped",
       "tel:5550100?handleType=phoneNumber&contactIdentifier=A%2BB+C", "5550100"},
      {"32 digits", "tel:+" + digits(32), "+" + digits(32)},
      {"2048 units pass the length check", linkOfLength(2048), "5550100"},
      // Step 1: length and control characters.
      {"2049 units", linkOfLength(2049), "", {}, kInvalidLink},
      {"space between digit groups", "tel:555 0100", "", {}, kInvalidLink},
      {"control character",
       QString("tel:555\x01"
               "0100"),
       "",
       {},
       kInvalidLink},
      {"delete character", QString("tel:555\x7f"), "", {}, kInvalidLink},
      {"nul character", QString("tel:5") + QChar(0), "", {}, kInvalidLink},
      // Step 2: scheme.
      {"other scheme", "sip:5550100@example.com", "", {}, kScheme},
      {"no colon", "5550100", "", {}, kScheme},
      {"scheme with a suffix", "tel2:5550100", "", {}, kScheme},
      // Step 4: fragment, even behind a query.
      {"fragment", "tel:5550100#x", "", {}, kFragment},
      {"fragment behind a query", "tel:5550100?handleType=phoneNumber#x", "", {}, kFragment},
      // Step 5: the query, checked before the number.
      {"bare question mark", "tel:5550100?", "", {}, kQuery},
      {"query field without a value", "tel:5550100?handleType", "", {}, kQuery},
      {"query field with two equals signs", "tel:5550100?handleType=phone=Number", "", {}, kQuery},
      {"repeated name",
       "tel:5550100?handleType=phoneNumber&handleType=phoneNumber",
       "",
       {},
       kQuery},
      {"other name", "tel:5550100?handleType=phoneNumber&x=1", "", {}, kQuery},
      {"names compare with letter case", "tel:5550100?handletype=phoneNumber", "", {}, kQuery},
      {"empty value", "tel:5550100?handleType=phoneNumber&contactIdentifier=", "", {}, kQuery},
      {"control character in a value",
       "tel:5550100?handleType=phoneNumber&contactIdentifier=%0A",
       "",
       {},
       kQuery},
      {"bad escape in the query", "tel:5550100?handleType=phone%zzNumber", "", {}, kEncoding},
      {"no handle type", "tel:5550100?contactIdentifier=abc", "", {}, kNotAPhoneNumber},
      {"other handle type", "tel:5550100?handleType=emailAddress", "", {}, kNotAPhoneNumber},
      {"query reported before the number",
       "tel:bob?handleType=emailAddress",
       "",
       {},
       kNotAPhoneNumber},
      // Step 6: strict decoding.
      {"percent without digits", "tel:555%", "", {}, kEncoding},
      {"percent with one digit", "tel:555%2", "", {}, kEncoding},
      {"percent with non-hex digits", "tel:555%G1", "", {}, kEncoding},
      {"lone continuation byte", "tel:555%80", "", {}, kEncoding},
      {"truncated sequence", "tel:555%C2", "", {}, kEncoding},
      {"truncated sequence before a literal", "tel:555%E2%80A", "", {}, kEncoding},
      {"overlong form", "tel:555%C0%B0", "", {}, kEncoding},
      {"overlong three-byte form", "tel:555%E0%80%B0", "", {}, kEncoding},
      {"surrogate", "tel:555%ED%A0%80", "", {}, kEncoding},
      {"beyond U+10FFFF", "tel:555%F4%90%80%80", "", {}, kEncoding},
      {"raw non-ASCII character", QString::fromUtf16(u"tel:555\u00e9"), "", {}, kEncoding},
      // Step 7: the number.
      {"nothing behind the colon", "tel:", "", {}, kNoNumber},
      {"33 digits", "tel:+" + digits(33), "", {}, kNoNumber},
      {"a person instead of a number", "callto://alice.smith", "", {}, kNoNumber},
      {"two plus signs", "tel:++1555", "", {}, kNoNumber},
      {"only separators", "tel:-().", "", {}, kNoNumber},
      {"escaped control character", "tel:5550100%0A", "", {}, kNoNumber},
      {"escaped control character in a parameter",
       "tel:5550100;phone-context=a%09b",
       "",
       {},
       kNoNumber},
      // Step 8: parameters.
      {"trailing semicolon", "tel:5550100;", "", {}, kParameter},
      {"parameter without a value", "tel:5550100;phone-context=", "", {}, kParameter},
      {"parameter without equals sign", "tel:5550100;phone-context", "", {}, kParameter},
      {"other parameter", "tel:5550100;ext=12", "", {}, kUnsupportedParameter},
      {"context on an international number",
       "tel:+15550100;phone-context=example.com",
       "",
       {},
       kContext},
      {"second context", "tel:5550100;phone-context=a.com;phone-context=b.com", "", {}, kContext},
      {"context with other characters", "tel:5550100;phone-context=%2B1", "", {}, kContext},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a failure. The texts are compared as std::string,
    // which GoogleTest prints readably, and the row's name and link are added because the rows
    // share this one line.
    EXPECT_EQ(outcome(c.link).toStdString(), expected(c).toStdString())
        << c.name << ": " << c.link.toStdString();
  }
}

}  // namespace
}  // namespace quillmarsh
