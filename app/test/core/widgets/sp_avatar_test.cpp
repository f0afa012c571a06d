/*
 * Checks which photo reference an avatar settles on, when it shows the photo instead of the
 * initials, and how the image provider holds and bounds photo bytes. The scoped tests put a fake
 * controller, and in the fixture also a fake resolver, on an AvatarScope declared in QML. The
 * avatar asks that controller for a future, and a completed future or the controller's changed()
 * signal moves it between initials and photo. The futures are completed by hand, so apart from the
 * popup test each result is read straight after the call that causes it.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QQuickItem>
#include <QTest>

#include "avatar_test_photos.h"
#include "core/widgets/avatar_image_provider.h"
#include "core/widgets/sp_avatar_photo.h"
#include "features/avatars/avatar_scope.h"
#include "quillmarsh/testing/notify_spies.h"
#include "qml_fixture.h"

namespace quillmarsh {
namespace {

using testing::QmlFixture;

// One colour fills the whole picture, so after scaling and cropping a pixel inside the circle
// still has a known value.
QByteArray pngBytes(QColor color = Qt::red) {
  QImage image(32, 32, QImage::Format_ARGB32);
  image.fill(color);
  return testing::pngBytesOf(image);
}

// The avatar controller's view side: answers from a table of known photos and records what it
// was asked.
class FakeAvatarSource : public AvatarImageSource {
 public:
  // Records the question before answering, so questions that get no photo count too. A reference
  // without a user id, or a user the table does not hold, gives a null future.
  AvatarImageFuture image(const std::optional<AvatarReference>& reference) override {
    asked.append(reference);
    if (!reference || !reference->userId) return nullptr;
    return photos.value(*reference->userId);
  }
  // The future goes into the table before the signal, because a listener may ask again while
  // changed() is being emitted and must find the new one. A second call for the same user replaces
  // the first future.
  void learn(const QString& userId, AvatarImageFuture future) {
    photos.insert(userId, std::move(future));
    Q_EMIT changed();
  }

  // The questions in the order they came. An empty entry means the avatar asked without a
  // reference.
  QList<std::optional<AvatarReference>> asked;
  QHash<QString, AvatarImageFuture> photos;
};

class FakeResolver : public CallerIdentityMatcher {
 public:
  std::optional<CallerIdentity> match(const QString& number) const override {
    // A number not in the table gives a default-constructed optional, which reads as no match.
    return identities.value(number);
  }
  QHash<QString, std::optional<CallerIdentity>> identities;
};

// The CRC-32 of PNG chunks.
quint32 crc32(const QByteArray& bytes) {
  quint32 crc = 0xFFFFFFFFu;
  for (const char byte : bytes) {
    // The cast matters where char is signed: 0x86 would otherwise widen to 0xFFFFFF86 and disturb
    // the upper 24 bits.
    crc ^= quint8(byte);
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is mixed in only for a set bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

using testing::arrivedPhoto;
using testing::pendingPhoto;

TEST(SpAvatarTest, ReferenceChoiceTable) {
  FakeResolver resolver;
  const AvatarReference given{std::nullopt, QStringLiteral("photos/a.png"), QStringLiteral("t1")};
  const AvatarReference matched{std::nullopt, QStringLiteral("photos/m.png"), QStringLiteral("t2")};
  resolver.identities.insert(
      QStringLiteral("201"),
      CallerIdentity{QStringLiteral("Mia"), CallerIdentitySource::cloud, {}, {}, {}, matched});
  // A known caller with no photo reference: the match succeeds, yet there is nothing to show.
  resolver.identities.insert(
      QStringLiteral("202"),
      CallerIdentity{QStringLiteral("Noa"), CallerIdentitySource::local, {}, {}, {}, std::nullopt});
  struct Row {
    const char* what;
    std::optional<AvatarReference> reference;
    QString userId;
    QString phone;
    const CallerIdentityMatcher* resolver;
    std::optional<AvatarReference> chosen;
  };
  // The rows follow the order of precedence. The first gives every input, and the next ones take
  // the winner away, so each later source is seen to count only when those before it are empty.
  const Row rows[] = {
      {"the reference first", given, QStringLiteral("u1"), QStringLiteral("201"), &resolver, given},
      {"else the user id",
       {},
       QStringLiteral("u1"),
       QStringLiteral("201"),
       &resolver,
       AvatarReference::forUser(QStringLiteral("u1"))},
      {"else the matched caller", {}, {}, QStringLiteral("201"), &resolver, matched},
      {"a match without a photo", {}, {}, QStringLiteral("202"), &resolver, std::nullopt},
      {"no match", {}, {}, QStringLiteral("999"), &resolver, std::nullopt},
      {"no resolver", {}, {}, QStringLiteral("201"), nullptr, std::nullopt},
      {"nothing given", {}, {}, {}, &resolver, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(chooseAvatarReference(row.reference, row.userId, row.phone, row.resolver), row.chosen)
        << row.what;
  }
}

TEST(SpAvatarTest, OutsideAnyScopeItShowsTheInitialsAndItsAccessibleLabel) {
  QmlFixture qml(R"(SpAvatar { objectName: "avatar"; initials: "AB"; size: 50; userId: "u1" })");
  ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
  QQuickItem* avatar = qml.item(QStringLiteral("avatar"));
  EXPECT_FALSE(avatar->property("showsPhoto").toBool());
  QQuickItem* initials = qml.item(QStringLiteral("avatarInitials"));
  EXPECT_TRUE(initials->isVisible());
  EXPECT_EQ(initials->property("text").toString(), QStringLiteral("AB"));
  EXPECT_EQ(initials->property("font").value<QFont>().pixelSize(), 18);  // 0.36 × 50
  EXPECT_EQ(qml.evaluate(avatar, QStringLiteral("Accessible.name")).toString(),
            QStringLiteral("AB avatar"));
  EXPECT_EQ(avatar->width(), 50);
}

// Loads one avatar for user u1 inside a scope and attaches both fakes. The source starts with an
// empty table, so each test begins with the initials showing.
class ScopedAvatarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the tests can use scope and avatar
    // without checking them again.
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    scope = qobject_cast<AvatarScope*>(qml.item(QStringLiteral("scope")));
    ASSERT_NE(scope, nullptr);
    scope->setResolver(&resolver);
    scope->setController(&source);
    avatar = qml.item(QStringLiteral("avatar"));
  }
  bool showsPhoto() const { return avatar->property("showsPhoto").toBool(); }

  QmlFixture qml{R"(
    AvatarScope {
      objectName: "scope"
      anchors.fill: parent
      Item { SpAvatar { objectName: "avatar"; initials: "AB"; size: 44; userId: "u1" } }
    })",
                 QStringLiteral("import Quillmarsh.Avatars")};
  FakeAvatarSource source;
  FakeResolver resolver;
  // Both pointers are set in SetUp and point into the tree that the QML fixture loaded; the test
  // does not delete them.
  AvatarScope* scope = nullptr;
  QQuickItem* avatar = nullptr;
};

// A popup's items are drawn in the window's overlay, outside the scope (the account menu's
// avatar): the avatar finds the scope of the item the popup opens from.
TEST(SpAvatarTest, InAPopupOpenedFromInsideTheScopeItShowsThePhoto) {
  QmlFixture qml(R"(
    Item {
      anchors.fill: parent
      AvatarScope {
        objectName: "scope"
        anchors.fill: parent
        Item {
          id: trigger
          width: 40
          height: 40
          Controls.Popup {
            objectName: "menu"
            parent: trigger
            contentItem: SpAvatar { objectName: "avatar"; initials: "AB"; size: 32; userId: "u1" }
          }
        }
      }
    })",
                 QStringLiteral("import Quillmarsh.Avatars\nimport QtQuick.Controls.Basic as Controls"));
  ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
  auto* scope = qobject_cast<AvatarScope*>(qml.item(QStringLiteral("scope")));
  ASSERT_NE(scope, nullptr);
  FakeAvatarSource source;
  // The photo is in the table before the controller is attached, so no changed() signal is
  // involved.
  source.photos.insert(QStringLiteral("u1"), arrivedPhoto(pngBytes()));
  scope->setController(&source);
  QObject* menu = qml.object(QStringLiteral("menu"));
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(QMetaObject::invokeMethod(menu, "open"));
  // A popup counts as opened only once its opening has finished, which needs the event loop, so
  // the test waits up to three seconds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 3000));
  QQuickItem* avatar = qml.item(QStringLiteral("avatar"));
  ASSERT_NE(avatar, nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return avatar->property("showsPhoto").toBool(); }, 3000));
}

TEST_F(ScopedAvatarTest, InitialsUntilTheControllerLearnsThePhotoThenThePhoto) {
  // Attaching the controller in SetUp was enough to make the avatar ask.
  ASSERT_FALSE(source.asked.isEmpty());
  EXPECT_EQ(source.asked.last(), AvatarReference::forUser(QStringLiteral("u1")));
  EXPECT_FALSE(showsPhoto());

  source.learn(QStringLiteral("u1"), arrivedPhoto(pngBytes()));
  EXPECT_TRUE(showsPhoto());
#if !defined(__SANITIZE_ADDRESS__)
  // Qt 6.4's grab of a window on the offscreen platform leaves its scene graph texture and image
  // behind, which LeakSanitizer reports at the exit of a one-test process: the pixels are checked
  // in the main tree only.
  const QImage shown = qml.window()->grabWindow();
  const QPointF centre = avatar->mapToScene(QPointF(22, 22));
  EXPECT_EQ(shown.pixelColor(centre.toPoint()), QColor(Qt::red));
  // Corners of the square lie outside the circle.
  const QPointF corner = avatar->mapToScene(QPointF(1, 1));
  // The point (1, 1) is about 29.7 from the centre (22, 22), beyond the circle's radius of 22.
  EXPECT_NE(shown.pixelColor(corner.toPoint()), QColor(Qt::red));
#endif
}

// Another user for the avatar announces that input and the photo it leads to, nothing else.
TEST_F(ScopedAvatarTest, ANewUserIdAnnouncesItselfAndThePhotoOnly) {
  source.learn(QStringLiteral("u1"), arrivedPhoto(pngBytes()));
  ASSERT_TRUE(showsPhoto());
  auto* photo = avatar->findChild<SpAvatarPhoto*>();
  ASSERT_NE(photo, nullptr);
  testing::NotifySpies spies(photo);
  // The table holds nothing for u2, so the photo goes away and the source changes along with the
  // user id.
  avatar->setProperty("userId", QStringLiteral("u2"));
  EXPECT_EQ(spies.take(), QStringList({"sourceChanged", "userIdChanged"}));
  EXPECT_FALSE(showsPhoto());
}

TEST_F(ScopedAvatarTest, APendingFutureShowsInitialsAndANewFutureStartsANewWait) {
  auto first = pendingPhoto();
  source.learn(QStringLiteral("u1"), first);
  EXPECT_FALSE(showsPhoto());

  // Replaces the future while the first is still pending. Completing the first afterwards must
  // change nothing, and only the second may bring the photo.
  auto second = pendingPhoto();
  source.learn(QStringLiteral("u1"), second);
  first->complete(pngBytes(Qt::blue));  // no longer awaited
  EXPECT_FALSE(showsPhoto());
  second->complete(pngBytes());
  EXPECT_TRUE(showsPhoto());
}

TEST_F(ScopedAvatarTest, NoBytesFailureOrUndecodableBytesShowTheInitials) {
  source.learn(QStringLiteral("u1"), arrivedPhoto(std::nullopt));
  EXPECT_FALSE(showsPhoto());
  source.learn(QStringLiteral("u1"), arrivedPhoto(QByteArray("not an image")));
  EXPECT_FALSE(showsPhoto());
  // The failure arrives after the avatar has started waiting, unlike the two cases above, whose
  // futures were complete when it asked.
  auto failing = pendingPhoto();
  source.learn(QStringLiteral("u1"), failing);
  failing->completeError(std::runtime_error("download failed"));
  EXPECT_FALSE(showsPhoto());
  EXPECT_TRUE(qml.item(QStringLiteral("avatarInitials"))->isVisible());
}

TEST_F(ScopedAvatarTest, ReplacingTheControllerAsksTheNewOne) {
  FakeAvatarSource other;
  other.photos.insert(QStringLiteral("u1"), arrivedPhoto(pngBytes()));
  scope->setController(&other);
  // Exactly one question: swapping the controller must not ask twice for the same avatar.
  EXPECT_EQ(other.asked.size(), 1);
  EXPECT_TRUE(showsPhoto());
  scope->setController(nullptr);
  EXPECT_FALSE(showsPhoto());
}

TEST(AvatarImageProviderTest, PhotosAreHeldPerHolderAndHugeClaimsAreRefused) {
  AvatarImageProvider provider;
  const QString key = provider.hold(pngBytes());
  // The same bytes share one key, but each hold needs its own release. After two holds the first
  // release leaves the entry in place and the second removes it.
  EXPECT_EQ(provider.hold(pngBytes()), key);
  provider.release(key);
  EXPECT_EQ(provider.entries(), 1);
  QSize size;
  const QImage image = provider.requestImage(key, &size, QSize(20, 20));
  EXPECT_EQ(size, QSize(20, 20));
  EXPECT_EQ(image.pixelColor(10, 10), QColor(Qt::red));
  // The corner is about 14 from the centre of a 20 pixel picture, outside the radius of 10, so it
  // stays transparent.
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
  provider.release(key);
  EXPECT_EQ(provider.entries(), 0);

  // A well-formed PNG header that claims 100000 × 100000 pixels is refused before decoding.
  QByteArray claim = pngBytes();
  // Big-endian, as PNG stores numbers: 0x000186A0 is 65536 + 34304 + 160 = 100000.
  const char side[4] = {0x00, 0x01, char(0x86), char(0xA0)};
  // Eight signature bytes, four of chunk length and four of chunk type come first, so the width is
  // at offset 16 and the height at 20.
  claim.replace(16, 4, side, 4);
  claim.replace(20, 4, side, 4);
  const quint32 crc = crc32(claim.mid(12, 17));  // over "IHDR" and its 13 data bytes
  const char crcBytes[4] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
  // Without a matching checksum the decoder could reject the header as damaged, and the test would
  // pass without ever reaching the size limit.
  claim.replace(29, 4, crcBytes, 4);
  EXPECT_TRUE(AvatarImageProvider::circleImage(claim, 44).isNull());
}

}  // namespace
}  // namespace quillmarsh
