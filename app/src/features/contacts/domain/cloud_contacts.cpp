/*
 * Builds contacts from decoded directory documents and decides locally whether a contact fits a
 * group and search text. CloudContact::fromMap filters and cleans the fields by means of the small
 * readers here, and matchesCloudQuery later tests the texts and tokens it stored. Both sides of a
 * search go through normalizeContactSearch and contactSearchWords, so a change to either affects
 * the query key, the words typed and the words compared. Phone numbers have their own path through
 * normalizeContactNumber, which fromMap uses as a test of validity.
 */
#include "features/contacts/domain/cloud_contacts.h"

#include <charconv>
#include <cmath>

#include <QRegularExpression>

#include "features/auth/domain/session_models.h"

namespace quillmarsh {

namespace {

// Digits are ASCII digits; white space is Unicode's (hence the Unicode option and [0-9]).
QRegularExpression pattern(const char* text) {
  return QRegularExpression(QString::fromLatin1(text),
                            QRegularExpression::UseUnicodePropertiesOption);
}

// Shared by contactSearchWords, which cuts words to this length, and matchesCloudQuery, which
// gives longer words a second check. The two must agree.
constexpr qsizetype kTokenLength = 20;

// Keeps the first occurrence and its position, so the order of the calls sets the precedence.
// Texts are compared exactly, including case.
void appendDistinct(QStringList& into, const QStringList& texts) {
  for (const QString& text : texts) {
    if (!into.contains(text)) into.append(text);
  }
}

// A decoded value as text, the way the directory's documents carry numbers in text fields.
QString textForm(const PlainValue& value) {
  if (const QString* text = value.text()) return *text;
  if (const auto flag = value.boolean())
    return *flag ? QStringLiteral("true") : QStringLiteral("false");
  if (const auto number = value.integer()) return QString::number(*number);
  if (const auto number = value.fraction()) {
    // Whole numbers below 1e21 keep one decimal, so 3.0 gives "3.0" and not "3". All others take
    // the shortest text that reads back as the same double, such as "2.5", which fits the buffer
    // easily.
    if (std::isfinite(*number) && *number == std::trunc(*number) && std::fabs(*number) < 1e21) {
      return QString::number(*number, 'f', 1);
    }
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, *number).ptr;
    return QString::fromLatin1(buffer, end - buffer);
  }
  return {};
}

// The entries of a list field of maps ("phones", "emails"): primary ones first, each group in
// list order; from each the named member, else its "value"; trimmed, empty ones dropped.
QStringList entries(const PlainValue& field, const QString& member) {
  QStringList primary;
  QStringList others;
  const PlainList* list = field.list();
  if (!list) return {};
  for (const PlainValue& entry : *list) {
    if (!entry.map()) continue;
    // The fallback to "value" applies only when the named member is absent or null. An entry whose
    // named member is an empty text is dropped, even if its "value" is filled.
    const PlainValue& named = plainMember(entry, member);
    const QString text =
        textForm(named.isNull() ? plainMember(entry, QStringLiteral("value")) : named).trimmed();
    if (text.isEmpty()) continue;
    (plainMember(entry, QStringLiteral("primary")).isTrue() ? primary : others).append(text);
  }
  return primary + others;
}

// The texts are split into words by the same rules as the query but left uncut, so a long query
// word can match beyond the token length.
bool isPrefixOfAnyWord(const QString& word, const QStringList& texts) {
  for (const QString& text : texts) {
    for (const QString& candidate : contactSearchWords(text, false)) {
      if (candidate.startsWith(word)) return true;
    }
  }
  return false;
}

}  // namespace

QString cloudContactFilterName(CloudContactFilter filter) {
  switch (filter) {
    case CloudContactFilter::favorites:
      return QStringLiteral("favorites");
    case CloudContactFilter::hidden:
      return QStringLiteral("hidden");
    case CloudContactFilter::all:
      break;
  }
  return QStringLiteral("all");
}

QString cloudContactQueryKey(CloudContactFilter filter, const std::optional<QString>& groupId,
                             const QString& searchText) {
  // A JSON array keeps the three parts apart whatever characters they hold, and null keeps "no
  // group" distinct from a group with an empty id. Searches for " Anna" and "anna" share one key.
  Json key = Json::array({cloudContactFilterName(filter)});
  key.push_back(groupId ? Json(*groupId) : Json(nullptr));
  key.push_back(normalizeContactSearch(searchText));
  return QString::fromStdString(dumpJson(key));
}

