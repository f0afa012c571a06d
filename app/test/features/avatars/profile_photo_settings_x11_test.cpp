// The profile photo card in a real window under Xvfb with openbox, over the real avatar
// controller and photo client against the local platform's document database and file storage,
// clicked as a person would. The file dialog is scripted; the files are real ones (a FIFO for the
// endless source). Screenshots of the idle, picked and error states, light and dark, go where the
// widget gallery saves its own.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include "../../core/network/network_test_support.h"
#include "avatar_test_images.h"
#include "core/theme/sp_theme.h"
#include "features/avatars/application/avatar_controller.h"
#include "features/avatars/data/firebase_avatar_api.h"
#include "features/avatars/presentation/profile_photo_settings.h"
#include "openbox_session.h"
#include "quillmarsh/testing/notify_spies.h"
#include "qml_fixture.h"
#include "x11_window_test_support.h"

namespace quillmarsh {
namespace {

using testing::QmlFixture;

// The dialog's part: the next answer, and what the card asked for.
class ScriptedFiles : public FileSelection {
 public:
  // The body has no co_await, so the answer is ready as soon as the task runs. `next` is copied
  // out and stays set, so a second click without a new answer gives the same file again.
  QCoro::Task<std::optional<SelectedFile>> openFile(OpenFileOptions options) override {
    asked = options;
    ++opened;
    co_return next;
  }
  // Counts the request and leaves the reading to the base class, so the bytes come from the real
  // file. The count tells a file refused by its length (no reader asked for) from one refused
  // after reading began.
  std::unique_ptr<FileChunkReader> read(const SelectedFile& file) override {
    ++reads;
    return FileSelection::read(file);
  }

  // Empty stands for a cancelled dialog.
  std::optional<SelectedFile> next;
  // The options of the latest call; empty until the card has opened the dialog once, so tests
  // assert it before looking inside.
  std::optional<OpenFileOptions> asked;
  int opened = 0;
  int reads = 0;
};

// One signed-in user and one card per test. SetUp joins the parts made by the constructor, the
// helpers drive the card by the object names of its items, and the checks read both the card's
// model and what the platform stored.
class ProfilePhotoSettingsX11Test : public ::testing::Test {
 protected:
  // The scene is sized so that the card has the same margin on both sides: 24 + 472 + 24 = 520.
  ProfilePhotoSettingsX11Test()
      : env(testing::LocalPlatformOptions{.seedDirectory = true}),
        qml(R"(
          color: SpTheme.colors.surface
          AvatarScope {
            objectName: "scope"
            width: 520; height: 230
            ProfilePhotoSettings {
              objectName: "card"
              x: 24; y: 24; width: 472
              initials: "AL"
            }
          })",
            QStringLiteral("import Quillmarsh.Avatars\nimport Quillmarsh.ProfilePhoto")) {}

  // The order matters: the user's document exists before the first refresh, the session is set
  // before refreshing, and the refresh has ended before the card gets the controller, so a test
  // starts from a settled card. A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
    ASSERT_TRUE(env.platform.isReady());
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    env.platform.account()["documents"]["/companies/acc-demo/users/u-ada"] = {
        {"fields", {{"firstName", {{"stringValue", "Ada"}}}}}};
    signedIn = testing::signInToCloud(env);
    api = std::make_shared<FirebaseAvatarApi>(signedIn.client);
    controller = std::make_unique<AvatarController>(api, &env.clock, &env.log);
    controller->setSession(signedIn.session);
    testing::awaitTask(controller->refresh());
    qobject_cast<AvatarScope*>(qml.item("scope"))->setController(controller.get());
    card = qml.item("card");
    // The property gives a plain QObject, and the cast yields null for another type; hence the
    // assertion before the model is used.
    model = qobject_cast<ProfilePhotoSettingsModel*>(card->property("model").value<QObject*>());
    ASSERT_NE(model, nullptr);
    model->setLog(&env.log);
    // The scripted dialog is in place before the first click.
    model->setFileSelection(files);
    card->setProperty("controller", QVariant::fromValue<QObject*>(controller.get()));
    // Clicks and screenshots need a window that is really on the screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(qml.window()));
    ASSERT_TRUE(folder.isValid());
  }
  // A test that stopped halfway can leave the writer blocked on its FIFO, so it is killed and
  // waited for before the QProcess goes. The controller is still null when SetUp stopped early.
  void TearDown() override {
    if (writer.state() != QProcess::NotRunning) {
      writer.kill();
      writer.waitForFinished(5000);
    }
    if (controller) controller->dispose();
  }

