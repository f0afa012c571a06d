#pragma once
// The star codes of the telephony platform, as the feature codes screen shows them: five cards of
// rows, each row an action and the code a user dials for it. A constant reference: nothing here
// is configured or fetched.
//
//   FeatureCodesScreen { pageStorage: shellStorage }   // FeatureCodesScreen.qml reads `cards`

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

namespace quillmarsh {

struct FeatureCodeRow {
  QString action;
  QString code;
};

struct FeatureCodeCard {
  QString title;
  // A glyph name of SpIcon.
  QString icon;
  QList<FeatureCodeRow> rows;
};

// The five cards in the order they are shown.
const QList<FeatureCodeCard>& featureCodeCards();

// The table for QML: `cards` is a list of {title, icon, rows: [{action, code}]}.
class FeatureCodes : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QVariantList cards READ cards CONSTANT)
  // How many of the cards stand in the left column when there are two.
  Q_PROPERTY(int leftColumnCards READ leftColumnCards CONSTANT)

 public:
  explicit FeatureCodes(QObject* parent = nullptr) : QObject(parent) {}
  static QVariantList cards();
  static int leftColumnCards() { return 3; }
};

}  // namespace quillmarsh
