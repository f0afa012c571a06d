#include "features/avatars/application/avatar_controller.h"

#include "../../core/network/network_test_support.h"
#include "avatar_test_images.h"
#include "features/avatars/application/avatar_image.h"
#include "quillmarsh/testing/notify_spies.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::spinUntil;

// A photo client whose every answer the test gives: directory reads and downloads wait for the
// test to complete them; uploads and removals answer at once unless held.
class ScriptedAvatarApi : public AvatarApi {
 public:
  struct Download {
    QString path;
    std::shared_ptr<Completer<std::optional<QByteArray>>> answer =
        std::make_shared<Completer<std::optional<QByteArray>>>();
  };

  void setSession(std::optional<UserSession> session) override { sessions.push_back(session); }
  bool configured() const override { return isConfigured; }
  QCoro::Task<AvatarMetadata> upload(QByteArray bytes) override {
    uploads.push_back(bytes);
    if (uploadFailure) std::rethrow_exception(uploadFailure);
    if (uploadHold) {
      const auto hold = uploadHold;
      co_await hold->future();
    }
    co_return AvatarMetadata{"avatars/acc-demo/u-ada/avatar.png",
                             QStringLiteral("2026-06-0%1T00:00:00Z").arg(uploads.size())};
  }
  QCoro::Task<AvatarMetadata> remove() override {
    ++removals;
    if (removeFailure) std::rethrow_exception(removeFailure);
    co_return AvatarMetadata{std::nullopt, "2026-07-01T00:00:00Z"};
  }
  QCoro::Task<AvatarDirectory> loadDirectory() override {
    auto answer = std::make_shared<Completer<AvatarDirectory>>();
    directoryReads.push_back(answer);
    co_return co_await answer->future();
  }
  QCoro::Task<std::optional<QByteArray>> loadImage(QString path) override {
    downloads.push_back(std::make_shared<Download>(Download{path}));
    const auto answer = downloads.back()->answer;
    co_return co_await answer->future();
  }

  // Fails every call still waiting for the test. A coroutine suspended on an answer that never
  // comes keeps its frame, and the frames awaiting it, for ever; failed, they run to their end
  // (a load that ends hands its slot to the next, which may ask again: hence by index).
  void failUnanswered() {
    const auto failure = std::make_exception_ptr(std::runtime_error("the test ended"));
    for (std::size_t i = 0; i < directoryReads.size(); ++i) {
      const auto answer = directoryReads[i];
      if (!answer->isCompleted()) answer->completeError(failure);
    }
    for (std::size_t i = 0; i < downloads.size(); ++i) {
      const auto answer = downloads[i]->answer;
      if (!answer->isCompleted()) answer->completeError(failure);
    }
    if (uploadHold && !uploadHold->isCompleted()) uploadHold->completeError(failure);
  }

  bool isConfigured = true;
  std::vector<std::optional<UserSession>> sessions;
  std::vector<QByteArray> uploads;
  int removals = 0;
  std::shared_ptr<Completer<>> uploadHold;
  // Raised by every upload or removal while set.
  std::exception_ptr uploadFailure;
  std::exception_ptr removeFailure;
  std::vector<std::shared_ptr<Completer<AvatarDirectory>>> directoryReads;
  std::vector<std::shared_ptr<Download>> downloads;
};

UserSession session(const QString& userId = "u-ada") {
  UserSession s;
  s.userId = userId;
  s.accountId = "acc-demo";
  s.username = userId.mid(2);
  return s;
}

QString photoOf(const QString& userId) {
  return "avatars/acc-demo/" + userId + "/avatar.png";
}

AvatarReference pathReference(const QString& userId, const QString& time) {
  return {std::nullopt, photoOf(userId), time};
}

class AvatarControllerTest : public ::testing::Test {
 protected:
  AvatarControllerTest() : controller(api, &env.clock, &env.log) {}
  // The controller's loads hold the client: its calls still waiting are failed while the
  // controller is there to take the answers it no longer wants.
  ~AvatarControllerTest() override {
    controller.dispose();
    api->failUnanswered();
  }

