// libFuzzer target: arbitrary input through PhoneLink::parse, read both as UTF-8 and as raw UTF-16
// code units (so that lone surrogates and every control character reach the parser). A link that
// is accepted must be a plain number of 1 to 32 digits with at most a lower-case local context; a
// refusal must carry one of the ten sentences. Any other exception, crash or sanitizer report is
// a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QRegularExpression>
#include <QSet>
#include <QString>

#include "core/platform/phone_link.h"

namespace {

const QSet<QString>& sentences() {
  static const QSet<QString> all{
      QStringLiteral("Invalid phone link."),
      QStringLiteral("Only tel: and numeric callto: links are supported."),
      QStringLiteral("Phone-link fragments are not supported."),
      QStringLiteral("Invalid phone-link encoding."),
      QStringLiteral("The link must contain a phone number."),
      QStringLiteral("Invalid phone-link parameter."),
      QStringLiteral("This phone-link parameter is not supported. Use the dialer instead."),
      QStringLiteral("Unsupported phone context."),
      QStringLiteral("Unsupported phone-link query."),
      QStringLiteral("The contact link must identify a phone number."),
  };
  return all;
}

void check(const QString& text) {
  static const QRegularExpression number(QStringLiteral("^\\+?[0-9]{1,32}$"));
  static const QRegularExpression context(QStringLiteral("^[a-z0-9.-]+$"));
  try {
    const quillmarsh::PhoneLink link = quillmarsh::PhoneLink::parse(text);
    if (!number.match(link.number).hasMatch()) std::abort();
    if (link.phoneContext &&
        (link.number.startsWith(u'+') || !context.match(*link.phoneContext).hasMatch())) {
      std::abort();
    }
    if (text.size() > quillmarsh::PhoneLink::kMaxLength) std::abort();
  } catch (const quillmarsh::PhoneLinkFormatException& refused) {
    if (!sentences().contains(refused.message())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)));
  QString units;
  for (std::size_t i = 0; i + 1 < size; i += 2)
    units.append(QChar(char16_t(data[i] | (data[i + 1] << 8))));
  check(units);
  return 0;
}
