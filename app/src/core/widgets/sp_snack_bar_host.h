#pragma once
// The one place a screen shows a short message at the bottom of the window (Qt has no snack
// bar): a text shown for a while, plain text, optionally selectable so the user can copy an
// address out of it. A newer message replaces the one on screen. The duration runs on a Clock, so
// tests move it with FakeClock.
//
//   SpSnackBarHost { id: snackBars }                 // once, at a window's root
//   SpSnackBar { host: snackBars }                   // draws it
//   snackBars.show("Queue change could not be confirmed.", 4000)
//
// C++ callers hold the host and call show() the same way.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

#include "quillmarsh/core/clock.h"

namespace quillmarsh {

class SpSnackBarHost : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool showing READ showing NOTIFY showingChanged)
  // The message, which every show replaces whole.
  Q_PROPERTY(QString text READ text NOTIFY messageChanged)
  Q_PROPERTY(bool selectable READ selectable NOTIFY messageChanged)
  // Raised by every message shown, so a view can restart its entrance.
  Q_PROPERTY(int serial READ serial NOTIFY messageChanged)

 public:
  static constexpr int kDefaultDurationMs = 4000;

  explicit SpSnackBarHost(QObject* parent = nullptr);
  ~SpSnackBarHost() override;

  // The clock of the display time (the system clock until set). A message on screen keeps the
  // timer of the clock it started on.
  void setClock(Clock& clock);

  bool showing() const { return showing_; }
  const QString& text() const { return text_; }
  bool selectable() const { return selectable_; }
  int serial() const { return serial_; }

  // Shows `text` for `durationMs` (the default when 0 or less), replacing any message.
  Q_INVOKABLE void show(const QString& text, int durationMs = kDefaultDurationMs,
                        bool selectable = false);
  Q_INVOKABLE void dismiss();

 Q_SIGNALS:
  void showingChanged();
  void messageChanged();

 private:
  Clock* clock_;
  std::unique_ptr<Timer> timer_;
  bool showing_ = false;
  QString text_;
  bool selectable_ = false;
  int serial_ = 0;
};

}  // namespace quillmarsh
