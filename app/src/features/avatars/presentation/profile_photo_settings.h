#pragma once
// The state and actions of the profile photo card (ProfilePhotoSettings.qml): the picked file
// (read whole, checked, shown as its thumbnail), the card's own message, and choosing, saving,
// removing and cancelling over the avatar controller. A picked file belongs to one controller
// generation: a session change forgets it.
//
//   ProfilePhotoSettings { controller: avatarController; initials: "AL" }
//
// The file comes through a FileSelection (the toolkit's dialog unless a test sets its own); its
// length is checked before it is read, and while it is read each chunk is checked against the
// 5 MiB cap and against the card still being current.

#include <functional>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
#include "features/avatars/application/avatar_controller.h"
#include "quillmarsh/file_selection/file_selection.h"

namespace quillmarsh {

class AppLog;
class AvatarImageProvider;

class ProfilePhotoSettingsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      QObject* controller READ controllerObject WRITE setControllerObject NOTIFY controllerChanged)
  // What the card can do now, and whether the user has a photo.
  Q_PROPERTY(bool available READ available NOTIFY stateChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
  Q_PROPERTY(bool saving READ saving NOTIFY stateChanged)
  Q_PROPERTY(bool opening READ opening NOTIFY stateChanged)
  Q_PROPERTY(bool hasPhoto READ hasPhoto NOTIFY stateChanged)
  Q_PROPERTY(QString userId READ userId NOTIFY stateChanged)
  Q_PROPERTY(QString chooseLabel READ chooseLabel NOTIFY stateChanged)
  // The picked file.
  Q_PROPERTY(bool picked READ picked NOTIFY pickedChanged)
  Q_PROPERTY(QString fileName READ fileName NOTIFY pickedChanged)
  Q_PROPERTY(QUrl preview READ preview NOTIFY pickedChanged)
  // The card's own message, else the controller's error; empty: none.
  Q_PROPERTY(QString message READ shownMessage NOTIFY messageChanged)
  Q_PROPERTY(bool messageIsError READ shownMessageIsError NOTIFY messageChanged)
  Q_PROPERTY(bool showRetry READ showRetry NOTIFY messageChanged)

 public:
  explicit ProfilePhotoSettingsModel(QObject* parent = nullptr);
  ~ProfilePhotoSettingsModel() override;

  AvatarController* controller() const { return controller_; }
  void setController(AvatarController* controller);
  // A null selection means the toolkit's dialog over the card's window.
  void setFileSelection(std::shared_ptr<FileSelection> selection);
  // Null: AppLog::instance().
  void setLog(AppLog* log) { log_ = log; }

  bool available() const;
  bool busy() const;
  bool saving() const;
  bool opening() const { return opening_; }
  bool picked() const { return pickedBytes_.has_value(); }
  bool hasPhoto() const;
  QString userId() const;
  QString fileName() const { return fileName_.value_or(QString()); }
  QUrl preview() const { return previewUrl_; }
  QString shownMessage() const;
  bool shownMessageIsError() const;
  bool showRetry() const;
  QString chooseLabel() const;
  const std::optional<QByteArray>& pickedBytes() const { return pickedBytes_; }

  Q_INVOKABLE void choose();
  Q_INVOKABLE void save();
  Q_INVOKABLE void remove();
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void retry();

  // The operations themselves, for tests that await them.
  QCoro::Task<> chooseFile();
  QCoro::Task<> store(bool removing);

 Q_SIGNALS:
  void controllerChanged();
  void stateChanged();
  void pickedChanged();
  void messageChanged();

 private:
  // What QML reads, as it stood at the last announcement.
  struct Shown {
    bool available = false;
    bool busy = false;
    bool saving = false;
    bool opening = false;
    bool hasPhoto = false;
    QString userId;
    QString chooseLabel;
    bool picked = false;
    QString fileName;
    QUrl preview;
    QString message;
    bool messageIsError = false;
    bool showRetry = false;
  };
  Shown shownNow() const;
  // Emits the groups whose values changed since the last announcement.
  void announce();

  QObject* controllerObject() const { return controller_; }
  void setControllerObject(QObject* controller);
  void followController();
  void forgetPicked();
  void setPreview(const std::optional<QByteArray>& thumbnail);
  AppLog& log() const;
  FileSelection& fileSelection();
  // Whether the card still serves `controller`, in the session it has now: work begun for it
  // leaves the card alone once this is false.
  std::function<bool()> stillServing(const QPointer<AvatarController>& controller);

  QPointer<AvatarController> controller_;
  QMetaObject::Connection listening_;
  std::uint64_t identity_ = 0;
  std::optional<QByteArray> pickedBytes_;
  std::optional<QString> fileName_;
  std::optional<QString> message_;
  bool messageIsError_ = false;
  bool opening_ = false;
  QUrl previewUrl_;
  QString previewKey_;
  QPointer<AvatarImageProvider> provider_;
  std::shared_ptr<FileSelection> selection_;
  AppLog* log_ = nullptr;
  Shown shown_;
  Lifetime lifetime_;
};

}  // namespace quillmarsh
