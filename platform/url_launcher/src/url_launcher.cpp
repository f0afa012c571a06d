/*
 * Chooses between the desktop's launcher and an installed one, and checks an address before the
 * desktop gets it.
 */
#include "quillmarsh/url_launcher/url_launcher.h"

#include <QDesktopServices>

namespace quillmarsh {
namespace {
UrlLauncher* installed = nullptr;
}  // namespace

UrlLauncher& UrlLauncher::instance() {
  static DesktopUrlLauncher desktop;
  return installed ? *installed : desktop;
}

void UrlLauncher::setInstance(UrlLauncher* launcher) {
  installed = launcher;
}

bool UrlLauncher::acceptable(const QUrl& url) {
  // An address with user info is refused too, since text before the "@" can pass for the host.
  return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty() &&
         url.userInfo().isEmpty();
}

QCoro::Task<bool> DesktopUrlLauncher::launch(QUrl url) {
  if (!acceptable(url)) co_return false;
  co_return QDesktopServices::openUrl(url);
}

}  // namespace quillmarsh