  // Signed in, with the first directory read answered.
  void signIn(AvatarDirectory directory = {}) {
    controller.setSession(session());
    ASSERT_EQ(api->directoryReads.size(), 1u);
    api->directoryReads[0]->complete(std::move(directory));
  }
  // Waits for a thumbnail's future (thumbnails are made on a worker thread).
  std::optional<QByteArray> settled(const AvatarImageFuture& future) {
    EXPECT_TRUE(spinUntil([&] { return future->isCompleted(); }));
    return testing::awaitTask([](AvatarImageFuture f) -> QCoro::Task<std::optional<QByteArray>> {
      co_return co_await f->future();
    }(future));
  }

  testing::NetworkFixture env;
  std::shared_ptr<ScriptedAvatarApi> api = std::make_shared<ScriptedAvatarApi>();
  AvatarController controller;
};

TEST_F(AvatarControllerTest, FiveRequestsStartFourDownloadsAndTheFifthWhenOneEnds) {
  signIn();
  std::vector<AvatarImageFuture> futures;
  for (int i = 1; i <= 5; ++i) {
    futures.push_back(controller.image(pathReference(QStringLiteral("u-%1").arg(i), "t")));
  }
  ASSERT_EQ(api->downloads.size(), 4u);
  EXPECT_EQ(api->downloads[3]->path, photoOf("u-4"));
  api->downloads[1]->answer->complete(std::nullopt);
  ASSERT_EQ(api->downloads.size(), 5u);
  EXPECT_EQ(api->downloads[4]->path, photoOf("u-5"));
  EXPECT_EQ(settled(futures[1]), std::nullopt);

  // A photo comes back as a thumbnail of at most 256 pixels.
  api->downloads[4]->answer->complete(testing::pngOf({600, 300}));
  const auto thumbnail = settled(futures[4]);
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(testing::pngSize(*thumbnail), QSize(256, 128));
  // Bytes that are no PNG give none, and the slots keep working.
  api->downloads[0]->answer->complete(QByteArray("not a png at all, really not"));
  EXPECT_EQ(settled(futures[0]), std::nullopt);
  for (int i = 6; i <= 7; ++i) controller.image(pathReference(QStringLiteral("u-%1").arg(i), "t"));
  EXPECT_EQ(api->downloads.size(), 7u);
  controller.image(pathReference("u-8", "t"));
  EXPECT_EQ(api->downloads.size(), 7u);
}

TEST_F(AvatarControllerTest, TheHundredAndFirstKeyEvictsTheLeastRecentlyUsed) {
  signIn();
  const auto reference = [](int i) { return pathReference(QStringLiteral("u-%1").arg(i), "t"); };
  std::vector<AvatarImageFuture> futures;
  for (int i = 0; i < 100; ++i) futures.push_back(controller.image(reference(i)));
  // Each download answers as it starts; the slots pass on as thumbnails are made.
  const QByteArray png = testing::pngOf({8, 8});
  ASSERT_TRUE(spinUntil(
      [&] {
        // By index: an answer may start the next download at once.
        for (std::size_t i = 0; i < api->downloads.size(); ++i) {
          const auto answer = api->downloads[i]->answer;
          if (!answer->isCompleted()) answer->complete(png);
        }
        return std::all_of(futures.begin(), futures.end(),
                           [](const AvatarImageFuture& f) { return f->isCompleted(); });
      },
      20000));
  ASSERT_EQ(api->downloads.size(), 100u);
  // A hit moves u-0 to the recent end: u-1 is the oldest now.
  EXPECT_EQ(controller.image(reference(0)), futures[0]);
  controller.image(reference(100));
  EXPECT_EQ(api->downloads.size(), 101u);
  EXPECT_EQ(controller.image(reference(0)), futures[0]);
  EXPECT_EQ(controller.image(reference(2)), futures[2]);
  EXPECT_EQ(api->downloads.size(), 101u);
  EXPECT_NE(controller.image(reference(1)), futures[1]);
  EXPECT_EQ(api->downloads.size(), 102u);
}

