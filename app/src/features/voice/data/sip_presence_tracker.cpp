#include "features/voice/data/sip_presence_tracker.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include <QRegularExpression>
#include <QStringView>
#include <QUrl>
#include <QXmlStreamReader>

namespace quillmarsh {

namespace {

struct DialogChange {
  QString id;
  QString state;
};

// What a dialog-info document says, read before anything is changed.
struct DialogInfo {
  QString entity;
  std::optional<QString> version;
  bool full = false;
  // In document order; dialogs without an id or a state are left out.
  std::vector<DialogChange> dialogs;
};

// Prefixes are not resolved: servers differ in how they declare the dialog-info namespace, and
// only the local names tell the elements apart.
QStringView localName(const QXmlStreamReader& xml) {
  const QStringView name = xml.qualifiedName();
  const qsizetype colon = name.lastIndexOf(u':');
  return colon < 0 ? name : name.mid(colon + 1);
}

// Returns the text of the dialog's first "state" child; the reader stands on the dialog's start and
// ends on its end.
std::optional<QString> readDialogState(QXmlStreamReader& xml) {
  std::optional<QString> state;
  while (xml.readNextStartElement()) {
    if (!state && localName(xml) == u"state") {
      state = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
    } else {
      xml.skipCurrentElement();
    }
  }
  return state;
}

// Reads a dialog-info body; answers none when it is not well-formed XML or its root is not a
// dialog-info element.
std::optional<DialogInfo> parseDialogInfo(const QString& body) {
  QXmlStreamReader xml(body);
  xml.setNamespaceProcessing(false);
  if (!xml.readNextStartElement() || localName(xml) != u"dialog-info") return std::nullopt;
  DialogInfo info;
  const QXmlStreamAttributes root = xml.attributes();
  info.entity = root.value(QLatin1String("entity")).toString();
  if (root.hasAttribute(QLatin1String("version"))) {
    info.version = root.value(QLatin1String("version")).toString();
  }
  info.full = root.value(QLatin1String("state")) == u"full";
  while (xml.readNextStartElement()) {
    if (localName(xml) != u"dialog") {
      xml.skipCurrentElement();
      continue;
    }
    const bool hasId = xml.attributes().hasAttribute(QLatin1String("id"));
    QString id = xml.attributes().value(QLatin1String("id")).toString();
    const std::optional<QString> state = readDialogState(xml);
    if (hasId && state) info.dialogs.push_back({std::move(id), *state});
  }
  // The rest of the document must be well-formed too.
  while (!xml.atEnd()) xml.readNext();
  if (xml.hasError()) return std::nullopt;
  return info;
}

std::chrono::seconds expiryOf(const QString& subscriptionState) {
  static const QRegularExpression expires(QStringLiteral("(?:^|;)\\s*expires=(\\d+)"),
                                          QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch match = expires.match(subscriptionState);
  if (!match.hasMatch()) return SipPresenceTracker::kDefaultExpiry;
  bool ok = false;
  const qint64 seconds = match.capturedView(1).toLongLong(&ok);
  // Only digits matched, so a number that does not fit is a very large one.
  if (!ok) return SipPresenceTracker::kMaxExpiry;
  return std::min(std::chrono::seconds(seconds), SipPresenceTracker::kMaxExpiry);
}

bool isBusyState(const QString& state) {
  return state == u"trying" || state == u"proceeding" || state == u"early" || state == u"confirmed";
}

}  // namespace

bool SipPresenceTracker::accept(const QString& body, WallTime now, const QString& realm,
                                const QString& subscriptionState, const QSet<QString>& watched) {
  if (body.size() > kMaxBodyLength) return false;
  const std::optional<DialogInfo> info = parseDialogInfo(body);
  if (!info) return false;

  static const QRegularExpression entityPattern(QStringLiteral("^sips?:([^@;]+)@([^;>]+)"));
  const QRegularExpressionMatch entity = entityPattern.match(info->entity);
  if (!entity.hasMatch() || entity.captured(2).toLower() != realm.toLower()) return false;
  const QString extension = QUrl::fromPercentEncoding(entity.captured(1).toUtf8());
  if (!watched.contains(extension)) return false;

  if (subscriptionState.toLower().startsWith(QLatin1String("terminated"))) {
    forget(extension);
    return true;
  }

  if (!info->version) return false;
  bool versionOk = false;
  const qint64 version = info->version->toLongLong(&versionOk);
  if (!versionOk) return false;

  const auto stored = entries_.constFind(extension);
  if (!info->full) {
    const bool inSequence = stored != entries_.constEnd() &&
                            stored->version < std::numeric_limits<qint64>::max() &&
                            version == stored->version + 1;
    if (!inSequence) {
      forget(extension);
      return true;
    }
  }
  if (stored == entries_.constEnd() && entries_.size() >= kMaxExtensions) return false;

  QHash<QString, QString> dialogs;
  if (!info->full) dialogs = stored->dialogs;
  for (const DialogChange& change : info->dialogs) {
    if (change.id.size() > kMaxDialogFieldLength || change.state.size() > kMaxDialogFieldLength) {
      return forget(extension);
    }
    if (change.state == u"terminated") {
      dialogs.remove(change.id);
    } else {
      dialogs.insert(change.id, change.state);
    }
  }
  if (dialogs.size() > kMaxDialogsPerExtension) return forget(extension);

  Entry entry;
  entry.presence = std::any_of(dialogs.cbegin(), dialogs.cend(), isBusyState) ? Presence::busy
                                                                              : Presence::available;
  entry.dialogs = std::move(dialogs);
  entry.version = version;
  entry.expiry = now + expiryOf(subscriptionState);
  entries_.insert(extension, std::move(entry));
  return true;
}

bool SipPresenceTracker::expire(WallTime now) {
  return entries_.removeIf(
             [now](QHash<QString, Entry>::iterator it) { return it->expiry <= now; }) > 0;
}

void SipPresenceTracker::clear() {
  entries_.clear();
}

QMap<QString, Presence> SipPresenceTracker::states() const {
  QMap<QString, Presence> states;
  for (auto it = entries_.cbegin(); it != entries_.cend(); ++it) {
    states.insert(it.key(), it->presence);
  }
  return states;
}

bool SipPresenceTracker::forget(const QString& extension) {
  return entries_.remove(extension);
}

}  // namespace quillmarsh
