#pragma once
// What a screen tells assistive technology that Qt Quick does not tell it by itself. An item that
// stands in the accessibility tree for a control kept out of it (the sign-in password field's
// undrawn stand-in, for its input, which would tell its whole text) announces the focus when
// that control takes it:
//
//   TextInput {
//       id: standIn
//       TextInput {
//           Accessible.ignored: true
//           onActiveFocusChanged: if (activeFocus) SpAccessibility.announceFocus(standIn)
//       }
//   }

#include <QtQml/qqmlregistration.h>
#include <QObject>

class QQuickItem;

namespace quillmarsh {

class SpAccessibility : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit SpAccessibility(QObject* parent = nullptr) : QObject(parent) {}

  // Tells assistive technology that `item` has the keyboard focus (nothing while no assistive
  // technology listens, or for an item outside the accessibility tree).
  Q_INVOKABLE void announceFocus(QQuickItem* item) const;
};

}  // namespace quillmarsh
