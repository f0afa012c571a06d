/*
 * Mirrors the maximised state of one window and passes the title bar's commands to that window's
 * manager. setWindow swaps the manager and its event connections, then starts a query for the
 * present state; events and answers both end in setMaximized. Commands run as detached coroutines
 * and do nothing without a manager.
 */
#include "features/softphone/presentation/desktop_window_controls.h"

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {
namespace {

void logFailure(const char* operation, std::exception_ptr error) {
  AppLog::instance().write(LogSeverity::warning, LogSource::app, QStringLiteral("Operation failed"),
                           {.operation = QString::fromLatin1(operation), .error = error});
}

}  // namespace

DesktopWindowControls::DesktopWindowControls(QObject* parent) : QObject(parent) {}

void DesktopWindowControls::setWindow(QWindow* window) {
  if (window == window_) return;
  // The old manager's events must stop before the new one is taken, or two windows would drive one
  // flag.
  for (const auto& connection : std::as_const(connections_)) disconnect(connection);
  connections_.clear();
  window_ = window;
  manager_ = window ? WindowManager::of(*window) : nullptr;
  Q_EMIT windowChanged();
  if (!manager_) return;
  connections_.append(connect(manager_, &WindowManager::maximized, this, [this]() {
    // The state may already be known from a query, so the check avoids a second signal for it.
    if (!isMaximized_) setMaximized(true);
  }));
  connections_.append(connect(manager_, &WindowManager::unmaximized, this, [this]() {
    if (isMaximized_) setMaximized(false);
  }));
  // Asked only after the event connections exist, so a change during the query is still heard.
  detach(syncMaximizedState());
}

void DesktopWindowControls::setMaximized(bool maximized) {
  isMaximized_ = maximized;
  Q_EMIT isMaximizedChanged();
}

QCoro::Task<> DesktopWindowControls::syncMaximizedState() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  QPointer<WindowManager> manager = manager_;
  if (!manager) co_return;
  try {
    const bool maximized = co_await manager->isMaximized();
    // The controls may have gone while the answer was on its way.
    if (wanted && maximized != isMaximized_) setMaximized(maximized);
  } catch (...) {
    logFailure("desktop_title_bar._syncMaximizedState", std::current_exception());
  }
}

QCoro::Task<> DesktopWindowControls::toggleMaximizedNow() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // The local pointer keeps the toggle on the manager it started with, and turns null if that
  // manager is destroyed during the wait.
  QPointer<WindowManager> manager = manager_;
  if (!manager) co_return;
  try {
    const bool maximized = co_await manager->isMaximized();
    if (!manager) co_return;
    if (maximized) {
      co_await manager->unmaximize();
    } else {
      co_await manager->maximize();
    }
  } catch (...) {
    logFailure("desktop_title_bar._toggleMaximized", std::current_exception());
    co_return;
  }
  // The ticket is tested before any member is used again, since the controls may be gone by now.
  if (wanted) co_await syncMaximizedState();
}

void DesktopWindowControls::toggleMaximized() {
  detach(toggleMaximizedNow());
}

void DesktopWindowControls::minimize() {
  if (manager_) detach(manager_->minimize());
}

void DesktopWindowControls::close() {
  if (manager_) detach(manager_->close());
}

void DesktopWindowControls::startDragging() {
  if (manager_) detach(manager_->startDragging());
}

}  // namespace quillmarsh
