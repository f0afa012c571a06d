#include "host_tray_icon.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWindow>

#include "quillmarsh/window_manager/window_manager.h"

namespace quillmarsh::host {

HostTrayIcon::HostTrayIcon(QWindow& window, const QIcon& icon, std::function<void()> show,
                           std::function<void()> quit, QObject* parent)
    : QObject(parent),
      window_(&window),
      show_(std::move(show)),
      quit_(std::move(quit)),
      menu_(new QMenu()),
      icon_(new QSystemTrayIcon(this)) {
  menu_->addAction(QString::fromUtf8(kTrayOpenItem), this, [this] { show_(); });
  menu_->addSeparator();
  menu_->addAction(QString::fromUtf8(kTrayQuitItem), this, [this] { quit_(); });
  icon_->setContextMenu(menu_);
  icon_->setToolTip(QString::fromUtf8(kTrayToolTip));
  icon_->setIcon(icon);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) show_();
  });
  // Application-wide, so that it is asked before the window's own close handling (which hides)
  // and sees every key the window gets before any item does (Ctrl+Q).
  qApp->installEventFilter(this);
  connect(window_, &QWindow::activeChanged, this, [this] { tellWindow(); });
}

HostTrayIcon::~HostTrayIcon() {
  qApp->removeEventFilter(this);
  delete menu_;
}

bool HostTrayIcon::add() {
  // Shown even without a notification area: Qt docks it when one appears later.
  icon_->show();
  tellWindow();
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void HostTrayIcon::tellWindow() const {
  if (window_) WindowManager::of(*window_)->setCloseHides(present());
}

QIcon HostTrayIcon::icon() const { return icon_->icon(); }

bool HostTrayIcon::present() const {
  return icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

namespace {

// Ctrl+Q as typed, on the main keys or the keypad's.
bool isQuitKey(const QKeyEvent& key) {
  return key.key() == Qt::Key_Q && (key.modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
}

}  // namespace

bool HostTrayIcon::ownsKeysOf(QObject* watched) const {
  // The main window, or a window of its own (a dialog) that holds the keys over it.
  for (auto* window = qobject_cast<QWindow*>(watched); window; window = window->transientParent()) {
    if (window == window_) return true;
  }
  return false;
}

bool HostTrayIcon::eventFilter(QObject* watched, QEvent* event) {
  // Ctrl+Q quits as "Quit Quillmarsh" does, with or without a notification area, whichever item
  // holds the focus. A QShortcut cannot serve here: under QApplication its context is judged by
  // widgets alone, and a Qt Quick window is none, so it never fires. The window is asked for the
  // key before any of its items, which therefore cannot take it.
  if (event->type() == QEvent::KeyPress && ownsKeysOf(watched)) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (isQuitKey(*key)) {
      if (!key->isAutoRepeat()) quit_();
      return true;
    }
  }
  if (event->type() == QEvent::Close && watched == window_ && !present()) {
    // Nothing could bring a hidden window back: closing it ends the program as "Quit
    // Quillmarsh" does, through the loop.
    event->ignore();
    quit_();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace quillmarsh::host
