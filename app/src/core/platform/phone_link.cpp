/*
 * Parses tel: and callto: links into a bare number and an optional lowercased phone context,
 * throwing PhoneLinkFormatException for whatever it does not recognise. The raw text is checked
 * first for length, control characters, scheme and fragment; then the query is validated and cut
 * off. Only after that is the remainder percent-decoded and split into number and parameters, so
 * the number and context checks see the decoded characters.
 */
#include "core/platform/phone_link.h"

#include <algorithm>

#include <QList>
#include <QStringList>

namespace quillmarsh {

namespace {

const QString kInvalidLink = QStringLiteral("Invalid phone link.");
const QString kUnsupportedScheme =
    QStringLiteral("Only tel: and numeric callto: links are supported.");
const QString kFragment = QStringLiteral("Phone-link fragments are not supported.");
const QString kEncoding = QStringLiteral("Invalid phone-link encoding.");
const QString kNoNumber = QStringLiteral("The link must contain a phone number.");
const QString kInvalidParameter = QStringLiteral("Invalid phone-link parameter.");
const QString kUnsupportedParameter =
    QStringLiteral("This phone-link parameter is not supported. Use the dialer instead.");
const QString kUnsupportedContext = QStringLiteral("Unsupported phone context.");
const QString kUnsupportedQuery = QStringLiteral("Unsupported phone-link query.");
const QString kNotAPhoneNumber = QStringLiteral("The contact link must identify a phone number.");

[[noreturn]] void refuse(const QString& message) {
  throw PhoneLinkFormatException(message);
}

bool isControl(char16_t c) {
  return c <= 0x1F || c == 0x7F;
}

bool holdsControl(const QString& text) {
  for (const QChar c : text) {
    if (isControl(c.unicode())) return true;
  }
  return false;
}

int hexValue(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape "%XX" at `at`, or -1 when there is none.
int escapedByte(const QString& text, qsizetype at) {
  // The bounds test makes a truncated escape such as "%4" at the end of the text yield -1 instead
  // of reading past it.
  if (at + 2 >= text.size() || text[at] != u'%') return -1;
  const int high = hexValue(text[at + 1].unicode());
  const int low = hexValue(text[at + 2].unicode());
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Strict percent-decoding of a URI component: the text must be ASCII, every "%" must begin an
// escape of two hexadecimal digits, and the escapes must spell well-formed UTF-8 one character at
// a time (no overlong forms, no surrogates, nothing above U+10FFFF, no stray continuation bytes).
// With `plusIsSpace` (query components) "+" becomes a space. Any failure is the encoding refusal.
QString percentDecode(const QString& text, bool plusIsSpace) {
  QString out;
  out.reserve(text.size());
  qsizetype i = 0;
  while (i < text.size()) {
    const char16_t c = text[i].unicode();
    // Characters beyond ASCII are accepted only as escapes; a raw one is refused.
    if (c > 0x7F) refuse(kEncoding);
    if (c != u'%') {
      out.append(plusIsSpace && c == u'+' ? QChar(u' ') : QChar(c));
      ++i;
      continue;
    }
    const int lead = escapedByte(text, i);
    if (lead < 0) refuse(kEncoding);
    i += 3;
    int extra = 0;
    char32_t scalar = 0;
    // The allowed range of the second byte narrows for the leads that could spell overlong
    // forms, surrogates or values beyond U+10FFFF.
    int secondLow = 0x80;
    int secondHigh = 0xBF;
    if (lead < 0x80) {
      // A single-byte escape such as "%20" is complete here: extra stays 0 and the loop below is
      // skipped.
      scalar = char32_t(lead);
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      scalar = char32_t(lead & 0x1F);
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      scalar = char32_t(lead & 0x0F);
      if (lead == 0xE0) secondLow = 0xA0;
      if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      scalar = char32_t(lead & 0x07);
      if (lead == 0xF0) secondLow = 0x90;
      if (lead == 0xF4) secondHigh = 0x8F;
    } else {
      // Reached for 0x80 to 0xC1, which are stray continuation bytes or overlong leads, and for
      // 0xF5 and above.
      refuse(kEncoding);
    }
    for (int k = 0; k < extra; ++k) {
      const int next = escapedByte(text, i);
      const int low = k == 0 ? secondLow : 0x80;
      const int high = k == 0 ? secondHigh : 0xBF;
      // A missing escape gives -1, which is below low, so a cut-off sequence is refused here too.
      // "%ED%A0%80" fails because 0xA0 exceeds the narrowed limit 0x9F.
      if (next < low || next > high) refuse(kEncoding);
      // Each continuation byte adds six bits: for "%C2%A0" the lead leaves 0x02, and (0x02 << 6) |
      // 0x20 gives U+00A0.
      scalar = (scalar << 6) | char32_t(next & 0x3F);
      i += 3;
    }
    out.append(QString::fromUcs4(&scalar, 1));
  }
  return out;
}

// The query behind the first "?": only the contact metadata that address books add to a phone
// link, and only when it names a phone number. Its values are not used.
void validateContactMetadata(const QString& query) {
  std::optional<QString> handleType;
  bool sawContactIdentifier = false;
  // Fields are split before decoding, so an escaped "&" or "=" stays part of its value. An empty
  // query gives one empty field, which the size test refuses.
  for (const QString& field : query.split(u'&')) {
    const QStringList pair = field.split(u'=');
    if (pair.size() != 2) refuse(kUnsupportedQuery);
    const QString name = percentDecode(pair[0], true);
    const QString value = percentDecode(pair[1], true);
    const bool isHandleType = name == u"handleType";
    const bool isContactIdentifier = name == u"contactIdentifier";
    const bool repeated =
        (isHandleType && handleType) || (isContactIdentifier && sawContactIdentifier);
    if (repeated || (!isHandleType && !isContactIdentifier) || value.isEmpty() ||
        holdsControl(value)) {
      refuse(kUnsupportedQuery);
    }
    if (isHandleType) handleType = value;
    sawContactIdentifier = sawContactIdentifier || isContactIdentifier;
  }
  // An absent handleType also compares unequal, so a query holding only contactIdentifier is
  // refused.
  if (handleType != u"phoneNumber") refuse(kNotAPhoneNumber);
}

bool isVisualSeparator(char16_t c) {
  // The last two are the no-break space and the narrow no-break space.
  return c == u' ' || c == u'(' || c == u')' || c == u'.' || c == u'-' || c == 0x00A0 ||
         c == 0x202F;
}

bool isPhoneNumber(const QString& number) {
  // A leading "+" is allowed but not counted as a digit, so "+" alone is refused.
  const qsizetype digitsFrom = number.startsWith(u'+') ? 1 : 0;
  const qsizetype digits = number.size() - digitsFrom;
  if (digits < 1 || digits > PhoneLink::kMaxDigits) return false;
  for (qsizetype i = digitsFrom; i < number.size(); ++i) {
    // Compares with ASCII digits on purpose: digits of other scripts do not pass.
    if (number[i] < u'0' || number[i] > u'9') return false;
  }
  return true;
}

bool isContextCharacter(char16_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

}  // namespace

PhoneLinkFormatException::PhoneLinkFormatException(const QString& message)
    : std::runtime_error(message.toStdString()), message_(message) {}

PhoneLink PhoneLink::parse(const QString& text) {
  if (text.size() > kMaxLength) refuse(kInvalidLink);
  for (const QChar c : text) {
    // Refuses raw spaces as well as controls; a space inside the number must come as "%20".
    if (c.unicode() <= 0x20 || c.unicode() == 0x7F) refuse(kInvalidLink);
  }

  const qsizetype colon = text.indexOf(u':');
  if (colon < 0) refuse(kUnsupportedScheme);
  const QStringView scheme = QStringView(text).first(colon);
  if (scheme.compare(u"tel", Qt::CaseInsensitive) != 0 &&
      scheme.compare(u"callto", Qt::CaseInsensitive) != 0) {
    refuse(kUnsupportedScheme);
  }
  QString rest = text.mid(colon + 1);
  if (rest.startsWith(u"//")) rest.remove(0, 2);
  if (rest.contains(u'#')) refuse(kFragment);
  if (const qsizetype question = rest.indexOf(u'?'); question >= 0) {
    // Validated while still encoded, since "+" means a space only in the query; in the number it
    // must stay a plus sign.
    validateContactMetadata(rest.mid(question + 1));
    rest.truncate(question);
  }

  // Decoding precedes the split, so "%3B" separates parameters just like ";". For example,
  // "tel:(20)%2012;phone-context=Pbx.Local" decodes to "(20) 12" and one parameter, giving the
  // number "2012" and the context "pbx.local".
  const QString decoded = percentDecode(rest, false);
  const QStringList segments = decoded.split(u';');
  QString number;
  for (const QChar c : segments.front()) {
    if (!isVisualSeparator(c.unicode())) number.append(c);
  }
  // The controls test covers the whole decoded text, parameters included, because escapes such as
  // "%0A" pass the raw check above.
  if (!isPhoneNumber(number) || holdsControl(decoded)) refuse(kNoNumber);

  PhoneLink link{number, std::nullopt};
  for (qsizetype p = 1; p < segments.size(); ++p) {
    const QStringList pair = segments[p].split(u'=');
    // A trailing ";" leaves an empty segment, which is refused here, as is a parameter without a
    // value or with a second "=".
    if (pair.size() != 2 || pair[1].isEmpty()) refuse(kInvalidParameter);
    if (pair[0].toLower() != u"phone-context") refuse(kUnsupportedParameter);
    const QString& value = pair[1];
    const bool plainValue = std::all_of(value.begin(), value.end(),
                                        [](QChar c) { return isContextCharacter(c.unicode()); });
    // A context is accepted once, and only for a number without "+".
    if (link.phoneContext || number.startsWith(u'+') || !plainValue) refuse(kUnsupportedContext);
    // Lowercased so that the coordinator can compare it with the lowercased realm.
    link.phoneContext = value.toLower();
  }
  return link;
}

}  // namespace quillmarsh
