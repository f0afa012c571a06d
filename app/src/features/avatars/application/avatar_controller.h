#pragma once
// The application-wide holder of the company profile photos: the signed-in user's own photo and
// the company's photo directory, read once on every return to the foreground and every 60 s while
// in it; thumbnails of any AvatarReference through a cache of 100 entries with at most four
// downloads at once (further loads wait their turn, first in first out) and a 30 s pause before a
// photo that could not be had is asked for again; and saving or removing the own photo.
//
//   auto photos = new AvatarController(std::make_shared<FirebaseAvatarApi>(userClient));
//   photos->setSession(session);                 // refresh now, then every 60 s in the foreground
//   AvatarImageFuture thumbnail = photos->image(AvatarReference::forUser("u-grace"));
//   co_await photos->save(pngBytes);             // AvatarException with the user's sentence
//
// Every result is applied only while the controller is not disposed and its generation (raised by
// every session change and by dispose) is the one the work started under: the work takes a
// ticket of the controller's Lifetime with the generation before it waits and asks it after.

#include <deque>
#include <memory>
#include <optional>

#include <QHash>
#include <QMap>
#include <QStringList>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
#include "features/auth/domain/session_models.h"
#include "features/avatars/avatar_scope.h"
#include "features/avatars/data/firebase_avatar_api.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {

class AppLog;

class AvatarController : public AvatarImageSource {
  Q_OBJECT
  // The session the photos belong to.
  Q_PROPERTY(bool available READ available NOTIFY sessionChanged)
  Q_PROPERTY(QString userId READ userIdText NOTIFY sessionChanged)
  Q_PROPERTY(int generation READ generationValue NOTIFY sessionChanged)
  // A save or removal of the own photo, and the last failure (empty: none).
  Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
  Q_PROPERTY(QString error READ errorText NOTIFY savingChanged)
  Q_PROPERTY(QString ownPath READ ownPathText NOTIFY ownPhotoChanged)

 public:
  static constexpr int kCacheSize = 100;
  static constexpr int kDownloadSlots = 4;
  static constexpr Micros kRefreshInterval = std::chrono::seconds(60);
  static constexpr Micros kRetryDelay = std::chrono::seconds(30);

  // A null clock or log means the system clock or AppLog::instance().
  explicit AvatarController(std::shared_ptr<AvatarApi> api, Clock* clock = nullptr,
                            AppLog* log = nullptr, QObject* parent = nullptr);
  ~AvatarController() override;

  bool configured() const;
  bool available() const;
  const std::optional<UserSession>& session() const { return session_; }
  std::uint64_t generation() const { return generation_; }
  // A ticket that answers no once the controller is destroyed or its generation moves on (a
  // session change, dispose()).
  Lifetime::Ticket ticket() const { return lifetime_.ticket(generation_); }
  bool saving() const { return saving_; }
  const std::optional<QString>& error() const { return error_; }
  const AvatarMetadata& own() const { return own_; }
  const QMap<QString, AvatarMetadata>& directory() const { return directory_; }
  bool disposed() const { return disposed_; }

  void setSession(std::optional<UserSession> session);
  void setForeground(bool foreground);
  // Completes when the directory read ends; never fails.
  QCoro::Task<> refresh();
  // The photo to show for a reference, or none.
  std::optional<AvatarMetadata> metadata(const std::optional<AvatarReference>& reference) const;
  AvatarImageFuture image(const std::optional<AvatarReference>& reference) override;
  QCoro::Task<> save(QByteArray bytes);
  QCoro::Task<> remove();
  void dispose();

  // Starts a refresh whose end nobody awaits (for QML).
  Q_INVOKABLE void retryRefresh();

  // "path:updatedAt", each "null" when none.
  static QString cacheKey(const AvatarMetadata& metadata);

 Q_SIGNALS:
  void sessionChanged();
  void savingChanged();
  void ownPhotoChanged();

 private:
  struct Slots;
  class SlotGuard;

  QString errorText() const { return error_.value_or(QString()); }
  QString ownPathText() const { return own_.avatarPath.value_or(QString()); }
  QString userIdText() const { return session_ ? session_->userId : QString(); }
  int generationValue() const { return int(generation_); }

  // What the properties read, as they stood at the last notification.
  struct Shown {
    bool available = false;
    QString userId;
    int generation = 0;
    bool saving = false;
    QString error;
    QString ownPath;
  };
  Shown shownNow() const;
  // The groups of properties that changed, then `changed` for the photos' readers.
  void notify();

  void startTimer();
  QCoro::Task<> runRefresh(Lifetime::Ticket wanted, std::shared_ptr<Completer<>> done);
  QCoro::Task<> load(QString path, Lifetime::Ticket wanted, QString key, AvatarImageFuture future);
  QCoro::Task<> store(std::optional<QByteArray> bytes);
  void forget(const QString& key);
  void touch(const QString& key);

  std::shared_ptr<AvatarApi> api_;
  Clock& clock_;
  AppLog& log_;
  std::optional<UserSession> session_;
  std::uint64_t generation_ = 0;
  // Set by dispose(): it refuses refreshes, the timer and photo lookups asked for later, before
  // any ticket is taken, and disposed() reports it.
  bool disposed_ = false;
  bool foreground_ = true;
  std::unique_ptr<Timer> timer_;
  std::shared_ptr<Completer<>> pendingRefresh_;
  // Least recently used first.
  QStringList cacheOrder_;
  QHash<QString, AvatarImageFuture> cache_;
  QHash<QString, WallTime> retryTimes_;
  std::shared_ptr<Slots> slots_;
  QMap<QString, AvatarMetadata> directory_;
  AvatarMetadata own_;
  bool saving_ = false;
  std::optional<QString> error_;
  Shown shown_;
  // A plain ticket answers no once the controller is destroyed: a refresh that ends after
  // dispose() still logs its failure. A serving ticket also answers no once it is disposed:
  // refreshes, loads and saves apply nothing after dispose(), which ends the serving life; the
  // destructor ends both.
  DisposableLifetime lifetime_;
};

}  // namespace quillmarsh