TEST_F(AvatarControllerTest, AMissingPhotoStaysNoneForThirtySeconds) {
  signIn();
  const auto reference = pathReference("u-grace", "t1");
  const AvatarImageFuture first = controller.image(reference);
  api->downloads[0]->answer->complete(std::nullopt);  // a 404
  EXPECT_EQ(settled(first), std::nullopt);
  env.clock.advance(30s);
  EXPECT_EQ(controller.image(reference), first);
  EXPECT_EQ(api->downloads.size(), 1u);
  env.clock.advance(1ms);
  const AvatarImageFuture again = controller.image(reference);
  EXPECT_NE(again, first);
  EXPECT_EQ(api->downloads.size(), 2u);
}

TEST_F(AvatarControllerTest, WhichPhotoAReferenceShows) {
  signIn({.own = {photoOf("u-ada"), "t-own"},
          .users = {{"u-ada", {photoOf("u-ada"), "t-own"}},
                    {"u-grace", {photoOf("u-grace"), "t-new"}},
                    {"u-bare", {}}}});
  // A path naming a directory user shows that user's current entry.
  EXPECT_EQ(controller.metadata(pathReference("u-grace", "t-old")),
            (AvatarMetadata{photoOf("u-grace"), "t-new"}));
  EXPECT_EQ(controller.metadata(pathReference("u-else", "t-x")),
            (AvatarMetadata{photoOf("u-else"), "t-x"}));
  EXPECT_EQ(controller.metadata(AvatarReference::forUser("u-ada")),
            (AvatarMetadata{photoOf("u-ada"), "t-own"}));
  EXPECT_EQ(controller.metadata(AvatarReference::forUser("u-grace")),
            (AvatarMetadata{photoOf("u-grace"), "t-new"}));
  EXPECT_EQ(controller.metadata(AvatarReference::forUser("u-bare")), std::nullopt);
  EXPECT_EQ(controller.metadata(AvatarReference::forUser("u-nobody")), std::nullopt);
  EXPECT_EQ(
      controller.metadata(AvatarReference{std::nullopt, "avatars/acc-other/u-1/avatar.png", "t"}),
      std::nullopt);
  EXPECT_EQ(controller.image(std::nullopt), nullptr);
  EXPECT_EQ(AvatarController::cacheKey({}), "null:null");
  EXPECT_EQ(AvatarController::cacheKey({photoOf("u-ada"), std::nullopt}),
            photoOf("u-ada") + ":null");
}

TEST_F(AvatarControllerTest, TheDirectoryIsReadEverySixtySecondsInTheForegroundOnly) {
  signIn();
  env.clock.advance(60s);
  ASSERT_EQ(api->directoryReads.size(), 2u);
  // Single flight: a refresh meanwhile is the running one.
  controller.retryRefresh();
  EXPECT_EQ(api->directoryReads.size(), 2u);
  api->directoryReads[1]->complete({});
  controller.setForeground(false);
  env.clock.advance(600s);
  EXPECT_EQ(api->directoryReads.size(), 2u);
  controller.setForeground(true);
  EXPECT_EQ(api->directoryReads.size(), 3u);
  api->directoryReads[2]->complete({});
  env.clock.advance(60s);
  EXPECT_EQ(api->directoryReads.size(), 4u);
  api->directoryReads[3]->complete({});

  // The same account and user: nothing happens.
  const auto generation = controller.generation();
  UserSession same = session();
  same.firstName = "Augusta";
  controller.setSession(same);
  EXPECT_EQ(controller.generation(), generation);
  EXPECT_EQ(api->sessions.size(), 1u);

  // Signed out: no timer.
  controller.setSession(std::nullopt);
  EXPECT_EQ(env.clock.pendingTimers(), 0u);
  EXPECT_FALSE(controller.available());
}

