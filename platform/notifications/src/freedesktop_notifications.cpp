/*
 * Shows, updates and closes desktop toasts by asynchronous D-Bus calls and turns the server's
 * signals into responses for the application. Initialising connects the signals and reads the
 * capabilities, which later decide whether bodies are escaped; showing and updating throw until
 * that has succeeded. Both build a Notify message in one shared coroutine and send it through one
 * call helper that turns error replies into exceptions. The map of held toasts ties the
 * application's ids to the server's and is changed by the requests and by the closing signal
 * alike. Since the object may be destroyed while a coroutine waits, each one takes a lifetime
 * ticket first and tests it before touching members again.
 */
#include "quillmarsh/notifications/freedesktop_notifications.h"

#include <exception>
#include <utility>

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QVariantMap>

#include <QCoro/QCoroDBusPendingCall>

namespace quillmarsh {

namespace {

// Error texts from the server are cut to this length: they reach logs.
constexpr int kMaxErrorText = 200;

QDBusMessage methodCall(const char* method) {
  return QDBusMessage::createMethodCall(QString::fromLatin1(FreedesktopNotifications::kService),
                                        QString::fromLatin1(FreedesktopNotifications::kPath),
                                        QString::fromLatin1(FreedesktopNotifications::kInterface),
                                        QString::fromLatin1(method));
}

// The limit covers the whole text, so the method and error names in front use up part of the 200
// characters; a shorter text stays as it is.
[[noreturn]] void fail(const QString& text) {
  throw NotificationsError(text.left(kMaxErrorText).toStdString());
}

// The interface defines the urgency hint as a byte, so the return type matters: an int in the
// variant would travel as a 32-bit integer. The last return covers a value outside the
// enumeration.
uchar urgencyByte(NotificationUrgency urgency) {
  switch (urgency) {
    case NotificationUrgency::low:
      return 0;
    case NotificationUrgency::normal:
      return 1;
    case NotificationUrgency::critical:
      return 2;
  }
  return 1;
}

}  // namespace

FreedesktopNotifications::FreedesktopNotifications(FreedesktopNotificationsOptions options,
                                                   QObject* parent)
    : QObject(parent),
      connection_(options.connection ? *options.connection : QDBusConnection::sessionBus()),
      callTimeout_(options.callTimeout) {}

FreedesktopNotifications::~FreedesktopNotifications() {
  // Ended before anything else, so that a coroutine resumed from now on finds its ticket void and
  // leaves the members alone.
  lifetime_.end();
  if (signalsConnected_) {
    const QString service = QString::fromLatin1(kService);
    const QString path = QString::fromLatin1(kPath);
    const QString interface = QString::fromLatin1(kInterface);
    connection_.disconnect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                           SLOT(onActionInvoked(uint, QString)));
    connection_.disconnect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                           SLOT(onNotificationClosed(uint, uint)));
  }
}

// The 0 for an unknown toast can go straight into Notify, where it means a new toast rather than a
// replacement.
uint FreedesktopNotifications::serverIdOf(int id) const {
  const auto found = held_.find(id);
  return found == held_.end() ? 0 : found->second.serverId;
}

bool FreedesktopNotifications::readsMarkup() const {
  for (const char* capability : {"body-markup", "body-hyperlinks", "body-images"}) {
    if (capabilities_.contains(QString::fromLatin1(capability))) return true;
  }
  return false;
}

QString FreedesktopNotifications::bodyForServer(const QString& body, bool markup) {
  if (!markup) return body;
  QString escaped;
  escaped.reserve(body.size());
  // Goes over the original text once, so the "&" of an added entity is not escaped again: "<&"
  // becomes "&lt;&amp;".
  for (const QChar c : body) {
    if (c == u'&') {
      escaped += QStringLiteral("&amp;");
    } else if (c == u'<') {
      escaped += QStringLiteral("&lt;");
    } else if (c == u'>') {
      escaped += QStringLiteral("&gt;");
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Connects both signals or neither, so that the one flag speaks for both here and in the
// destructor. The flag stays set when a later step of the initialisation fails, and the next
// attempt then skips this part.
void FreedesktopNotifications::ensureSignals() {
  if (signalsConnected_) return;
  if (!connection_.isConnected()) fail(QStringLiteral("No session bus"));
  const QString service = QString::fromLatin1(kService);
  const QString path = QString::fromLatin1(kPath);
  const QString interface = QString::fromLatin1(kInterface);
  // Qt delivers these only from the name's current owner, also after the server restarts.
  const bool invoked =
      connection_.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                          SLOT(onActionInvoked(uint, QString)));
  const bool closed =
      connection_.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                          SLOT(onNotificationClosed(uint, uint)));
  if (!invoked || !closed) {
    if (invoked) {
      connection_.disconnect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                             SLOT(onActionInvoked(uint, QString)));
    }
    if (closed) {
      connection_.disconnect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                             SLOT(onNotificationClosed(uint, uint)));
    }
    fail(QStringLiteral("Cannot listen to the notification server's signals"));
  }
  signalsConnected_ = true;
}

