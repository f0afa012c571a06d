#pragma once
// The program's icon in the desktop's notification area: a click, or "Open Quillmarsh" in its
// menu, brings the window up; "Quit Quillmarsh" asks to end the program, as Ctrl+Q in the window
// does (the `quit` given, which asks first while a call is in progress).
// Without a notification area the window's close button ends the program too, since nothing
// could bring a hidden window back; with one, closing hides the window. The window's control
// (WindowManager::closeHides) is told which, at the start and whenever the window becomes
// active, since a notification area may appear later.

#include <QIcon>
#include <QObject>
#include <QPointer>

#include <functional>

class QMenu;
class QSystemTrayIcon;
class QWindow;

namespace quillmarsh::host {

inline constexpr char kTrayToolTip[] = "Quillmarsh - open phone";
inline constexpr char kTrayOpenItem[] = "Open Quillmarsh";
inline constexpr char kTrayQuitItem[] = "Quit Quillmarsh";

class HostTrayIcon : public QObject {
  Q_OBJECT

 public:
  // `icon`: the program's square mark, drawn at the sizes the notification area asks for.
  HostTrayIcon(QWindow& window, const QIcon& icon, std::function<void()> show,
               std::function<void()> quit, QObject* parent = nullptr);
  ~HostTrayIcon() override;

  // Shows the icon; false when the desktop has no notification area (yet).
  bool add();
  bool present() const;
  QMenu* menu() const { return menu_; }
  // The picture the notification area shows.
  QIcon icon() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool ownsKeysOf(QObject* watched) const;
  // Tells the window's control whether closing hides it now.
  void tellWindow() const;

  QPointer<QWindow> window_;
  std::function<void()> show_;
  std::function<void()> quit_;
  QMenu* menu_;
  QSystemTrayIcon* icon_;
};

}  // namespace quillmarsh::host
