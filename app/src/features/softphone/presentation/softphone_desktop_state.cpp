/*
 * Holds what the softphone window shows and turns its actions into work on the session and call
 * controllers. start() does its work once, when a controller is set: it builds the call machinery
 * and connects the changes of both controllers to notify(). notify() takes a snapshot of what the
 * window reads, compares it with the last one and emits the signals of the groups that differ, so
 * a change of state made here has to end with it. Voicemail changes, help and sign-out run as
 * coroutines that check a lifetime ticket before they touch this object after a wait.
 */
#include "features/softphone/presentation/softphone_desktop_state.h"

#include <utility>

#include <exception>

#include <QQmlEngine>
#include <QUrl>

#include "core/diagnostics/app_log.h"
#include "core/network/kazoo_api.h"
#include "core/platform/app_lifecycle_source.h"
#include "core/platform/external_dial_coordinator.h"
#include "core/platform/live_call_guard.h"
#include "core/settings/app_settings.h"
#include "core/widgets/sp_snack_bar_host.h"
#include "features/auth/presentation/session_controller.h"
#include "features/avatars/application/avatar_controller.h"
#include "features/contacts/application/caller_identity_resolver.h"
#include "features/softphone/presentation/call_log_paging.h"
#include "features/softphone/presentation/screens/voicemail_audio_player.h"
#include "features/softphone/presentation/softphone_desktop_environment.h"
#include "features/softphone/presentation/transfer_picker_rules.h"
#include "features/softphone/presentation/voice_connection_presentation.h"
#include "features/voice/application/call_audio_feedback.h"
#include "features/voice/application/call_notification_service.h"
#include "features/voice/data/audioplayers_call_audio_feedback.h"
#include "features/voice/data/local_call_notification_service.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/url_launcher/url_launcher.h"