// Gives "Engineer at Acme" when both parts are known, the one part alone otherwise, and empty text
// for neither.
QString CloudContact::context() const {
  QStringList parts;
  if (!jobTitle.isEmpty()) parts.append(jobTitle);
  if (!companyName.isEmpty()) parts.append(companyName);
  return parts.join(QStringLiteral(" at "));
}

CloudContact CloudContact::withPreference(ContactPreference value) const {
  CloudContact copy = *this;
  copy.preference = value;
  return copy;
}

std::optional<CloudContact> CloudContact::fromMap(const QString& documentId, const PlainMap& fields,
                                                  ContactPreference preference) {
  // The return type is spelled out because a lambda would otherwise return a copy, and the text
  // pointers taken from it below would dangle.
  const auto field = [&fields](const char* name) -> const PlainValue& {
    return plainMember(fields, QString::fromLatin1(name));
  };
  const QString* kind = field("kind").text();
  const QString* status = field("status").text();
  // Kind and status must be present and match, but "active" excludes a contact only when it is
  // explicitly false: a missing or non-boolean one passes.
  if (!kind || *kind != u"external" || !status || *status != u"active" ||
      field("active").boolean() == false) {
    return std::nullopt;
  }
  const PlainValue& matchKeys = field("matchKeys");
  const auto matchKey = [&matchKeys](const char* name) {
    return stringList(plainMember(matchKeys, QString::fromLatin1(name)));
  };

  CloudContact contact;
  contact.id = documentId;
  contact.displayName = textField(field("displayName"));
  if (contact.displayName.isEmpty()) contact.displayName = QStringLiteral("Unnamed contact");
  contact.companyName = textField(field("companyName"));
  contact.jobTitle = textField(field("jobTitle"));
  // Without a path there is no avatar, and an update time on its own is ignored.
  if (const QString* path = field("avatarPath").text()) {
    AvatarReference avatar;
    avatar.avatarPath = *path;
    if (const QString* updatedAt = field("avatarUpdatedAt").text()) {
      avatar.avatarUpdatedAt = *updatedAt;
    }
    contact.avatar = avatar;
  }

  QStringList phones;
  appendDistinct(phones, entries(field("phones"), QStringLiteral("normalized")));
  appendDistinct(phones, matchKey("e164"));
  appendDistinct(phones, matchKey("extensions"));
  for (const QString& phone : phones) {
    // The normalized form serves only as a test here: a phone that passes is stored as the
    // document wrote it.
    if (normalizeContactNumber(phone)) contact.phones.append(phone);
  }
  appendDistinct(contact.emails, entries(field("emails"), QStringLiteral("value")));
  appendDistinct(contact.emails, matchKey("emails"));

  contact.groupIds = stringList(field("groupIds"));
  contact.directoryGroupIds = stringList(field("directoryGroupIds"));
  contact.searchTokens = stringList(field("searchTokens"));
  // Holds the forms that the fields above leave out, such as phones as written in "value" and
  // normalized emails. matchesCloudQuery searches them for long words.
  contact.searchWords = QStringList{textField(field("firstName")), textField(field("lastName"))} +
                        entries(field("phones"), QStringLiteral("value")) +
                        entries(field("emails"), QStringLiteral("normalized"));
  contact.preference = preference;
  return contact;
}

const CloudDirectoryMetadata& CloudDirectoryMetadata::unavailable() {
  static const CloudDirectoryMetadata none;
  return none;
}