  QString text(const char* name) { return qml.item(name)->property("text").toString(); }
  // Qt's effective visibility: an item is also hidden when a parent of it is. isEnabled() below
  // works the same way.
  bool shown(const char* name) { return qml.item(name)->isVisible(); }
  bool enabled(const char* name) { return qml.item(name)->isEnabled(); }
  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. `out` closes when
  // the function returns, so the content is on disk before the caller uses the path. An existing
  // file of that name is overwritten.
  QString file(const QString& name, const QByteArray& content) {
    const QString path = QDir(folder.path()).filePath(name);
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(content);
    return path;
  }
  // The answer is set before the click, as the card asks for it in response. `name` is what the
  // dialog reports and may differ from the file's name on disk. The call does not wait for the
  // reading; settled() does.
  void pick(const QString& name, const QString& path) {
    files->next = SelectedFile{name, path};
    qml.click(qml.item("profile-photo-choose"));
  }
  // Runs the event loop until the model is idle, for at most 10 s. It returns true at once when
  // the model is idle already, so it has meaning only after the click has started the work.
  bool settled() {
    return QTest::qWaitFor([&] { return !model->busy(); }, 10000);
  }
  void screenshot(const QString& state) {
    SpTheme* theme = SpTheme::of(qml.engine());
    // Without transitions no picture is taken halfway between the two themes' colours.
    theme->setTransitionDuration(0);
    testing::saveWindowInBothThemes(
        qml.window(), theme, 50,
        testing::screenshotFolder(QStringLiteral(QUILLMARSH_SCREENSHOT_DIR)),
        QStringLiteral("profile-photo-") + state);
  }
  // Counts GET requests under /v0/; the document requests, whose paths start with /v1/, stay out.
  // Tests compare a count from before an action with one from after it.
  std::size_t downloads() {
    std::size_t count = 0;
    for (const auto& request : env.platform.seen()) {
      if (request.path.startsWith("/v0/") && request.method == "GET") ++count;
    }
    return count;
  }

  // Members are built in this order and destroyed in reverse: the window manager runs before the
  // QML window exists, and the controller goes before `env`, whose clock and log it points to.
  testing::OpenboxSession openbox;
  testing::NetworkFixture env;
  QmlFixture qml;
  testing::CloudSignIn signedIn;
  std::shared_ptr<FirebaseAvatarApi> api;
  std::unique_ptr<AvatarController> controller;
  std::shared_ptr<ScriptedFiles> files = std::make_shared<ScriptedFiles>();
  // The card and its model are borrowed from the QML scene; nothing here deletes them.
  QQuickItem* card = nullptr;
  ProfilePhotoSettingsModel* model = nullptr;
  QTemporaryDir folder;
  QProcess writer;
};

