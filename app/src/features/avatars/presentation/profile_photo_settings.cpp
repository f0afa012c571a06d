/*
 * Lets the user pick a PNG file, previews it as a thumbnail, and has the avatar controller store
 * it or remove the stored photo. The invokable actions check their guards and then detach a
 * coroutine, chooseFile() or store(), which leaves its result in the fields. Setters do not signal
 * on their own: announce() compares a fresh snapshot with the last one, so fields are changed
 * first and announced afterwards. Both coroutines test the predicate from stillServing() after
 * their waits, because the controller, its session or the model itself may have gone in the
 * meantime.
 */
#include "features/avatars/presentation/profile_photo_settings.h"

#include <tuple>
#include <utility>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "core/diagnostics/app_log.h"
#include "core/widgets/avatar_image_provider.h"
#include "features/avatars/application/avatar_image.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {

namespace {

const QString kTooLarge = QStringLiteral("Choose a PNG photo smaller than 5 MB.");
// Stands in for failures whose text is not meant for the user; an AvatarException shows its own
// message instead.
const QString kCouldNotOpen = QStringLiteral("Could not open this photo. Please try again.");

}  // namespace

// Takes a first snapshot so that the first announce() reports only real differences from an empty
// card.
ProfilePhotoSettingsModel::ProfilePhotoSettingsModel(QObject* parent) : QObject(parent) {
  shown_ = shownNow();
}

// The lifetime ends first, so a coroutine still waiting sees its predicate turn false and leaves
// the members alone; then the thumbnail held by the provider is released.
ProfilePhotoSettingsModel::~ProfilePhotoSettingsModel() {
  lifetime_.end();
  setPreview(std::nullopt);
}

AppLog& ProfilePhotoSettingsModel::log() const {
  return log_ ? *log_ : AppLog::instance();
}

// An object of another type casts to null and so counts as having no controller.
void ProfilePhotoSettingsModel::setControllerObject(QObject* controller) {
  setController(qobject_cast<AvatarController*>(controller));
}

void ProfilePhotoSettingsModel::setController(AvatarController* controller) {
  if (controller == controller_) return;
  QObject::disconnect(listening_);
  controller_ = controller;
  if (controller_) {
    listening_ = connect(controller_, &AvatarImageSource::changed, this,
                         &ProfilePhotoSettingsModel::followController);
  }
  // The generation seen here is the one a later pick belongs to; followController() compares
  // against it.
  identity_ = controller_ ? controller_->generation() : 0;
  forgetPicked();
  // A chooseFile() still running for the old controller will not clear this flag, since it is no
  // longer current, so it is cleared here.
  opening_ = false;
  Q_EMIT controllerChanged();
  announce();
}

void ProfilePhotoSettingsModel::setFileSelection(std::shared_ptr<FileSelection> selection) {
  selection_ = std::move(selection);
}

// Built on first use, when the engine and the parent's window can be asked for, and then kept. The
// window stays null if the parent is not a QQuickItem.
FileSelection& ProfilePhotoSettingsModel::fileSelection() {
  if (!selection_) {
    QQmlEngine* engine = qmlEngine(this);
    QWindow* window = nullptr;
    if (auto* item = qobject_cast<QQuickItem*>(parent())) window = item->window();
    selection_ = std::make_shared<QmlFileSelection>(engine, window);
  }
  return *selection_;
}

// A changed signal within the same generation only refreshes what is shown; a new generation also
// drops the pick, so one session's photo cannot be saved in the next.
void ProfilePhotoSettingsModel::followController() {
  if (controller_ && controller_->generation() != identity_) {
    identity_ = controller_->generation();
    forgetPicked();
    opening_ = false;
  }
  announce();
}

// Sends no signal itself; the callers announce once their other fields are set.
void ProfilePhotoSettingsModel::forgetPicked() {
  pickedBytes_.reset();
  fileName_.reset();
  message_.reset();
  messageIsError_ = false;
  setPreview(std::nullopt);
}

// Releases the old thumbnail before holding a new one, so the card holds at most one. With no
// thumbnail or no provider the preview URL stays empty.
void ProfilePhotoSettingsModel::setPreview(const std::optional<QByteArray>& thumbnail) {
  if (provider_ && !previewKey_.isEmpty()) provider_->release(previewKey_);
  previewKey_.clear();
  previewUrl_.clear();
  if (!thumbnail) return;
  if (!provider_) {
    if (QQmlEngine* engine = qmlEngine(this)) provider_ = AvatarImageProvider::of(*engine);
  }
  if (!provider_) return;
  previewKey_ = provider_->hold(*thumbnail);
  previewUrl_ = QUrl(QStringLiteral("image://") + QLatin1String(AvatarImageProvider::kProviderId) +
                     u'/' + previewKey_);
}

