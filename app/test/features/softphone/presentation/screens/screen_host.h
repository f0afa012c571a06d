#pragma once
// Builds one of the section screens inside a QmlFixture's window, as the main window does: the
// module's QML file with its initial properties, sized to the given width and height. And what the
// voicemail section's tests hand its view model.

#include <memory>

#include <QQmlComponent>
#include <QQuickItem>
#include <QStringList>
#include <QVariantMap>

#include <QCoro/QCoroTask>

#include "core/diagnostics/app_log.h"
#include "features/softphone/presentation/screens/voicemail_screen_model.h"
#include "qml_fixture.h"
#include "quillmarsh/testing/wait_for.h"
#include "voicemail_test_support.h"

namespace quillmarsh::testing {

inline std::unique_ptr<QQuickItem> buildScreen(QmlFixture& qml, const QString& file,
                                               const QVariantMap& properties, QSizeF size,
                                               QString* errors = nullptr) {
  QQmlComponent component(&qml.engine(),
                          QUrl(QStringLiteral("qrc:/qt/qml/Quillmarsh/Softphone/Screens/") + file));
  if (!component.isReady()) {
    if (errors) *errors = component.errorString();
    return nullptr;
  }
  std::unique_ptr<QObject> created(component.createWithInitialProperties(properties));
  if (!created) {
    if (errors) *errors = component.errorString();
    return nullptr;
  }
  std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(created.release()));
  if (!item) return nullptr;
  qml.window()->resize(size.toSize());
  item->setParentItem(qml.window()->contentItem());
  item->setSize(size);
  return item;
}

// ---- the voicemail section

// The voicemail view model's options over a scripted player on `script` (`fake` is set to it),
// its audio files in `audioFolder`, logged to `log`.
inline VoicemailScreenOptions scriptedVoicemailOptions(std::shared_ptr<PlayerScript> script,
                                                       FakeVoicemailPlayer*& fake,
                                                       const QString& audioFolder, AppLog* log) {
  auto player = std::make_unique<FakeVoicemailPlayer>(std::move(script));
  fake = player.get();
  VoicemailScreenOptions options;
  options.player = std::move(player);
  options.files.temporaryFolder = [path = audioFolder] { return folderTask(path); };
  options.files.log = log;
  options.log = log;
  return options;
}

inline QCoro::Task<> finishedTask() {
  co_return;
}

// Callbacks that note each deletion's id in `deleted` and each move as "id folder" in `moves`,
// each finished at once; the call and the details load are the test's own.
inline VoicemailScreenCallbacks recordingVoicemailCallbacks(QStringList& deleted,
                                                            QStringList& moves) {
  VoicemailScreenCallbacks callbacks;
  callbacks.onDeleteForever = [&deleted](QString id) {
    deleted.append(id);
    return finishedTask();
  };
  callbacks.onFolderChange = [&moves](QString id, QString folder) {
    moves.append(id + u' ' + folder);
    return finishedTask();
  };
  return callbacks;
}

// Lets queued work run (the frame after a change) and the model's audio chain finish.
inline void settleVoicemail(VoicemailScreenModel& model) {
  drainEvents();
  testing::waitFor(model.audioChainSettled());
  drainEvents();
}

}  // namespace quillmarsh::testing