// The minute's directory read tells the photos' readers, and a property group only when its
// values changed.
TEST_F(AvatarControllerTest, EachPropertyGroupNotifiesOnlyWhenItChanged) {
  signIn({.own = {photoOf("u-ada"), "t1"}});
  testing::NotifySpies spies(&controller);
  QSignalSpy photos(&controller, &AvatarImageSource::changed);
  env.clock.advance(60s);
  api->directoryReads[1]->complete({.own = {photoOf("u-ada"), "t1"}});
  EXPECT_EQ(spies.take(), QStringList());
  EXPECT_FALSE(photos.isEmpty());

  // A save announces its start and its end and nothing else, as the path stays (only its time
  // moved). Both may come before save() returns, when the thumbnail and the upload are ready at
  // once.
  QList<bool> savingSeen;
  const QMetaObject::Connection seeing =
      QObject::connect(&controller, &AvatarController::savingChanged, &controller,
                       [&] { savingSeen.append(controller.saving()); });
  auto saving = controller.save(testing::pngOf({4, 4}));
  QStringList announced = spies.take();
  EXPECT_EQ(announced, QStringList({"savingChanged"}));
  testing::awaitTask(std::move(saving));
  announced += spies.take();
  announced.removeDuplicates();
  EXPECT_EQ(announced, QStringList({"savingChanged"})) << "the path stays, its time moved";
  EXPECT_EQ(savingSeen, QList<bool>({true, false}));
  QObject::disconnect(seeing);
  testing::awaitTask(controller.remove());
  EXPECT_EQ(spies.take(), QStringList({"ownPhotoChanged", "savingChanged"}));

  controller.setSession(std::nullopt);
  EXPECT_EQ(spies.take(), QStringList({"sessionChanged"}));
}

TEST_F(AvatarControllerTest, NoTimerIsMadeWhenNotConfigured) {
  api->isConfigured = false;
  controller.setSession(session());
  EXPECT_FALSE(controller.available());
  EXPECT_TRUE(api->directoryReads.empty());
  EXPECT_EQ(env.clock.pendingTimers(), 0u);
  EXPECT_EQ(testing::failureOf(controller.save(testing::pngOf({4, 4}))),
            "Photo controls are not ready. Please retry.");
}

TEST_F(AvatarControllerTest, AFailedRefreshShowsItsTextAndKeepsThePhotos) {
  signIn({.own = {photoOf("u-ada"), "t1"}, .users = {{"u-grace", {photoOf("u-grace"), "t2"}}}});
  env.clock.advance(60s);
  api->directoryReads[1]->completeError(std::make_exception_ptr(
      CloudContactsException("Could not connect. Check your connection and retry.")));
  EXPECT_EQ(controller.error(), "Could not refresh photos. Check your connection and retry.");
  EXPECT_EQ(controller.own().avatarUpdatedAt, "t1");
  EXPECT_EQ(controller.directory().value("u-grace").avatarUpdatedAt, "t2");
  // The next good read clears it.
  env.clock.advance(60s);
  api->directoryReads[2]->complete({.own = {photoOf("u-ada"), "t3"}});
  EXPECT_EQ(controller.error(), std::nullopt);
  EXPECT_EQ(controller.own().avatarUpdatedAt, "t3");
}

TEST_F(AvatarControllerTest, ASaveWaitsForARunningRefreshAndShowsTheNewPhotoWithoutADownload) {
  signIn({.own = {photoOf("u-ada"), "t-old"}});
  const AvatarImageFuture old = controller.image(AvatarReference::forUser("u-ada"));
  env.clock.advance(60s);
  ASSERT_EQ(api->directoryReads.size(), 2u);
  const QByteArray photo = testing::pngOf({1000, 500});
  auto saving = controller.save(photo);
  EXPECT_TRUE(controller.saving());
  EXPECT_TRUE(api->uploads.empty());
  // No refresh while saving, and no second save.
  controller.retryRefresh();
  EXPECT_EQ(api->directoryReads.size(), 2u);
  EXPECT_EQ(testing::failureOf(controller.save(photo)),
            "Photo controls are not ready. Please retry.");
  api->directoryReads[1]->complete({.own = {photoOf("u-ada"), "t-old"}});
  testing::awaitTask(std::move(saving));
  ASSERT_EQ(api->uploads.size(), 1u);
  EXPECT_EQ(api->uploads[0], photo);  // the file as chosen, not the thumbnail
  EXPECT_FALSE(controller.saving());
  EXPECT_EQ(controller.own(), (AvatarMetadata{photoOf("u-ada"), "2026-06-01T00:00:00Z"}));
  EXPECT_EQ(controller.directory().value("u-ada"), controller.own());
  const std::size_t downloads = api->downloads.size();
  const AvatarImageFuture shown = controller.image(AvatarReference::forUser("u-ada"));
  EXPECT_NE(shown, old);
  ASSERT_TRUE(shown->isCompleted());
  EXPECT_EQ(testing::pngSize(*settled(shown)), QSize(256, 128));
  EXPECT_EQ(api->downloads.size(), downloads);

  // Removing: the own photo is gone at once.
  testing::awaitTask(controller.remove());
  EXPECT_EQ(api->removals, 1);
  EXPECT_EQ(controller.image(AvatarReference::forUser("u-ada")), nullptr);
}

