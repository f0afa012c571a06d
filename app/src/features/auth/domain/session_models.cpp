/*
 * Derives display texts from names and makes changed copies of a session, leaving the original
 * untouched.
 */
#include "features/auth/domain/session_models.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace quillmarsh {

namespace {

// The first grapheme cluster of a non-empty text.
QString firstCharacter(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  const qsizetype end = finder.toNextBoundary();
  // The finder answers -1 when it has no further boundary; one UTF-16 unit is taken then.
  return text.left(end > 0 ? end : 1);
}

}  // namespace

QString nameInitials(const QString& name, const QString& whenBlank) {
  static const QRegularExpression whitespace(QStringLiteral("\\s+"),
                                             QRegularExpression::UseUnicodePropertiesOption);
  const QStringList pieces = name.trimmed().split(whitespace, Qt::SkipEmptyParts);
  if (pieces.isEmpty()) return whenBlank;
  QString initials;
  // At most two words count: "Ada King Lovelace" gives "AK".
  for (qsizetype i = 0; i < pieces.size() && i < 2; ++i) {
    initials += firstCharacter(pieces[i]).toUpper();
  }
  return initials;
}

UserSession UserSession::copyWith(const Changes& changes) const {
  UserSession copy = *this;
  // An unset change means keep the present value, not clear it.
  if (changes.callerIdNumber) copy.callerIdNumber = changes.callerIdNumber;
  if (changes.callerIdOptions) copy.callerIdOptions = *changes.callerIdOptions;
  if (changes.dndEnabled) copy.dndEnabled = *changes.dndEnabled;
  return copy;
}

QString UserSession::displayName() const {
  // Trimming drops the joining space when one name is empty: "" and "Lovelace" give "Lovelace".
  const QString joined = (firstName + u' ' + lastName).trimmed();
  return joined.isEmpty() ? username : joined;
}

}  // namespace quillmarsh