// Sends one message and returns its reply, or throws NotificationsError. After the wait it uses
// only locals, because the object may be gone by then.
QCoro::Task<QDBusMessage> FreedesktopNotifications::call(QDBusMessage message) {
  const auto wanted = lifetime_.ticket();
  const QString method = message.member();
  QDBusPendingCall pending = connection_.asyncCall(message, int(callTimeout_.count()));
  QDBusMessage reply = co_await pending;
  // Tested before the reply is looked at: even a good answer becomes a failure once the object is
  // gone, which keeps callers from carrying on with it.
  if (!wanted) fail(QStringLiteral("Notifications closed"));
  if (reply.type() == QDBusMessage::ErrorMessage) {
    fail(QStringLiteral("Notifications %1 failed: %2 %3")
             .arg(method, reply.errorName(), reply.errorMessage()));
  }
  if (reply.type() != QDBusMessage::ReplyMessage) {
    fail(QStringLiteral("Notifications %1 gave no reply").arg(method));
  }
  co_return reply;
}

QCoro::Task<> FreedesktopNotifications::initialize(NotificationIdentity identity,
                                                   ResponseHandler onResponse) {
  // Stored before the early return, so a call after success swaps identity and handler without
  // asking the server again.
  identity_ = std::move(identity);
  onResponse_ = std::move(onResponse);
  if (initialized_) co_return;
  ensureSignals();
  QCoro::Task<QDBusMessage> asking = call(methodCall("GetCapabilities"));
  const QDBusMessage reply = co_await std::move(asking);
  // "as" is an array of strings. Without this check another type could convert to an empty list
  // and pass for a server with no capabilities.
  if (reply.signature() != QStringLiteral("as")) {
    fail(QStringLiteral("Notifications GetCapabilities answered %1").arg(reply.signature()));
  }
  QStringList capabilities;
  // Over-long entries are skipped and do not count towards the limit; reading stops once 64 have
  // been kept.
  for (const QString& capability : reply.arguments().value(0).toStringList()) {
    if (capabilities.size() == kMaxCapabilities) break;
    if (capability.size() <= kMaxCapabilityLength) capabilities.append(capability);
  }
  capabilities_ = std::move(capabilities);
  // Set last, so a throw above leaves it false and the next call runs the whole exchange again.
  initialized_ = true;
}

QCoro::Task<uint> FreedesktopNotifications::notify(const NotificationRequest& request,
                                                   uint replaces) {
  QStringList actions;
  // The interface wants one flat list of alternating keys and labels: two buttons give four
  // strings, such as "answer", "Answer", "decline", "Decline".
  for (const NotificationAction& action : request.actions) actions << action.key << action.label;
  QVariantMap hints;
  hints.insert(QStringLiteral("urgency"), QVariant::fromValue(urgencyByte(request.urgency)));
  if (request.silent) hints.insert(QStringLiteral("suppress-sound"), true);
  if (!request.category.isEmpty()) hints.insert(QStringLiteral("category"), request.category);
  const bool markup = readsMarkup();

  QDBusMessage message = methodCall("Notify");
  // The order and the exact types form the signature of Notify, hence the casts and the unsigned
  // id. The empty string is the icon. The last value is the expiry: 0 means never, -1 leaves it to
  // the server.
  message << identity_.applicationName << replaces << QString() << request.title
          << bodyForServer(request.body, markup) << actions << hints
          << qint32(request.persistent ? 0 : -1);
  const QDBusMessage reply = co_await call(std::move(message));
  // A reply without arguments gives 0 here too. As 0 stands for "none held" in this class, it must
  // not be stored as an id.
  const uint serverId = reply.arguments().value(0).toUInt();
  if (reply.signature() != QStringLiteral("u") || serverId == 0) {
    fail(QStringLiteral("Notifications Notify answered no notification id"));
  }
  co_return serverId;
}

