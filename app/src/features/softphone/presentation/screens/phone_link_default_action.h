#pragma once
// What the "Choose default" button does (PhoneLinkDefaultButton.qml): asks the host program to
// make this application the handler of phone links and hands the sentence to show to the view,
// which puts it in a snack bar. An answer that arrives after the button has gone is dropped; a
// failure other than the host's own answers is logged and shows nothing.
//
//   PhoneLinkDefaultAction { id: action; onAnswered: (text) => snackBars.show(text) }
//   action.choose()

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"

namespace quillmarsh {

class PhoneLinkDefaultAction : public QObject {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit PhoneLinkDefaultAction(QObject* parent = nullptr);
  ~PhoneLinkDefaultAction() override;

  // Started without waiting.
  Q_INVOKABLE void choose();
  QCoro::Task<> chooseNow();

 Q_SIGNALS:
  void answered(const QString& text);

 private:
  Lifetime lifetime_;
};

}  // namespace quillmarsh
