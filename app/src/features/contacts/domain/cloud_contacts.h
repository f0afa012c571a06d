#pragma once
// The cloud directory's values and text rules: the contact and how it is read from its document,
// the query that names a list and its key, pages and cursors, counts, groups and the user's
// preferences, the directory's error, and the rules every part of the directory shares (number
// and search normalisation, search words, the client-side match, initials).
//
// Records are plain immutable values; their lists are implicitly shared copies, so a receiver
// that changes its copy changes nothing anyone else sees.

#include <cstdint>
#include <optional>
#include <stdexcept>

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include "features/avatars/avatar_reference.h"
#include "features/contacts/data/firestore_codec.h"

namespace quillmarsh {

// The cloud directory's error: one sentence that the contacts screens show unchanged. The cloud
// identity client raises it too.
class CloudContactsException : public std::runtime_error {
 public:
  explicit CloudContactsException(QString message)
      : std::runtime_error(message.toStdString()), message_(std::move(message)) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// The user's overlay on one contact.
struct ContactPreference {
  bool favorite = false;
  bool hidden = false;
  friend bool operator==(const ContactPreference&, const ContactPreference&) = default;
};
// A contact without an overlay.
inline constexpr ContactPreference kNoContactPreference{};

enum class ContactPreferenceField { favorite, hidden };

// The user's setting for one directory group; a group without one is shown and collapsed.
struct GroupPreference {
  bool hidden = false;
  bool collapsed = true;
  friend bool operator==(const GroupPreference&, const GroupPreference&) = default;
};

// A meta-enumeration in a namespace of its own, its values repeated under the capitalised names
// QML reads (CloudContactFilter.Hidden).
namespace cloud_contact_filter_enum {
Q_NAMESPACE
enum class CloudContactFilter {
  all,
  favorites,
  hidden,
  All = all,
  Favorites = favorites,
  Hidden = hidden
};
Q_ENUM_NS(CloudContactFilter)
}  // namespace cloud_contact_filter_enum
using cloud_contact_filter_enum::CloudContactFilter;
// "all", "favorites", "hidden".
QString cloudContactFilterName(CloudContactFilter filter);

// The key of a list: compact JSON of [filter name, group id or null, normalised search text].
// The screen builds its keys with this same function.
QString cloudContactQueryKey(CloudContactFilter filter, const std::optional<QString>& groupId,
                             const QString& searchText);

struct CloudContactQuery {
  std::optional<QString> groupId{};
  QString searchText{};
  CloudContactFilter filter = CloudContactFilter::all;

  QString key() const { return cloudContactQueryKey(filter, groupId, searchText); }
};

struct CloudContact {
  QString id{};
  QString displayName{};
  QString companyName{};
  QString jobTitle{};
  QStringList phones{};
  QStringList emails{};
  QStringList groupIds{};
  QStringList directoryGroupIds{};
  QStringList searchTokens{};
  QStringList searchWords{};
  ContactPreference preference{};
  std::optional<AvatarReference> avatar{};

  // The first phone, or the empty text.
  QString number() const { return phones.isEmpty() ? QString() : phones.front(); }
  // Job title " at " company, either alone, or the empty text.
  QString context() const;
  CloudContact withPreference(ContactPreference value) const;

  // None unless the document is an active external contact.
  static std::optional<CloudContact> fromMap(const QString& documentId, const PlainMap& fields,
                                             ContactPreference preference = kNoContactPreference);
};

struct CloudContactCursor {
  QString sortName{};
  QString documentId{};
  friend bool operator==(const CloudContactCursor&, const CloudContactCursor&) = default;
};

struct CloudContactPage {
  QList<CloudContact> contacts{};
  bool hasMore = false;
  std::optional<CloudContactCursor> cursor{};
};

struct CloudContactCounts {
  std::int64_t total = 0;
  std::int64_t ungrouped = 0;
  friend bool operator==(const CloudContactCounts&, const CloudContactCounts&) = default;
};

struct ContactGroup {
  QString id{};
  QString name{};
  QString description{};
  std::int64_t contactCount = 0;
  friend bool operator==(const ContactGroup&, const ContactGroup&) = default;
};

struct CloudDirectoryMetadata {
  bool available = false;
  QList<ContactGroup> groups{};
  // "__ungrouped__" stands for the contacts without a group.
  QMap<QString, GroupPreference> groupPreferences{};

  // The metadata of a directory that is not available: no groups and no preferences.
  static const CloudDirectoryMetadata& unavailable();
};

// An E.164 number with its "+", or an extension of one to five digits; none otherwise.
std::optional<QString> normalizeContactNumber(const QString& text);
// NFC, lower case, trimmed, white-space runs as one blank.
QString normalizeContactSearch(const QString& text);
// Distinct words of a search; a text that looks like a phone number is one word of its digits.
// Truncated words keep their first 20 characters.
QStringList contactSearchWords(const QString& text, bool truncate = true);
bool matchesCloudQuery(const CloudContact& contact, const CloudContactQuery& query);
// Up to two upper-case initials (whole graphemes); empty for a blank name.
QString contactInitials(const QString& name);

// The trimmed text of a text value, else the empty text.
QString textField(const PlainValue& value);
// The non-empty texts of a list value, in order and untrimmed; else an empty list.
QStringList stringList(const PlainValue& value);

}  // namespace quillmarsh