ProfilePhotoSettingsModel::Shown ProfilePhotoSettingsModel::shownNow() const {
  return {.available = available(),
          .busy = busy(),
          .saving = saving(),
          .opening = opening_,
          .hasPhoto = hasPhoto(),
          .userId = userId(),
          .chooseLabel = chooseLabel(),
          .picked = picked(),
          .fileName = fileName(),
          .preview = previewUrl_,
          .message = shownMessage(),
          .messageIsError = shownMessageIsError(),
          .showRetry = showRetry()};
}

void ProfilePhotoSettingsModel::announce() {
  // The new snapshot is in place before any signal goes out, so a handler that leads back here
  // compares with current values and does not repeat the signals. Example: a first pick by a user
  // without a photo changes picked and fileName, but also chooseLabel, so both pickedChanged and
  // stateChanged are sent.
  const Shown was = std::exchange(shown_, shownNow());
  if (std::tie(was.available, was.busy, was.saving, was.opening, was.hasPhoto, was.userId,
               was.chooseLabel) != std::tie(shown_.available, shown_.busy, shown_.saving,
                                            shown_.opening, shown_.hasPhoto, shown_.userId,
                                            shown_.chooseLabel))
    Q_EMIT stateChanged();
  if (std::tie(was.picked, was.fileName, was.preview) !=
      std::tie(shown_.picked, shown_.fileName, shown_.preview))
    Q_EMIT pickedChanged();
  if (std::tie(was.message, was.messageIsError, was.showRetry) !=
      std::tie(shown_.message, shown_.messageIsError, shown_.showRetry))
    Q_EMIT messageChanged();
}

bool ProfilePhotoSettingsModel::available() const {
  return controller_ && controller_->available();
}
bool ProfilePhotoSettingsModel::saving() const {
  return controller_ && controller_->saving();
}
bool ProfilePhotoSettingsModel::busy() const {
  return opening_ || saving();
}
bool ProfilePhotoSettingsModel::hasPhoto() const {
  return controller_ && controller_->own().avatarPath.has_value();
}
QString ProfilePhotoSettingsModel::userId() const {
  return controller_ && controller_->session() ? controller_->session()->userId : QString();
}
// The card's own message hides the controller's error; shownMessageIsError() makes the same
// choice, so text and flag belong together.
QString ProfilePhotoSettingsModel::shownMessage() const {
  if (message_) return *message_;
  return controller_ ? controller_->error().value_or(QString()) : QString();
}
bool ProfilePhotoSettingsModel::shownMessageIsError() const {
  return message_ ? messageIsError_ : (controller_ && controller_->error().has_value());
}
// Tied to the controller's error, as retry() asks the controller to refresh again; a pick hides it
// until it is saved or cancelled.
bool ProfilePhotoSettingsModel::showRetry() const {
  return !busy() && !picked() && controller_ && controller_->error().has_value();
}
QString ProfilePhotoSettingsModel::chooseLabel() const {
  return !picked() && !hasPhoto() ? QStringLiteral("Choose photo") : QStringLiteral("Change photo");
}

void ProfilePhotoSettingsModel::choose() {
  if (busy() || !available()) return;
  // QCoro tasks start at once, so opening_ is set before this returns and a second click is
  // refused. The handler can be empty because chooseFile() logs and shows its own failures.
  detach(chooseFile(), [](std::exception_ptr) {});
}
void ProfilePhotoSettingsModel::save() {
  if (busy() || !picked()) return;
  detach(store(false), [](std::exception_ptr) {});
}
void ProfilePhotoSettingsModel::remove() {
  if (busy() || !hasPhoto()) return;
  detach(store(true), [](std::exception_ptr) {});
}
void ProfilePhotoSettingsModel::cancel() {
  if (busy()) return;
  forgetPicked();
  announce();
}
void ProfilePhotoSettingsModel::retry() {
  if (controller_) controller_->retryRefresh();
}

// The controller must not be null; both callers check that first. The order in the predicate
// matters: wanted is tested before controller_ is read, because `this` may be gone by then.
std::function<bool()> ProfilePhotoSettingsModel::stillServing(
    const QPointer<AvatarController>& controller) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  const Lifetime::Ticket serving = controller->ticket();
  return [this, wanted, serving, controller] {
    return wanted && serving && controller_ == controller;
  };
}