namespace quillmarsh {
namespace {

// The user-facing sentence of a failure: a platform refusal's own message, else its text.
QString userMessage(std::exception_ptr error) {
  // The pointer must hold an exception, since rethrowing a null one is undefined; the callers come
  // here only after a catch has filled it.
  try {
    std::rethrow_exception(error);
  } catch (const KazooApiException& failure) {
    return failure.message();
  } catch (const std::exception& failure) {
    return QString::fromUtf8(failure.what());
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

// ---- the voicemail section's callbacks once the window or the session has gone
QCoro::Task<> nothingToDo() {
  co_return;
}

QCoro::Task<VoicemailDetails> noVoicemailDetails() {
  throw KazooApiException(QString::fromLatin1(SessionController::kVoicemailSignInMessage));
  // Never reached, but it makes the function a coroutine: the exception above is then kept in the
  // task and appears where the task is awaited, not at the call.
  co_return VoicemailDetails{};
}

}  // namespace

// ---- the state

SoftphoneDesktopState::SoftphoneDesktopState(QObject* parent)
    : QObject(parent),
      supportUrl_(AppSettings{}.supportUrl),
      log_(SoftphoneDesktopEnvironment::current().logOrDefault()) {}

SoftphoneDesktopState::~SoftphoneDesktopState() {
  // The tickets end first, because callbacks holding one use this object while it is valid.
  // dispose() then does the rest, or returns at once when it has already run.
  lifetime_.end();
  dispose();
}

QObject* SoftphoneDesktopState::controllerObject() const {
  return controller_.data();
}

void SoftphoneDesktopState::setControllerObject(QObject* controller) {
  setController(qobject_cast<SessionController*>(controller));
}

void SoftphoneDesktopState::setController(SessionController* controller) {
  if (controller == controller_) return;
  // The call machinery is built over one controller's services for the window's lifetime.
  if (isStarted()) return;
  controller_ = controller;
  Q_EMIT inputsChanged();
}

QObject* SoftphoneDesktopState::externalDialObject() const {
  return externalDial_.data();
}

void SoftphoneDesktopState::setExternalDialObject(QObject* coordinator) {
  setExternalDial(qobject_cast<ExternalDialCoordinator*>(coordinator));
}

void SoftphoneDesktopState::setExternalDial(ExternalDialCoordinator* coordinator) {
  // start() binds the dialer once, so a coordinator set after it would never be bound; it is
  // ignored without a signal.
  if (coordinator == externalDial_ || isStarted()) return;
  externalDial_ = coordinator;
  Q_EMIT inputsChanged();
}

void SoftphoneDesktopState::setSnackBars(SpSnackBarHost* host) {
  if (host == snackBars_) return;
  snackBars_ = host;
  // The window's messages run on the window's clock.
  if (snackBars_) snackBars_->setClock(SoftphoneDesktopEnvironment::current().clockOrSystem());
  Q_EMIT inputsChanged();
}

void SoftphoneDesktopState::setSupportUrl(const QString& url) {
  if (url == supportUrl_) return;
  supportUrl_ = url;
  Q_EMIT inputsChanged();
}

QObject* SoftphoneDesktopState::avatarControllerObject() const {
  return controller_ ? &controller_->avatarController() : nullptr;
}

QObject* SoftphoneDesktopState::callerIdentityObject() const {
  return controller_ ? &controller_->callerIdentity() : nullptr;
}

void SoftphoneDesktopState::componentComplete() {
  start();
}

void SoftphoneDesktopState::start() {
  // Without a controller nothing is built and the state stays unstarted, so a later call can still
  // succeed. Once started or disposed, a further call changes nothing.
  if (isStarted() || disposed_ || !controller_) return;
  const SoftphoneDesktopEnvironment& environment = SoftphoneDesktopEnvironment::current();

  // 1. The application's lifecycle.
  lifecycle_ = environment.lifecycle;
  if (!lifecycle_) {
    // Made only when the environment brings none. The rest of the code uses lifecycle_ and need
    // not know which of the two it points to.
    ownLifecycle_ = std::make_unique<AppLifecycleSource>();
    lifecycle_ = ownLifecycle_.get();
  }
  lifecycleConnection_ = connect(lifecycle_, &AppLifecycleSource::changed, this,
                                 &SoftphoneDesktopState::lifecycleChanged);

  // 2-3. The call machinery, owned by this window.
  ownsCallController_ = true;
  feedback_ = environment.makeFeedback ? environment.makeFeedback()
                                       : std::make_unique<AudioplayersCallAudioFeedback>();
  notifications_ = environment.makeNotifications ? environment.makeNotifications()
                                                 : std::make_unique<LocalCallNotificationService>();
  // The feedback and the notifications come first because the constructor is handed the objects
  // themselves; this window keeps the pointers that own them.
  callController_ = std::make_unique<CallController>(
      *feedback_, controller_->callerIdentity(), *notifications_, controller_->threeWay(),
      controller_->voiceService(), environment.clockOrSystem(), &log_);

  // 4. The phone-link dialer.
  if (externalDial_) {
    // The first argument identifies this window, and dispose() passes the same one to
    // unbindDialer(). A linked number comes without a name, so it stands in for the name too, with
    // "#" as the initials.
    externalDial_->bindDialer(
        this,
        [this](const QString& number) {
          if (callController_) callController_->startOutbound(number, number, QStringLiteral("#"));
        },
        [this] { return busy(); });
  }

  // 5. Every change of the call re-evaluates a pending phone link and rebuilds the window.
  callConnection_ = connect(callController_.get(), &CallController::changed, this, [this] {
    if (externalDial_) externalDial_->refresh();
    notify();
  });
  sessionConnection_ =
      connect(controller_, &SessionController::changed, this, &SoftphoneDesktopState::notify);

  // 6. GStreamer's playback set up in the background, so that the first voicemail play (and the
  //    first ring) does not wait for it.
  if (!environment.makeVoicemailPlayer) prepareVoicemailPlayback();
  // Emitted once the call controller exists and is connected, so a listener can already use it.
  Q_EMIT started();
  notify();
}

// What the window reads, group by group, compared to tell which groups to announce.
struct SoftphoneDesktopState::Shown {
  // Each nested struct, like each of the two lists, stands for one change signal. The defaulted
  // comparison covers every field, so a new value the window reads must be added here and filled
  // in by shown(), or its changes go unannounced.
  struct Section {
    DesktopSection section = DesktopSection::home;
    QString cloudQuery, subtitle;
    bool operator==(const Section&) const = default;
  };
  struct Account {
    QString displayName, username, accountName, initials, userId;
    int unreadVoicemails = 0;
    bool signingOut = false;
    bool operator==(const Account&) const = default;
  };
  struct Presence {
    bool inCall = false;
    VoiceConnectionPhase connectionPhase = VoiceConnectionPhase::notConfigured;
    QString profileLabel, profileDotRole;
    bool operator==(const Presence&) const = default;
  };
  struct Call {
    bool incomingOverlay = false, backgroundOverlay = false;
    QString error;
    bool operator==(const Call&) const = default;
  };
  Section section;
  Account account;
  Presence presence;
  Call call;
  QVariantList directoryContacts;
  QVariantList recentCalls;
};

SoftphoneDesktopState::Shown SoftphoneDesktopState::shown() const {
  Shown now;
  now.section = {.section = section_, .cloudQuery = cloudQueryText(), .subtitle = subtitle()};
  now.account = {.displayName = displayName(),
                 .username = username(),
                 .accountName = accountName(),
                 .initials = initials(),
                 .userId = userId(),
                 .unreadVoicemails = unreadVoicemails(),
                 .signingOut = signingOut_};
  now.presence = {.inCall = inCall(),
                  .connectionPhase = connectionPhase(),
                  .profileLabel = profileLabel(),
                  .profileDotRole = profileDotRole()};
  now.call = {.incomingOverlay = showIncomingOverlay(),
              .backgroundOverlay = showBackgroundOverlay(),
              .error = callError()};
  now.directoryContacts = directoryContacts();
  now.recentCalls = recentCallsForHome();
  return now;
}

void SoftphoneDesktopState::notify() {
  // The first pass compares against default values, so a group that still equals them is not
  // announced. With no session, for instance, initials() gives "?" while the default is empty, and
  // accountChanged is emitted.
  if (!shown_) shown_ = std::make_unique<Shown>();
  const Shown now = shown();
  // The new snapshot is stored before the first signal goes out. A listener that calls notify()
  // again is then compared with the current values, and does not find the same differences a
  // second time.
  const Shown before = std::exchange(*shown_, now);
  // A listener may delete this object.
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // The ticket and both snapshots are locals, so they remain usable when a listener deletes this
  // object. The ticket is tested before each signal, and the remaining ones are then skipped.
  const auto announce = [&](bool differs, void (SoftphoneDesktopState::*signal)()) {
    if (differs && wanted) Q_EMIT(this->*signal)();
  };
  announce(now.section != before.section, &SoftphoneDesktopState::sectionChanged);
  announce(now.account != before.account, &SoftphoneDesktopState::accountChanged);
  announce(now.presence != before.presence, &SoftphoneDesktopState::presenceChanged);
  announce(now.call != before.call, &SoftphoneDesktopState::callChanged);
  announce(now.directoryContacts != before.directoryContacts,
           &SoftphoneDesktopState::directoryContactsChanged);
  announce(now.recentCalls != before.recentCalls, &SoftphoneDesktopState::recentCallsChanged);
}

void SoftphoneDesktopState::lifecycleChanged() {
  if (!controller_ || !lifecycle_) return;
  controller_->avatarController().setForeground(lifecycle_->state() == AppLifecycleState::resumed);
}

bool SoftphoneDesktopState::busy() const {
  if (!callController_) return false;
  // One condition is enough: with no session left, a three-way call that is not idle or a warm
  // transfer under way still counts as busy for the phone-link dialer.
  return callController_->session().has_value() ||
         callController_->threeWay().phase() != ThreeWayPhase::idle ||
         callController_->isWarmTransferActive();
}

// ---- what the window shows

QString SoftphoneDesktopState::sectionKey() const {
  switch (section_) {
    case DesktopSection::home:
      return QStringLiteral("home");
    case DesktopSection::contacts:
      return QStringLiteral("contacts");
    case DesktopSection::voicemail:
      return QStringLiteral("voicemail");
    case DesktopSection::featureCodes:
      return QStringLiteral("feature-codes");
    case DesktopSection::settings:
      return QStringLiteral("settings");
  }
  // Reached only with a value outside the enumeration, which the range check in selectSection()
  // keeps out.
  return QStringLiteral("home");
}

QString SoftphoneDesktopState::title() const {
  switch (section_) {
    case DesktopSection::home:
      return QStringLiteral("Home");
    case DesktopSection::contacts:
      return QStringLiteral("Contacts");
    case DesktopSection::voicemail:
      return QStringLiteral("Voicemail");
    case DesktopSection::featureCodes:
      return QStringLiteral("Feature Codes");
    case DesktopSection::settings:
      return QStringLiteral("Settings");
  }
  return {};
}

QString SoftphoneDesktopState::subtitle() const {
  // With 2 unread in a list of 5 the text is "2 unread · 5 messages"; in the other sections it is
  // empty. It belongs to the section group, so a changed count announces sectionChanged while the
  // voicemail section is open.
  if (section_ != DesktopSection::voicemail || !controller_) return {};
  return QString::number(controller_->unreadVoicemailCount()) + QStringLiteral(" unread · ") +
         QString::number(controller_->voicemails().size()) + QStringLiteral(" messages");
}

QString SoftphoneDesktopState::displayName() const {
  return controller_ && controller_->session() ? controller_->session()->displayName() : QString();
}

QString SoftphoneDesktopState::username() const {
  return controller_ && controller_->session() ? controller_->session()->username : QString();
}

QString SoftphoneDesktopState::accountName() const {
  return controller_ && controller_->session() ? controller_->session()->accountName : QString();
}

QString SoftphoneDesktopState::initials() const {
  return controller_ && controller_->session() ? controller_->session()->initials()
                                               : QStringLiteral("?");
}

QString SoftphoneDesktopState::userId() const {
  return controller_ && controller_->session() ? controller_->session()->userId : QString();
}

int SoftphoneDesktopState::unreadVoicemails() const {
  return controller_ ? controller_->unreadVoicemailCount() : 0;
}

bool SoftphoneDesktopState::inCall() const {
  return callController_ && callController_->session().has_value();
}

VoiceConnectionPhase SoftphoneDesktopState::connectionPhase() const {
  return controller_ ? controller_->voiceConnectionPhase() : VoiceConnectionPhase::notConfigured;
}

QString SoftphoneDesktopState::profileLabel() const {
  return VoiceConnectionPresentation::profileLabel(connectionPhase(), inCall(), dndEnabled());
}

QString SoftphoneDesktopState::profileDotRole() const {
  return VoiceConnectionPresentation::profileDotRole(connectionPhase(), inCall(), dndEnabled());
}

bool SoftphoneDesktopState::dndEnabled() const {
  return controller_ && controller_->session() && controller_->session()->dndEnabled;
}

bool SoftphoneDesktopState::showIncomingOverlay() const {
  if (!callController_) return false;
  const auto session = callController_->session();
  return session && session->phase == CallPhase::incoming;
}

bool SoftphoneDesktopState::showBackgroundOverlay() const {
  // Not shown on the home section. A session has one phase at a time, so this overlay and the
  // incoming one are never both shown, and a phase that neither names shows none.
  if (!callController_ || section_ == DesktopSection::home) return false;
  const auto session = callController_->session();
  return session && (session->phase == CallPhase::active || session->phase == CallPhase::dialing);
}

QString SoftphoneDesktopState::callError() const {
  return callController_ ? callController_->error().value_or(QString()) : QString();
}

// ---- the home section's history and the directory

QVariantList SoftphoneDesktopState::recentCallsForHome() const {
  return controller_ ? recentCallsForQml(controller_->recentCalls()) : QVariantList();
}

QVariantList SoftphoneDesktopState::directoryContacts() const {
  return controller_ ? contactsForQml(controller_->contacts()) : QVariantList();
}

// ---- the callbacks

void SoftphoneDesktopState::selectSection(int section) {
  // Relies on home and settings having the lowest and the highest value of the enumeration: a
  // section added outside them would be refused here. A refused number leaves the section and the
  // query as they were.
  if (section < int(DesktopSection::home) || section > int(DesktopSection::settings)) return;
  // Choosing a section drops the query that viewCloudMatches() left, so the contacts opened this
  // way do not start from an old search.
  cloudQuery_.reset();
  section_ = DesktopSection(section);
  notify();
}

void SoftphoneDesktopState::viewCloudMatches(const QString& query) {
  cloudQuery_ = query;
  section_ = DesktopSection::contacts;
  notify();
}

void SoftphoneDesktopState::startHomeCall(const QString& name, const QString& number,
                                          const QString& initials) {
  if (callController_) callController_->startOutbound(name, number, initials);
}

void SoftphoneDesktopState::startBackgroundCall(const QString& name, const QString& number,
                                                const QString& initials) {
  if (callController_) callController_->startOutbound(name, number, initials);
}

void SoftphoneDesktopState::deleteVoicemail(const QString& messageId) {
  detach(deleteVoicemailNow(messageId));
}

void SoftphoneDesktopState::updateVoicemailFolder(const QString& folder, const QString& messageId) {
  detach(updateVoicemailFolderNow(folder, messageId));
}

void SoftphoneDesktopState::moveVoicemail(const QString& messageId, const QString& folder) {
  // The arguments change places here. Both are strings, so the compiler would not notice a mix-up.
  updateVoicemailFolder(folder, messageId);
}

QCoro::Task<> SoftphoneDesktopState::deleteVoicemailNow(QString messageId) {
  // Named, not temporaries of the await: g++ 12 destroys those twice.
  std::function<QCoro::Task<>(SessionController&)> change =
      [messageId](SessionController& controller) { return controller.deleteVoicemail(messageId); };
  QCoro::Task<> changing =
      changeVoicemailNow(std::move(change), QStringLiteral("softphone_desktop._deleteVoicemail"));
  co_await std::move(changing);
}

QCoro::Task<> SoftphoneDesktopState::updateVoicemailFolderNow(QString folder, QString messageId) {
  std::function<QCoro::Task<>(SessionController&)> change =
      [folder, messageId](SessionController& controller) {
        return controller.updateVoicemailFolder(folder, messageId);
      };
  QCoro::Task<> changing = changeVoicemailNow(
      std::move(change), QStringLiteral("softphone_desktop._updateVoicemailFolder"));
  co_await std::move(changing);
}

// The shared path of both voicemail changes. A failure of the change ends here, logged under
// `operation` and shown as a message, so the awaiting caller sees a normal return either way.
// Without a controller nothing is run or reported.
QCoro::Task<> SoftphoneDesktopState::changeVoicemailNow(
    std::function<QCoro::Task<>(SessionController&)> change, QString operation) {
  QPointer<SessionController> controller = controller_;
  if (!controller) co_return;
  // The change runs to its end after dispose(); only its message is dropped.
  const Lifetime::Ticket wanted = lifetime_.servingTicket();
  // Taken before the wait, because this object may be gone after it and log_ could no longer be
  // read. The ticket and the operation's name live in the coroutine for the same reason.
  AppLog& log = log_;
  std::exception_ptr failure;
  try {
    co_await change(*controller);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  const QString message = userMessage(failure);
  log.error(LogSource::app, operation, message);
  // explicit: reached after a failure, which is logged whatever the ticket says
  if (wanted) showSnackBar(message);
}

QString SoftphoneDesktopState::helpFailureMessage() const {
  return QStringLiteral("Could not open your browser. Visit ") + supportUrl_ +
         QStringLiteral(" for help.");
}

void SoftphoneDesktopState::openHelp() {
  // Errors other than a refusal pass on to the unhandled-failure handler.
  detach(openHelpNow());
}

QCoro::Task<> SoftphoneDesktopState::openHelpNow() {
  const Lifetime::Ticket wanted = lifetime_.servingTicket();
  AppLog& log = log_;
  const QUrl url(supportUrl_);
  bool opened = false;
  // The reason for a launch that returns false. A refused address and an exception each replace
  // it, and all three leave `opened` false and share the log entry and message below.
  QString reason = QStringLiteral("the browser did not open the address");
  if (!UrlLauncher::acceptable(url)) {
    reason = QStringLiteral("the support address is not an https address");
  } else {
    try {
      opened = co_await UrlLauncher::instance().launch(url);
    } catch (const std::exception& failure) {
      reason = QString::fromUtf8(failure.what());
    }
  }
  if (opened) co_return;
  log.write(LogSeverity::warning, LogSource::app, QStringLiteral("Operation failed"),
            {.operation = QStringLiteral("softphone_desktop._openHelp"), .error = reason});
  // explicit: reached after a failure, which is logged whatever the ticket says
  if (wanted) showSnackBar(helpFailureMessage(), /*selectable=*/true);
}

void SoftphoneDesktopState::signOut() {
  if (signingOut_) return;
  // Signing out ends a call in progress: the run's guard asks first.
  const QPointer<SoftphoneDesktopState> self = this;
  // The guard may run this after signOut() has returned, when the window may be disposed or
  // deleted; hence the guarded pointer and the second look at disposed_.
  auto proceed = [self] {
    if (self && !self->disposed_) detach(self->signOutNow());
  };
  if (LiveCallGuard* guard = LiveCallGuard::installed()) {
    guard->request(LiveCallGuard::Ending::signOut, std::move(proceed));
  } else {
    proceed();
  }
}

QCoro::Task<> SoftphoneDesktopState::signOutNow() {
  QPointer<SessionController> controller = controller_;
  // Checked again although signOut() has done so: signingOut_ is set only below, so two requests
  // can both pass the first check while the guard is still asking. The second one to arrive stops
  // here.
  if (signingOut_ || !controller) co_return;
  const Lifetime::Ticket wanted = lifetime_.servingTicket();
  AppLog& log = log_;
  signingOut_ = true;
  notify();
  std::exception_ptr failure;
  try {
    co_await controller->signOut();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log.write(LogSeverity::warning, LogSource::app, QStringLiteral("Operation failed"),
              {.operation = QStringLiteral("desktop_profile_menu._signOut"),
               .error = userMessage(failure)});
  }
  // explicit: a failed sign-out, logged above, reaches it too
  if (!wanted) co_return;
  // The members are touched only after the ticket check above, while the log entry needs nothing
  // but locals. The flag is cleared after success and failure alike, so a failed sign-out can be
  // tried again.
  if (failure) showSnackBar(QString::fromLatin1(kSignOutFailedMessage));
  signingOut_ = false;
  notify();
}

void SoftphoneDesktopState::showSnackBar(const QString& text, bool selectable) {
  // Without a host the text is dropped. The failures shown through here have been logged by then,
  // so the log still has them.
  if (snackBars_) snackBars_->show(text, kSnackBarMs, selectable);
}

// ---- the voicemail section

VoicemailScreenModel* SoftphoneDesktopState::makeVoicemailModel() {
  // One screen at a time: the one before has gone and disposed its model.
  if (voicemailModel_) {
    // Harmless when the screen has already disposed the model, since only the first dispose()
    // acts. The deletion waits for the event loop, so code still running on the old model can
    // return first.
    voicemailModel_->dispose();
    voicemailModel_->deleteLater();
  }
  const SoftphoneDesktopEnvironment& environment = SoftphoneDesktopEnvironment::current();
  QPointer<SessionController> controller = controller_;
  // Two tickets, since the callbacks end at different times. `wanted` outlasts dispose() and
  // guards only against a deleted object, so a deletion or folder change asked for late still
  // runs; `serving` stops with dispose(), after which no new call is started.
  const Lifetime::Ticket wanted = lifetime_.ticket();
  const Lifetime::Ticket serving = lifetime_.servingTicket();
  // The lambdas that return tasks are not coroutines themselves: they pass on the task of another
  // function. Their captures are therefore read only during the call, and a running task does not
  // depend on the lambda staying alive.
  VoicemailScreenCallbacks callbacks{
      .onCall =
          [this, serving](QString name, QString number, QString initials) {
            if (serving) startBackgroundCall(name, number, initials);
          },
      .onDeleteForever = [this, wanted](QString messageId) -> QCoro::Task<> {
        if (!wanted) return nothingToDo();
        return deleteVoicemailNow(std::move(messageId));
      },
      // The screen's (message id, folder), handed on as (folder, message id).
      .onFolderChange = [this, wanted](QString messageId, QString folder) -> QCoro::Task<> {
        if (!wanted) return nothingToDo();
        return updateVoicemailFolderNow(std::move(folder), std::move(messageId));
      },
      .loadDetails = [controller](QString messageId) -> QCoro::Task<VoicemailDetails> {
        // Needs the controller but not this object, so the guarded pointer takes the place of a
        // ticket. With the controller gone, the returned task fails with the sign-in message,
        // which the screen can show like another loading error.
        if (!controller) return noVoicemailDetails();
        return controller->loadVoicemailDetails(std::move(messageId));
      }};
  EphemeralAudioFileFactoryOptions files = environment.voicemailFiles;
  // Fills only what the environment left null, and does so in a copy, so the installed environment
  // stays unchanged.
  if (!files.clock) files.clock = &environment.clockOrSystem();
  if (!files.log) files.log = &log_;
  auto* model = new VoicemailScreenModel(
      std::move(callbacks),
      VoicemailScreenOptions{
          .player = environment.makeVoicemailPlayer ? environment.makeVoicemailPlayer() : nullptr,
          .files = std::move(files),
          .clock = &environment.clockOrSystem(),
          .log = &log_},
      this);
  // This object is the model's parent and deletes it. Stating C++ ownership keeps the QML engine
  // from collecting the model once a script has received it.
  QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
  voicemailModel_ = model;
  if (controller_) {
    // The connection below reports later changes only, so the present list is handed over first.
    model->setMessages(controller_->voicemails());
    // With the model as the context object, the connection ends when the model is deleted. A
    // disposed model lives on until then, which is why disposed() is asked as well.
    connect(controller_, &SessionController::changed, model, [model, controller] {
      if (controller && !model->disposed()) model->setMessages(controller->voicemails());
    });
  }
  return model;
}

void SoftphoneDesktopState::dispose() {
  if (disposed_) return;
  // Set before the rest, so a call that comes back here during the teardown returns at once.
  disposed_ = true;
  lifetime_.dispose();
  if (voicemailModel_) voicemailModel_->dispose();
  // The connections go before the call controller is disposed, so a change it signals while ending
  // no longer reaches the phone link or notify().
  QObject::disconnect(lifecycleConnection_);
  QObject::disconnect(callConnection_);
  QObject::disconnect(sessionConnection_);
  if (externalDial_) externalDial_->unbindDialer(this);
  if (callController_ && ownsCallController_) callController_->dispose();
}

}  // namespace quillmarsh
