#pragma once
// Whether closing a window hides it, so that calls still come in, or ends the program (a
// desktop without a notification area, where nothing could bring a hidden window back): the
// window control's answer (WindowManager::closeHides), kept in step with it, for the screens that
// tell the user.
//
//   WindowClosing { id: closing; window: row.Window.window }
//   SettingsRow { valueText: closing.closeHides ? "Enabled" : "Off" }

#include <QtQml/qqmlregistration.h>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QWindow>

#include "quillmarsh/window_manager/window_manager.h"

namespace quillmarsh {

class WindowClosing : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QWindow* window READ window WRITE setWindow NOTIFY windowChanged)
  Q_PROPERTY(bool closeHides READ closeHides NOTIFY closeHidesChanged)

 public:
  explicit WindowClosing(QObject* parent = nullptr) : QObject(parent) {}

  QWindow* window() const { return window_; }
  void setWindow(QWindow* window);
  // True without a window, as a window control answers until its host says otherwise.
  bool closeHides() const { return !manager_ || manager_->closeHides(); }

 Q_SIGNALS:
  void windowChanged();
  void closeHidesChanged();

 private:
  QPointer<QWindow> window_;
  QPointer<WindowManager> manager_;
  QMetaObject::Connection connection_;
};

}  // namespace quillmarsh