// Gives either an extension of one to five digits, unchanged, or "+" with 7 to 15 digits, the
// first not zero. The order of the steps matters, since each relies on what the earlier ones
// removed or ruled out.
std::optional<QString> normalizeContactNumber(const QString& text) {
  static const QRegularExpression dialable = pattern("^\\+?[0-9\\s().-]+$");
  static const QRegularExpression separators = pattern("[\\s().-]");
  static const QRegularExpression extension = pattern("^[0-9]{1,5}$");
  static const QRegularExpression e164 = pattern("^\\+[1-9][0-9]{6,14}$");

  QString number = text.trimmed();
  if (number.startsWith(QLatin1String("sip:")) || number.startsWith(QLatin1String("sips:"))) {
    number = number.mid(number.indexOf(u':') + 1);
    const qsizetype at = number.indexOf(u'@');
    if (at >= 0) number.truncate(at);
  }
  // Must come before the separators are removed. A user part with letters is refused here.
  if (!dialable.match(number).hasMatch()) return std::nullopt;
  number.remove(separators);
  // Extensions leave before the prefix rules, which would otherwise turn "00112" into "+112" and
  // "101" into "+101".
  if (extension.match(number).hasMatch()) return number;
  if (number.startsWith(QLatin1String("00"))) number.replace(0, 2, u'+');
  // The length condition keeps shorter numbers that merely begin with 011 from losing those
  // digits. "011442079460958" becomes "+442079460958".
  if (number.startsWith(QLatin1String("011")) && number.size() > 11) number.replace(0, 3, u'+');
  if (!number.startsWith(u'+')) {
    // Ten digits are taken as a number under country code 1, so "4155550100" becomes
    // "+14155550100". Other lengths are taken to include their country code already.
    number.prepend(number.size() == 10 ? QStringLiteral("+1") : QStringLiteral("+"));
  }
  // Refuses what the guess above could not make valid: "02079460958" has become "+02079460958",
  // whose first digit is zero, and six digits are too few.
  if (!e164.match(number).hasMatch()) return std::nullopt;
  return number;
}

QString normalizeContactSearch(const QString& text) {
  static const QRegularExpression spaces = pattern("\\s+");
  // Composing first makes a letter with a separate accent equal to the single accented character.
  QString normalized = text.normalized(QString::NormalizationForm_C).toLower().trimmed();
  normalized.replace(spaces, QStringLiteral(" "));
  return normalized;
}

QStringList contactSearchWords(const QString& text, bool truncate) {
  static const QRegularExpression phoneLike = pattern("^[+0-9().\\s-]+$");
  static const QRegularExpression nonDigits = pattern("[^0-9]");
  const QString normalized = normalizeContactSearch(text);
  QStringList candidates;
  // A text made only of phone characters becomes one word of digits, so "+1 (415) 555-0100" gives
  // "14155550100". With a letter in it, as in "anna 12", the text is split at spaces, which
  // normalization has reduced to single ones.
  if (phoneLike.match(normalized).hasMatch()) {
    candidates.append(QString(normalized).remove(nonDigits));
  } else {
    candidates = normalized.split(u' ');
  }
  QStringList words;
  for (QString word : candidates) {
    // Empty search text, or one like "-" without digits, leaves an empty candidate, so the result
    // is no words at all.
    if (word.isEmpty()) continue;
    if (truncate && word.size() > kTokenLength) word.truncate(kTokenLength);
    // Duplicates are checked after the cut, so two long words with the same first 20 characters
    // count once.
    if (!words.contains(word)) words.append(word);
  }
  return words;
}

// An empty search gives no words, so only the group decides. The contact's preference plays no
// part in the result.
bool matchesCloudQuery(const CloudContact& contact, const CloudContactQuery& query) {
  if (query.groupId && !contact.directoryGroupIds.contains(*query.groupId)) return false;
  for (const QString& word : contactSearchWords(query.searchText)) {
    if (!contact.searchTokens.contains(word)) return false;
  }
  const QStringList texts =
      QStringList{contact.displayName, contact.companyName, contact.jobTitle} +
      contact.searchWords + contact.phones + contact.emails;
  for (const QString& word : contactSearchWords(query.searchText, false)) {
    // A cut at 20 characters cannot tell apart words that differ only later, so longer ones must
    // also begin some word of the contact's texts in full length.
    if (word.size() > kTokenLength && !isPrefixOfAnyWord(word, texts)) return false;
  }
  return true;
}

QString contactInitials(const QString& name) {
  return nameInitials(name, QString());
}

// Stricter than textForm: a number or boolean gives empty text here.
QString textField(const PlainValue& value) {
  const QString* text = value.text();
  return text ? text->trimmed() : QString();
}

// Elements that are empty or not text are skipped. The rest are not trimmed, so ids and tokens
// compare exactly as stored.
QStringList stringList(const PlainValue& value) {
  QStringList texts;
  if (const PlainList* list = value.list()) {
    for (const PlainValue& element : *list) {
      if (const QString* text = element.text(); text && !text->isEmpty()) texts.append(*text);
    }
  }
  return texts;
}

}  // namespace quillmarsh