QCoro::Task<> ProfilePhotoSettingsModel::chooseFile() {
  const QPointer<AvatarController> controller = controller_;
  if (!controller) co_return;
  const std::function<bool()> current = stillServing(controller);
  // Fetched before the first wait, so that a failure can be logged even after the model is gone.
  AppLog& log = this->log();
  opening_ = true;
  message_.reset();
  announce();
  std::exception_ptr failure;
  try {
    FileSelection& selection = fileSelection();
    // Keeps the selection alive through the waits, even if setFileSelection() replaces it. It must
    // follow fileSelection(), which fills selection_.
    const std::shared_ptr<FileSelection> holding = selection_;
    OpenFileOptions options;
    options.typeLabel = QStringLiteral("PNG photo");
    options.extensions = {QStringLiteral("png")};
    options.typeIdentifiers = {QStringLiteral("public.png")};
    options.confirmButtonText = QStringLiteral("Choose photo");
    const std::optional<SelectedFile> file = co_await selection.openFile(options);
    // Without a file, an earlier pick stays as it was.
    if (file && current()) {
      // A length of 5242880 passes and 5242881 is refused before anything is read.
      if (file->length() > FirebaseAvatarApi::kMaxPhotoBytes) throw AvatarException(kTooLarge);
      std::unique_ptr<FileChunkReader> reader = holding->read(*file);
      QByteArray bytes;
      bool stopped = false;
      try {
        while (std::optional<QByteArray> chunk = co_await reader->next()) {
          if (!current()) {
            stopped = true;
            break;
          }
          // Tested before appending, so the buffer never passes the cap even if the file yields
          // more than its stated length. With 5000000 bytes read, a chunk of 300000 would make
          // 5300000 and is refused.
          if (bytes.size() + chunk->size() > FirebaseAvatarApi::kMaxPhotoBytes) {
            throw AvatarException(kTooLarge);
          }
          bytes += *chunk;
        }
      } catch (...) {
        reader->cancel();
        throw;
      }
      reader->cancel();
      if (!stopped && current()) {
        // Made before the pick is stored, so if this throws, the earlier pick remains. It is
        // another wait, hence the check that follows.
        QByteArray thumbnail = co_await avatarThumbnail(bytes, &log);
        if (current()) {
          pickedBytes_ = std::move(bytes);
          fileName_ = file->name;
          messageIsError_ = false;
          setPreview(thumbnail);
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Logged even when the card has moved on; only the message depends on the card still being
    // current.
    log.error(LogSource::avatars, QStringLiteral("profile_photo_settings._choose"), failure);
    if (current()) {
      messageIsError_ = true;
      try {
        std::rethrow_exception(failure);
      } catch (const AvatarException& refused) {
        message_ = refused.message();
      } catch (...) {
        message_ = kCouldNotOpen;
      }
    }
  }
  // When no longer current, the flag was already reset on the change and may now belong to a newer
  // choice, so it is left alone.
  if (current()) {
    opening_ = false;
    announce();
  }
}

// Saves the picked bytes or removes the stored photo, then turns the outcome into the card's
// message. The saving state comes from the controller, not from a flag here.
QCoro::Task<> ProfilePhotoSettingsModel::store(bool removing) {
  const QPointer<AvatarController> controller = controller_;
  if (!controller) co_return;
  const std::function<bool()> current = stillServing(controller);
  AppLog& log = this->log();
  message_.reset();
  announce();
  std::exception_ptr failure;
  try {
    if (removing) {
      co_await controller->remove();
    } else {
      co_await controller->save(pickedBytes_.value_or(QByteArray()));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // explicit: a failed save reaches it too; one no longer current is neither logged nor shown
  if (!current()) co_return;
  if (failure) {
    log.error(LogSource::avatars, QStringLiteral("profile_photo_settings._save"), failure);
    // The pick is kept on failure, so the user can save again without choosing the file anew.
    messageIsError_ = true;
    try {
      // AvatarException derives from std::runtime_error, so its handler has to come before the
      // general one.
      std::rethrow_exception(failure);
    } catch (const AvatarException& refused) {
      message_ = refused.message();
    } catch (const std::exception& other) {
      message_ = QString::fromStdString(other.what());
    }
  } else {
    // A removal drops an unsaved pick too, leaving the card empty either way.
    pickedBytes_.reset();
    fileName_.reset();
    setPreview(std::nullopt);
    messageIsError_ = false;
    message_ = removing ? QStringLiteral("Photo removed.") : QStringLiteral("Photo saved.");
  }
  announce();
}

}  // namespace quillmarsh
