/*
 * Maps Qt's application state onto the program's own lifecycle states and announces the changes.
 * The constructor adopts the state of the moment and connects Qt's signal to apply(), which
 * translates each report and drops repeats before it emits.
 */
#include "core/platform/app_lifecycle_source.h"

#include <QGuiApplication>

namespace quillmarsh {

AppLifecycleState lifecycleStateFor(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive:
      return AppLifecycleState::resumed;
    case Qt::ApplicationInactive:
      return AppLifecycleState::inactive;
    case Qt::ApplicationHidden:
      return AppLifecycleState::hidden;
    case Qt::ApplicationSuspended:
      return AppLifecycleState::paused;
  }
  return AppLifecycleState::inactive;
}

QString lifecycleStateName(AppLifecycleState state) {
  switch (state) {
    case AppLifecycleState::resumed:
      return QStringLiteral("resumed");
    case AppLifecycleState::inactive:
      return QStringLiteral("inactive");
    case AppLifecycleState::hidden:
      return QStringLiteral("hidden");
    case AppLifecycleState::paused:
      return QStringLiteral("paused");
  }
  return {};
}

AppLifecycleSource::AppLifecycleSource(QObject* parent) : QObject(parent) {
  if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // Set directly instead of through apply(): no listener can be connected yet during
    // construction.
    state_ = lifecycleStateFor(QGuiApplication::applicationState());
    connect(application, &QGuiApplication::applicationStateChanged, this,
            &AppLifecycleSource::apply);
  }
}

void AppLifecycleSource::apply(Qt::ApplicationState state) {
  const AppLifecycleState next = lifecycleStateFor(state);
  if (next == state_) return;
  // Taken before state_ is overwritten, because foreground() reads state_. Going from inactive to
  // hidden emits only changed(); resumed to inactive emits foregroundChanged() first, then
  // changed(), both with the new state in place.
  const bool wasForeground = foreground();
  state_ = next;
  if (foreground() != wasForeground) Q_EMIT foregroundChanged();
  Q_EMIT changed();
}

}  // namespace quillmarsh