QCoro::Task<> FreedesktopNotifications::show(NotificationRequest request) {
  if (!initialized_) fail(QStringLiteral("Notifications are not initialised"));
  const auto wanted = lifetime_.ticket();
  const int id = request.id;
  // The old server id is read before the wait; it is 0 for a toast not held, which makes the
  // server create a new one.
  const uint serverId = co_await notify(request, serverIdOf(id));
  if (!wanted) co_return;
  // Drops whatever entry has this server id before storing, so that one id cannot lead to two
  // toasts. For a replacement that keeps its id, this removes the toast's own old entry.
  forgetServerId(serverId);
  held_[id] = Held{serverId, std::move(request)};
}

QCoro::Task<NotificationUpdateResult> FreedesktopNotifications::updateBody(int id, QString body) {
  if (!initialized_) fail(QStringLiteral("Notifications are not initialised"));
  const auto found = held_.find(id);
  if (found == held_.end()) co_return NotificationUpdateResult::notFound;
  const auto wanted = lifetime_.ticket();
  // Works on a copy: the entry keeps its old body if the call fails, and the iterator may be
  // invalid after the wait, since a closing signal can erase the entry meanwhile.
  NotificationRequest request = found->second.request;
  request.body = std::move(body);
  uint serverId = 0;
  try {
    serverId = co_await notify(request, found->second.serverId);
  } catch (const NotificationsError&) {
    // Also reached when the object was destroyed during the wait, because the call helper throws
    // then.
    co_return NotificationUpdateResult::failed;
  }
  if (!wanted) co_return NotificationUpdateResult::failed;
  forgetServerId(serverId);
  held_[id] = Held{serverId, std::move(request)};
  co_return NotificationUpdateResult::updated;
}

QCoro::Task<> FreedesktopNotifications::cancelAll() {
  const auto wanted = lifetime_.ticket();
  // The map is emptied before the first wait, so the toasts count as gone at once and one shown
  // during the loop is not lost from the new map.
  const std::map<int, Held> held = std::exchange(held_, {});
  std::exception_ptr failure;
  for (const auto& [id, toast] : held) {
    QDBusMessage message = methodCall("CloseNotification");
    message << toast.serverId;
    try {
      co_await call(std::move(message));
    } catch (...) {
      // One failing call does not keep the other toasts from being closed; the first error is kept
      // and rethrown after the loop.
      if (!failure) failure = std::current_exception();
    }
    if (!wanted) co_return;
  }
  if (failure) std::rethrow_exception(failure);
}

void FreedesktopNotifications::forgetServerId(uint serverId) {
  for (auto it = held_.begin(); it != held_.end();) {
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    it = it->second.serverId == serverId ? held_.erase(it) : std::next(it);
  }
}

void FreedesktopNotifications::onActionInvoked(uint serverId, const QString& key) {
  for (const auto& [id, toast] : held_) {
    if (toast.serverId != serverId) continue;
    NotificationResponse response{id, NotificationResponseKind::body, std::nullopt,
                                  toast.request.payload};
    if (key != QStringLiteral("default")) {
      response.kind = NotificationResponseKind::action;
      response.actionKey = key;
    }
    // The handler is copied because it may replace or destroy onResponse_ while it runs. The
    // return right after it matters as well: the loop must not go on over a map the handler may
    // have changed.
    if (onResponse_) {
      // The handler may release this object: nothing of it is touched afterwards.
      const ResponseHandler handler = onResponse_;
      handler(response);
    }
    return;
  }
}

// The reason makes no difference: expired, dismissed or closed by a call, the toast can no longer
// be replaced or answered. Closings caused by cancelAll find no entry, as the map was emptied
// first.
void FreedesktopNotifications::onNotificationClosed(uint serverId, uint /*reason*/) {
  forgetServerId(serverId);
}

}  // namespace quillmarsh