// Follows one photo through its whole life: cancelled dialog, pick, cancel, save, pick and cancel
// over a saved photo, remove. Each part starts from the state the one before left, so their order
// cannot be changed freely.
TEST_F(ProfilePhotoSettingsX11Test, PicksAPhotoAndSavesIt) {
  EXPECT_EQ(text("profile-photo-file"), QString::fromUtf8("PNG \u00b7 up to 5 MB"));
  EXPECT_EQ(text("profile-photo-choose"), "Choose photo");
  EXPECT_FALSE(shown("profile-photo-save"));
  EXPECT_FALSE(shown("profile-photo-remove"));
  screenshot("idle");

  // A cancelled dialog leaves the card as it was.
  files->next.reset();
  qml.click(qml.item("profile-photo-choose"));
  ASSERT_TRUE(settled());
  ASSERT_TRUE(files->asked);
  // The filter is built from the label and the extensions together: "PNG photo" and "png" give
  // "PNG photo (*.png)".
  EXPECT_EQ(fileDialogNameFilter(*files->asked), "PNG photo (*.png)");
  EXPECT_EQ(files->asked->confirmButtonText, "Choose photo");
  EXPECT_EQ(files->asked->typeIdentifiers, QStringList{"public.png"});
  EXPECT_FALSE(shown("profile-photo-message"));
  EXPECT_EQ(text("profile-photo-choose"), "Choose photo");

  const QByteArray photo = testing::pngOf({600, 300}, QColor(200, 80, 40));
  // The reported name holds markup while the file on disk has a plain name. The card must show the
  // characters as they are, which the check of the text format confirms.
  pick("portrait <b>.png", file("portrait.png", photo));
  ASSERT_TRUE(settled());
  ASSERT_TRUE(model->picked());
  EXPECT_EQ(model->pickedBytes(), photo);
  EXPECT_EQ(text("profile-photo-file"), "portrait <b>.png");
  EXPECT_EQ(qml.item("profile-photo-file")->property("textFormat").toInt(), int(Qt::PlainText));
  EXPECT_EQ(text("profile-photo-choose"), "Change photo");
  EXPECT_TRUE(shown("profile-photo-save"));
  EXPECT_TRUE(shown("profile-photo-cancel"));
  EXPECT_TRUE(shown("profile-photo-preview"));
  // Status 1 is Ready for a Qt Quick image. Loading may take some turns of the event loop, and the
  // screenshot below needs the finished picture.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return qml.item("profile-photo-preview")->property("status").toInt() == 1; }, 5000));
  screenshot("picked");

  // Cancel: back to the current state.
  qml.click(qml.item("profile-photo-cancel"));
  EXPECT_FALSE(model->picked());
  EXPECT_EQ(text("profile-photo-choose"), "Choose photo");

  pick("portrait.png", file("portrait.png", photo));
  ASSERT_TRUE(settled());
  // Taken before the save, so that any download made to show the new photo would raise the later
  // count.
  const std::size_t before = downloads();
  qml.click(qml.item("profile-photo-save"));
  // Checked between the click and settled(), as the busy text is there just while the save runs.
  EXPECT_TRUE(model->busy());
  EXPECT_EQ(text("profile-photo-busy"), QString::fromUtf8("Saving photo\u2026"));
  EXPECT_FALSE(enabled("profile-photo-choose"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(text("profile-photo-message"), "Photo saved.");
  EXPECT_FALSE(model->shownMessageIsError());
  // Comparing all bytes shows that the picked file is stored unchanged, neither cropped nor
  // encoded again, although 600 x 300 is not square.
  EXPECT_EQ(env.platform.storedObject("avatars/acc-demo/u-ada/avatar.png"), photo);
  // The avatar shows the new photo at once, without a download.
  QQuickItem* avatar = qml.item("profile-photo-avatar");
  // The last child is looked up anew at each turn, so the check still holds if the avatar replaces
  // its content while waiting.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return qml.evaluate(avatar->childItems().last(), "showsPhoto").toBool(); }, 5000));
  EXPECT_EQ(downloads(), before);
  EXPECT_EQ(text("profile-photo-choose"), "Change photo");
  EXPECT_TRUE(shown("profile-photo-remove"));

  // After Cancel with a photo: "Change photo".
  pick("portrait.png", file("portrait.png", photo));
  ASSERT_TRUE(settled());
  qml.click(qml.item("profile-photo-cancel"));
  EXPECT_EQ(text("profile-photo-choose"), "Change photo");
  EXPECT_FALSE(shown("profile-photo-message"));

  qml.click(qml.item("profile-photo-remove"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(text("profile-photo-message"), "Photo removed.");
  // The object is gone from the storage, so the removal is more than a change of the card.
  EXPECT_EQ(env.platform.storedObject("avatars/acc-demo/u-ada/avatar.png"), std::nullopt);
  EXPECT_EQ(text("profile-photo-choose"), "Choose photo");
}

// Three refusals at three points: by the reported length, by the content, and by the amount read.
// The first and the last give the same sentence; wrong content gives the one with "valid".
TEST_F(ProfilePhotoSettingsX11Test, RefusesFilesThatAreTooLargeOrNoPng) {
  // A 6 MB file is refused by its length, unread.
  const QString big = QDir(folder.path()).filePath("big.png");
  {
    QFile out(big);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // resize() sets the length without writing any data. 6,000,000 bytes are over 5 MB whether a
    // megabyte is counted as 1,000,000 or as 1,048,576 bytes. The block closes the file before it
    // is picked.
    ASSERT_TRUE(out.resize(6000000));
  }
  pick("big.png", big);
  ASSERT_TRUE(settled());
  EXPECT_EQ(files->reads, 0);
  EXPECT_EQ(text("profile-photo-message"), "Choose a PNG photo smaller than 5 MB.");
  EXPECT_TRUE(model->shownMessageIsError());
  EXPECT_FALSE(model->picked());
  screenshot("error");

  // A JPEG under a PNG's name.
  QImage image(40, 40, QImage::Format_RGB32);
  image.fill(Qt::blue);
  const QString jpeg = QDir(folder.path()).filePath("photo.png");
  // The explicit format overrides the extension, so the file holds JPEG data although its name
  // ends in .png.
  ASSERT_TRUE(image.save(jpeg, "JPEG"));
  pick("photo.png", jpeg);
  ASSERT_TRUE(settled());
  EXPECT_EQ(text("profile-photo-message"), "Choose a valid PNG photo smaller than 5 MB.");
  EXPECT_FALSE(model->picked());
  EXPECT_FALSE(shown("profile-photo-preview"));

  // An endless source that reports no length is refused at the cap.
  const QString fifo = QDir(folder.path()).filePath("x.png");
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  // With `sh -c` the first argument after the script is $0, here the FIFO. The shell blocks on
  // opening it until the card reads. `exec` makes cat take the shell's place, so a kill from
  // TearDown reaches cat itself.
  writer.start("sh", {"-c", "exec cat /dev/zero > \"$0\"", fifo});
  ASSERT_TRUE(writer.waitForStarted());
  pick("x.png", fifo);
  ASSERT_TRUE(settled());
  // One reader for the JPEG and one for the FIFO; the 6 MB file had none.
  EXPECT_EQ(files->reads, 2);
  EXPECT_EQ(text("profile-photo-message"), "Choose a PNG photo smaller than 5 MB.");
  EXPECT_FALSE(model->picked());
  // The reader let go: the writer ends on the broken pipe.
  EXPECT_TRUE(writer.waitForFinished(10000));
}

// The session ends while a file is half read. The FIFO lets the test hold the reading at a known
// point instead of hoping to hit it in time.
TEST_F(ProfilePhotoSettingsX11Test, SigningOutWhileReadingPicksNothing) {
  const QString fifo = QDir(folder.path()).filePath("slow.png");
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  // The first part of a PNG, then nothing until the test has signed out.
  const QByteArray photo = testing::pngOf({64, 64});
  // $0 is the FIFO and $1 the whole photo. head sends bytes 1 to 100 and tail starts at byte 101,
  // so the parts join without gap or overlap. `read line` holds the second part back until the
  // test writes a line.
  writer.start("sh", {"-c", "head -c 100 \"$1\" > \"$0\"; read line; tail -c +101 \"$1\" > \"$0\"",
                      fifo, file("source.png", photo)});
  ASSERT_TRUE(writer.waitForStarted());
  pick("slow.png", fifo);
  // Waits for the reader to be made, so that the sign-out falls into the reading and not before
  // it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return files->reads == 1; }, 5000));
  EXPECT_EQ(text("profile-photo-busy"), QString::fromUtf8("Opening photo\u2026"));
  // Signing out comes before the rest of the photo is released; the other way round the pick could
  // finish first.
  controller->setSession(std::nullopt);
  writer.write("go\n");
  writer.closeWriteChannel();
  EXPECT_TRUE(writer.waitForFinished(10000));
  // That nothing happens cannot be waited for, so the event loop gets 200 ms in which a late
  // result would show.
  QTest::qWait(200);
  EXPECT_FALSE(model->picked());
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(shown("profile-photo-message"));
  EXPECT_FALSE(enabled("profile-photo-choose"));
}

TEST_F(ProfilePhotoSettingsX11Test, AFailedRefreshOffersRetry) {
  // The path names the avatars collection of the signed-in company, so this answer meets the
  // refresh below. The retry at the end is expected to get through.
  env.platform.script({.method = "GET",
                       .path = "/v1/projects/" + env.platform.options().projectId.toUtf8() +
                               "/databases/(default)/documents/companies/acc-demo/directoryAvatars",
                       .answer = testing::json(503, Json::object())});
  // Made before the refresh to record its signals. The exact list also fails the test if an
  // unrelated property notifies.
  testing::NotifySpies spies(model);
  testing::awaitTask(controller->refresh());
  EXPECT_EQ(spies.take(), QStringList({"messageChanged"})) << "the card's state is unchanged";
  EXPECT_EQ(text("profile-photo-message"),
            "Could not refresh photos. Check your connection and retry.");
  ASSERT_TRUE(shown("profile-photo-retry"));
  screenshot("refresh-error");
  qml.click(qml.item("profile-photo-retry"));
  // The message goes once the repeated refresh has been answered, so its absence is waited for and
  // not checked right after the click.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !shown("profile-photo-message"); }, 10000));
}

// Uses the real QmlFileSelection instead of the scripted one: first a rejected dialog, then an
// accepted one.
TEST_F(ProfilePhotoSettingsX11Test, TheToolkitsDialogOffersPngPhotosAndGivesTheChosenFile) {
  QmlFileSelection selection(&qml.engine(), qml.window());
  // Finds the dialog by two properties it must have, among the window's direct children, and gives
  // null when none is open. It is called anew each time because the object does not outlive its
  // answer.
  const auto dialog = [&]() -> QObject* {
    for (QObject* child : qml.window()->findChildren<QObject*>(Qt::FindDirectChildrenOnly)) {
      if (child->property("nameFilters").isValid() && child->property("acceptLabel").isValid()) {
        return child;
      }
    }
    return nullptr;
  };
  const OpenFileOptions options{.typeLabel = "PNG photo",
                                .extensions = {"png"},
                                .typeIdentifiers = {"public.png"},
                                .confirmButtonText = "Choose photo"};
  // The task is kept and not awaited yet: it ends with the dialog's answer, which the test itself
  // has to give first.
  auto cancelled = selection.openFile(options);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog() != nullptr; }, 5000));
  EXPECT_EQ(dialog()->property("nameFilters").toStringList(), QStringList{"PNG photo (*.png)"});
  EXPECT_EQ(dialog()->property("acceptLabel").toString(), "Choose photo");
  EXPECT_TRUE(dialog()->property("visible").toBool());
  QMetaObject::invokeMethod(dialog(), "reject");
  EXPECT_EQ(testing::awaitTask(std::move(cancelled)), std::nullopt);

  const QString path = file("chosen.png", testing::pngOf({4, 4}));
  // The first dialog must be gone, or the next wait would find it and take it for the second.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog() == nullptr; }, 5000));
  auto chosen = selection.openFile(options);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog() != nullptr; }, 5000));
  // The choice as the dialog's own window makes it: the file selected in its folder view.
  QObject* view = nullptr;
  // The class is matched by its name, which needs no private Qt header. The search goes through
  // all descendants of the window, and the wait covers the time until the dialog has built its
  // content.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (QObject* object : qml.window()->findChildren<QObject*>()) {
          if (object->inherits("QQuickFileDialogImpl")) view = object;
        }
        return view != nullptr;
      },
      5000));
  // The folder is set first, so that the selected file lies in the folder the view shows.
  view->setProperty("currentFolder", QUrl::fromLocalFile(folder.path()));
  view->setProperty("selectedFile", QUrl::fromLocalFile(path));
  QMetaObject::invokeMethod(view, "accept");
  const std::optional<SelectedFile> picked = testing::awaitTask(std::move(chosen));
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->name, "chosen.png");
  // The file was selected as a URL, but the selection gives a plain local path, the form in which
  // readers open it.
  EXPECT_EQ(picked->path, path);
}

