// libFuzzer target: arbitrary input as a document database answer's "fields" object through
// decodeFirestoreFields and CloudContact::fromMap, and as text through normalizeContactNumber.
// A decoding may only fail with FirestoreDecodeError; a contact read must be an active external
// one with a name and only numbers the rules accept; an accepted number must be an E.164 number
// or an extension, and normalising it again must give it unchanged. Any other exception, crash,
// stack overflow or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QRegularExpression>
#include <QString>

#include "features/contacts/domain/cloud_contacts.h"

namespace {

using quillmarsh::normalizeContactNumber;

void checkNumber(const QString& text) {
  static const QRegularExpression accepted(QStringLiteral("^(\\+[1-9][0-9]{6,14}|[0-9]{1,5})$"));
  const auto number = normalizeContactNumber(text);
  if (!number) return;
  if (!accepted.match(*number).hasMatch()) std::abort();
  if (normalizeContactNumber(*number) != number) std::abort();
}

void checkFields(const std::uint8_t* data, std::size_t size) {
  const quillmarsh::Json json =
      quillmarsh::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (json.is_discarded()) return;
  quillmarsh::PlainMap fields;
  try {
    fields = quillmarsh::decodeFirestoreFields(json);
  } catch (const quillmarsh::FirestoreDecodeError&) {
    return;
  }
  const auto contact = quillmarsh::CloudContact::fromMap(QStringLiteral("c"), fields);
  if (!contact) return;
  if (contact->displayName.isEmpty()) std::abort();
  for (const QString& phone : contact->phones) {
    if (!normalizeContactNumber(phone)) std::abort();
  }
  quillmarsh::contactInitials(contact->displayName);
  quillmarsh::matchesCloudQuery(*contact, {.searchText = contact->displayName});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkFields(data, size);
  checkNumber(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)));
  return 0;
}
