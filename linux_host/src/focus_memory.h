#pragma once
// The control of a Qt Quick window that last held the keys, given them back when the window comes
// back from the tray or is brought forward by a later start. Qt keeps only the focus chain of the
// window's scopes, and a press on the window's own title bar (its close or minimise button) is a
// press outside the field that had the keys, which lets go of them: back on screen, the keys then
// went to no control at all.
//
//   FocusMemory memory(*window);
//   window->setVisible(true);
//   memory.restore();           // the field typed into before the close has the keys again

#include <QObject>
#include <QPointer>
#include <QQuickItem>

class QQuickWindow;

namespace quillmarsh::host {

class FocusMemory : public QObject {
  Q_OBJECT

 public:
  explicit FocusMemory(QQuickWindow& window);

  // Gives the remembered control the keys again when it is still there to take them (alive,
  // visible, enabled); otherwise leaves the focus as Qt restores it.
  void restore();

  // The control remembered, if any.
  QQuickItem* remembered() const { return control_.data(); }

  // A control takes the keys of its own: a Tab stop, or anything text is typed into. Focus scopes
  // and the window's root are none.
  static bool isControl(const QQuickItem& item);

 private:
  void focusMoved();

  QQuickWindow* window_;
  QPointer<QQuickItem> control_;
};

}  // namespace quillmarsh::host