TEST_F(ProfilePhotoSettingsX11Test, TheMainPathWorksByKeyboard) {
  QQuickWindow* window = qml.window();
  // Key presses need the window to have the keyboard focus, which the window manager grants on
  // request.
  window->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  // Tabs on until the named item has the focus. The callers assert the result, so a button outside
  // the tab order stops the test before a key goes to another item.
  const auto tabTo = [&](const char* name) {
    return testing::tabUntil([&] { return qml.item(name)->hasActiveFocus(); }, 8,
                             [&] { QTest::keyClick(window, Qt::Key_Tab); });
  };
  const QByteArray photo = testing::pngOf({300, 300});
  // Set directly, since pick() would click with the mouse.
  files->next = SelectedFile{"keys.png", file("keys.png", photo)};
  ASSERT_TRUE(tabTo("profile-photo-choose"));
  QTest::keyClick(window, Qt::Key_Space);
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->picked(); }, 10000));
  ASSERT_TRUE(tabTo("profile-photo-save"));
  QTest::keyClick(window, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return text("profile-photo-message") == "Photo saved."; },
                              10000));
  EXPECT_EQ(env.platform.storedObject("avatars/acc-demo/u-ada/avatar.png"), photo);
  // The button row's buttons are 36 px high and the avatar 64 px wide, as the card lays them.
  EXPECT_EQ(qml.item("profile-photo-choose")->height(), 36);
  EXPECT_EQ(qml.item("profile-photo-avatar")->width(), 64);
}

}  // namespace
}  // namespace quillmarsh
