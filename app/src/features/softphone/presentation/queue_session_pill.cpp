/*
 * Turns a queue state and a clock reading into everything the pill displays, and keeps that
 * current for QML. A controller change or a timer tick leads to `rebuild`, which computes a fresh
 * view, compares it with the stored one and signals only the groups that differ. The timer is
 * started and dropped with the session's active state, since only the elapsed text depends on the
 * time. Commands go the other way: `act` parses a name and `run` awaits the controller, whose
 * change signal, not the command's return, updates the view.
 */
#include "features/softphone/presentation/queue_session_pill.h"

#include <exception>
#include <tuple>
#include <utility>

#include "core/diagnostics/app_log.h"
#include "core/widgets/sp_snack_bar_host.h"
#include "features/auth/presentation/session_controller.h"
#include "features/softphone/presentation/softphone_desktop_environment.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {
namespace {

// A call relabels only the selected button. With availability "ready" on a call, the ready button
// reads "On Call" in accent on a success fill, while the away button stays "Away", muted and
// without fill. The selected button is disabled, so the current availability cannot be requested
// again.
QueueButtonView availabilityButton(const QString& value, const QueueState& state, bool onCall) {
  const auto& availability = state.session.availability;
  QueueButtonView button;
  button.selected = availability && *availability == value;
  const bool onCallSelected = onCall && button.selected;
  const bool away = value == QLatin1String("away");
  button.label = onCallSelected ? QStringLiteral("On Call")
                                : (away ? QStringLiteral("Away") : QStringLiteral("Ready"));
  if (onCallSelected) {
    button.textRole = QStringLiteral("accent");
  } else if (!button.selected) {
    button.textRole = QStringLiteral("textMuted");
  } else {
    button.textRole = away ? QStringLiteral("warning") : QStringLiteral("success");
  }
  if (button.selected)
    button.fillRole = away ? QStringLiteral("warning") : QStringLiteral("success");
  button.enabled = state.canAct() && !button.selected;
  return button;
}

// Rethrowing is the way to look inside an `exception_ptr`; `error` must not be null, which `run`
// ensures by returning early when nothing failed.
QString failureText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return QString::fromUtf8(failure.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

// The parts of the view that change together.
auto agentPart(const QueueSessionPillView& view) {
  // The tuple holds references into `view`, not copies, so use it only while that view is alive.
  return std::tie(view.shown, view.agentKnown, view.checkingText);
}

// `elapsed` is left out so that a tick does not signal the whole status group. A new status field
// must be added here, or its changes go unsignalled.
auto statusPart(const QueueSessionPillView& view) {
  return std::tie(view.active, view.onCall, view.busy, view.indicator, view.indicatorRole,
                  view.message, view.alert, view.elapsedMuted, view.onCallLabel, view.ready,
                  view.away, view.beginEnabled, view.endEnabled);
}

}  // namespace

QueueSessionPillView queueSessionPillView(const QueueState& s, WallTime now) {
  QueueSessionPillView view;
  // True only for a known false; an empty `isAgent` goes on to the checking text below.
  if (s.isAgent == false) return view;
  view.shown = true;
  if (!s.isAgent) {
    view.checkingText = s.error.value_or(QStringLiteral("Checking queue access…"));
    return view;
  }
  view.agentKnown = true;
  const QueueSessionState& session = s.session;
  view.active = session.isActive();
  view.onCall = session.status == QLatin1String("on_a_call");
  const auto& availability = session.availability;

  if (!view.active) {
    view.indicatorRole = QStringLiteral("textMuted");
  } else if (view.onCall) {
    view.indicatorRole = QStringLiteral("accent");
  } else if (availability && *availability == QLatin1String("away")) {
    view.indicatorRole = QStringLiteral("warning");
  } else {
    view.indicatorRole = QStringLiteral("success");
  }

  view.busy = !(s.hydrated && !s.stale && !s.pending);

  std::optional<QString> message;
  if (!s.online) {
    message = QStringLiteral("Offline — queue changes are unavailable.");
  } else if (s.stale) {
    message = QStringLiteral("Refreshing queue status…");
  } else if (s.connection != QueueConnection::live) {
    message = QStringLiteral("Live updates reconnecting");
  }
  // An error replaces whichever connection message was chosen above.
  if (s.error) message = *s.error;
  if (!message) {
    message = view.busy ? QStringLiteral("Waiting for server confirmation")
                        : QStringLiteral("Live queue updates");
  }
  view.message = *message;
  view.alert = s.error.has_value();

  // Busy comes first and overrides the role too: an error during a pending change shows an accent
  // spinner, while the message and `alert` still carry the error. The "sync" and "dot" cases keep
  // the role chosen from the session.
  if (view.busy) {
    view.indicator = QStringLiteral("spinner");
    view.indicatorRole = QStringLiteral("accent");
  } else if (s.error) {
    view.indicator = QStringLiteral("error");
    view.indicatorRole = QStringLiteral("onDangerSoft");
  } else if (s.stale || s.connection != QueueConnection::live) {
    view.indicator = QStringLiteral("sync");
  } else {
    view.indicator = QStringLiteral("dot");
  }

  // Worked out from the login time on each rebuild, not by counting ticks, so a late tick adds no
  // drift.
  view.elapsed = view.active ? queueElapsed(session.loginTime, now) : QStringLiteral("--:--:--");
  view.elapsedMuted = !view.active;

  if (view.active) {
    // Without an availability neither button is selected, so neither could carry the "On Call"
    // label itself.
    view.onCallLabel = view.onCall && !availability;
    view.ready = availabilityButton(QStringLiteral("ready"), s, view.onCall);
    view.away = availabilityButton(QStringLiteral("away"), s, view.onCall);
    view.endEnabled = s.canAct();
  } else {
    view.beginEnabled = s.canAct();
  }
  return view;
}

// The clock and log are held as references for the pill's whole life, so they must outlive it.
QueueSessionPillModel::QueueSessionPillModel(QObject* parent)
    : QObject(parent),
      clock_(SoftphoneDesktopEnvironment::current().clockOrSystem()),
      log_(SoftphoneDesktopEnvironment::current().logOrDefault()) {}

QueueSessionPillModel::~QueueSessionPillModel() {
  // Ended first, so that a `run` still suspended finds its ticket expired and keeps off the
  // members. The ticker's callback captures `this` and is stopped here too.
  lifetime_.end();
  QObject::disconnect(connection_);
  ticker_.reset();
}

QObject* QueueSessionPillModel::controllerObject() const {
  return controller_.data();
}

void QueueSessionPillModel::setControllerObject(QObject* controller) {
  setController(qobject_cast<SessionController*>(controller));
}

void QueueSessionPillModel::setController(SessionController* controller) {
  if (controller == controller_) return;
  QObject::disconnect(connection_);
  controller_ = controller;
  if (controller_) {
    connection_ = connect(controller_, &SessionController::changed, this,
                          &QueueSessionPillModel::controllerChangedState);
  }
  // Rebuilt before the signal, so handlers of `controllerChanged` already read the new
  // controller's view.
  controllerChangedState();
  Q_EMIT controllerChanged();
}

void QueueSessionPillModel::setSnackBars(SpSnackBarHost* host) {
  if (host == snackBars_) return;
  snackBars_ = host;
  Q_EMIT snackBarsChanged();
}

bool QueueSessionPillModel::ticking() const {
  return ticker_ && ticker_->isActive();
}

void QueueSessionPillModel::controllerChangedState() {
  // `ticking` is not part of the view, so its change is measured around `syncTimer` and passed on;
  // comparing views would miss it.
  const bool wasTicking = ticking();
  syncTimer();
  rebuild(ticking() != wasTicking);
}

void QueueSessionPillModel::syncTimer() {
  const bool active = controller_ && controller_->queueState().session.isActive();
  // A running timer is left alone, so state changes within a session do not restart its period.
  if (active && !ticking()) {
    ticker_ = std::make_unique<Timer>(clock_);
    ticker_->startPeriodic(kTick, [this] { rebuild(); });
  } else if (!active && ticker_) {
    ticker_.reset();
  }
}

void QueueSessionPillModel::rebuild(bool tickingChanged) {
  QueueSessionPillView view = controller_
                                  ? queueSessionPillView(controller_->queueState(), clock_.now())
                                  : QueueSessionPillView{};
  const bool agent = agentPart(view) != agentPart(view_);
  const bool status = tickingChanged || statusPart(view) != statusPart(view_);
  const bool elapsed = view.elapsed != view_.elapsed;
  // Compared before the move and signalled after it, so a handler of any one signal reads a fully
  // updated view.
  view_ = std::move(view);
  if (agent) Q_EMIT agentChanged();
  if (status) Q_EMIT statusChanged();
  if (elapsed) Q_EMIT elapsedChanged();
}

QueueSessionPillModel::Indicator QueueSessionPillModel::indicator() const {
  static const std::pair<QLatin1String, Indicator> kNames[] = {
      {QLatin1String("spinner"), Spinner},
      {QLatin1String("error"), Error},
      {QLatin1String("sync"), Sync},
      {QLatin1String("dot"), Dot}};
  for (const auto& [name, value] : kNames)
    if (view_.indicator == name) return value;
  // Reached with the empty indicator of a view that is hidden or still checking.
  return NoIndicator;
}

void QueueSessionPillModel::act(const QString& command) {
  std::optional<QueueCommand> parsed;
  for (QueueCommand candidate :
       {QueueCommand::login, QueueCommand::logout, QueueCommand::ready, QueueCommand::away}) {
    if (valueName(candidate) == command) parsed = candidate;
  }
  if (!parsed) return;
  detach(run(*parsed));
}

QCoro::Task<> QueueSessionPillModel::run(QueueCommand command) {
  // Copied with the ticket before the first suspension: afterwards the pill may be destroyed or
  // follow another controller, and members may be read only while the ticket holds.
  QPointer<SessionController> controller = controller_;
  if (!controller) co_return;
  const Lifetime::Ticket wanted = lifetime_.ticket();
  std::exception_ptr failure;
  try {
    if (command == QueueCommand::login || command == QueueCommand::logout) {
      co_await controller->setQueueSession(command == QueueCommand::login);
    } else {
      co_await controller->setQueueStatus(valueName(command));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The pill may be gone by now; the log is not.
  AppLog& log = wanted ? log_ : SoftphoneDesktopEnvironment::current().logOrDefault();
  log.error(LogSource::app, QStringLiteral("desktop_page_header._act"), failureText(failure));
  // explicit: reached after a failure, which is logged whatever the ticket says
  if (!wanted || !snackBars_) co_return;
  // The user sees the controller's own error or the fallback text; the exception's text goes only
  // to the log.
  std::optional<QString> reason = controller ? controller->queueState().error : std::nullopt;
  snackBars_->show(reason.value_or(QString::fromLatin1(kFallbackError)), 4000);
}

}  // namespace quillmarsh
