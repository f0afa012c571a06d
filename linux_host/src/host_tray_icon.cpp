#include "host_tray_icon.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWindow>

namespace quillmarsh::host {

HostTrayIcon::HostTrayIcon(QWindow& window, std::function<void()> show, std::function<void()> quit,
                           QObject* parent)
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
  icon_->setIcon(QIcon(QStringLiteral(":/quillmarsh/host/quillmarsh.svg")));
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) show_();
  });
  // Application-wide, so that it is asked before the window's own close handling (which hides).
  qApp->installEventFilter(this);
}

HostTrayIcon::~HostTrayIcon() {
  qApp->removeEventFilter(this);
  delete menu_;
}

bool HostTrayIcon::add() {
  // Shown even without a notification area: Qt docks it when one appears later.
  icon_->show();
  return QSystemTrayIcon::isSystemTrayAvailable();
}

bool HostTrayIcon::present() const {
  return icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

bool HostTrayIcon::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close && watched == window_ && !present()) {
    event->ignore();
    window_->showMinimized();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace quillmarsh::host
