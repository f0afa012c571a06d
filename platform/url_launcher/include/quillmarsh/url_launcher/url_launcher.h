#pragma once
// Opens a web address in the user's browser.
//
//   UrlLauncher& launcher = UrlLauncher::instance();   // the desktop's, unless a test set one
//   if (!co_await launcher.launch(QUrl("https://support.example"))) { /* tell the user */ }
//
// Only "https" addresses are handed to the desktop: anything else is refused (false) without
// reaching it, so that a setting or a server cannot make the browser open a local file or run a
// handler of another scheme.

#include <QUrl>

#include <QCoro/QCoroTask>

namespace quillmarsh {

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // True when the desktop took the address; false when it could not open it. Raises only what
  // is not a refusal of the address (none for the desktop's own launcher).
  virtual QCoro::Task<bool> launch(QUrl url) = 0;

  // The desktop's launcher (QDesktopServices::openUrl), or the one a test installed.
  static UrlLauncher& instance();
  // Installs a launcher, or with null the desktop's again. The launcher is not owned.
  static void setInstance(UrlLauncher* launcher);
  // Whether an address may be handed to the browser: https with a host.
  static bool acceptable(const QUrl& url);
};

// The desktop's launcher: QDesktopServices::openUrl on the GUI thread.
class DesktopUrlLauncher final : public UrlLauncher {
 public:
  QCoro::Task<bool> launch(QUrl url) override;
};

}  // namespace quillmarsh