TEST_F(AvatarControllerTest, ARefusedFileGivesTheThumbnailsTextAndAFailedUploadItsOwn) {
  signIn();
  EXPECT_EQ(testing::failureOf(controller.save("not a png")),
            "Choose a valid PNG photo smaller than 5 MB.");
  EXPECT_EQ(controller.error(), "Choose a valid PNG photo smaller than 5 MB.");
  EXPECT_TRUE(api->uploads.empty());
  EXPECT_FALSE(controller.saving());
}

TEST_F(AvatarControllerTest, AStorageFailureOfASaveOrARemovalAsksForARetry) {
  struct Case {
    const char* name;
    std::exception_ptr ScriptedAvatarApi::*failure;
    std::function<QCoro::Task<>(AvatarController&)> act;
    const char* shown;
  };
  const Case cases[] = {
      {"save", &ScriptedAvatarApi::uploadFailure,
       [](AvatarController& c) {
         return c.save(testing::pngOf({16, 16}));
       },
       "Could not save your photo. Please retry."},
      {"remove", &ScriptedAvatarApi::removeFailure, [](AvatarController& c) { return c.remove(); },
       "Could not remove your photo. Please retry."},
  };
  signIn({.own = {photoOf("u-ada"), "2026-05-01T00:00:00Z"}, .users = {}});
  const AvatarMetadata before = controller.own();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*api).*c.failure =
        std::make_exception_ptr(std::runtime_error("storage answered 403 permission denied"));
    EXPECT_EQ(testing::failureOf(c.act(controller)), c.shown);
    EXPECT_EQ(controller.error(), c.shown);
    EXPECT_FALSE(controller.saving());
    EXPECT_EQ(controller.own(), before) << "the photo stays as it was";
    (*api).*c.failure = nullptr;
  }
}

TEST_F(AvatarControllerTest, SigningOutDuringAnUploadFailsTheSave) {
  signIn();
  api->uploadHold = std::make_shared<Completer<>>();
  auto saving = controller.save(testing::pngOf({16, 16}));
  ASSERT_TRUE(spinUntil([&] { return !api->uploads.empty(); }));
  controller.setSession(std::nullopt);
  EXPECT_FALSE(controller.saving());
  api->uploadHold->complete();
  EXPECT_EQ(testing::failureOf(std::move(saving)), "The signed-in account has changed.");
  EXPECT_FALSE(controller.saving());
  EXPECT_EQ(controller.error(), std::nullopt);
}

TEST_F(AvatarControllerTest, DisposalDropsLateResults) {
  signIn();
  const AvatarImageFuture future = controller.image(pathReference("u-grace", "t"));
  controller.dispose();
  EXPECT_EQ(api->sessions.back(), std::nullopt);
  api->downloads[0]->answer->complete(testing::pngOf({8, 8}));
  EXPECT_EQ(settled(future), std::nullopt);
  EXPECT_EQ(controller.image(pathReference("u-grace", "t")), nullptr);
}

}  // namespace
}  // namespace quillmarsh
