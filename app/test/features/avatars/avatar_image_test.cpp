/*
 * Checks how a profile photo becomes a thumbnail: the size arithmetic, the limit on pixels, and
 * the text given for input that cannot be used. Photos are made in memory by the helpers in
 * avatar_test_images.h, passed as PNG bytes to avatarThumbnail(), and the result is decoded again
 * to read its size. Expected failures go through refusal(), which reduces them to their message.
 */
#include "features/avatars/application/avatar_image.h"

#include <QFile>
#include <QTemporaryDir>

#include "../../core/network/network_test_support.h"
#include "avatar_test_images.h"
#include "core/diagnostics/app_log.h"
#include "features/avatars/data/firebase_avatar_api.h"

namespace quillmarsh {
namespace {

using testing::awaitTask;

// The routine's own log, away from the user's.
AppLog& testLog() {
  // The log is built from the clock's address and the folder's path, so both must be declared
  // before it.
  static FakeClock clock;
  static QTemporaryDir folder;
  static AppLog log{AppLogOptions{&clock, folder.path()}};
  return log;
}

// Gives an empty string when no AvatarException came out, so comparing with a text checks both
// that the call failed and how.
QString refusal(const QByteArray& bytes) {
  const auto failed = testing::failureAs<AvatarException>(avatarThumbnail(bytes, &testLog()));
  return failed ? failed->message() : QString();
}

TEST(AvatarThumbnailTest, ScalesTheLongerEdgeToAtMost256AndNeverEnlarges) {
  struct Case {
    QSize photo;
    QSize thumbnail;
  };
  // The shorter edge is rounded but kept to at least 1: 10 × 256 / 10000 is 0.256 and gives 1,
  // while 3 × 256 / 257 is 2.99 and gives 3.
  for (const Case& c :
       {Case{{600, 300}, {256, 128}}, Case{{100, 50}, {100, 50}}, Case{{10000, 10}, {256, 1}},
        Case{{300, 600}, {128, 256}}, Case{{256, 256}, {256, 256}}, Case{{257, 3}, {256, 3}},
        Case{{1, 1}, {1, 1}}}) {
    EXPECT_EQ(avatarThumbnailSize(c.photo), c.thumbnail)
        << c.photo.width() << "x" << c.photo.height();
  }
  // Halves round away from zero: 512 × 385 scales 385 by 0.5 to 192.5.
  EXPECT_EQ(avatarThumbnailSize({512, 385}), QSize(256, 193));
  for (const QSize size : {QSize(600, 300), QSize(100, 50), QSize(10000, 10)}) {
    const QByteArray thumbnail = awaitTask(avatarThumbnail(testing::pngOf(size)));
    ASSERT_TRUE(thumbnail.startsWith("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(testing::pngSize(thumbnail), avatarThumbnailSize(size));
  }
}

TEST(AvatarThumbnailTest, SixteenMegapixelsAreTheMost) {
  // 4096 × 4096 is 16,777,216 pixels, exactly the limit, and is accepted; one more column, below,
  // is refused.
  EXPECT_EQ(testing::pngSize(awaitTask(avatarThumbnail(testing::pngOf({4096, 4096})))),
            QSize(256, 256));
  // Headers that claim more are refused before anything is decoded (the files hold no pixels).
  for (const auto& [w, h] : {std::pair{4097u, 4096u}, std::pair{100000u, 100000u}}) {
    EXPECT_EQ(refusal(testing::pngHeaderClaiming(w, h)),
              "Choose a photo with no more than 16 megapixels.");
  }
}

TEST(AvatarThumbnailTest, FilesThatAreNoUsablePngGiveTheirTexts) {
  const QByteArray png = testing::pngOf({40, 40});
  QByteArray wrongEighth = png;
  wrongEighth[7] = 'x';
  QImage photo(40, 40, QImage::Format_RGB32);
  photo.fill(Qt::red);
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(photo.save(&buffer, "JPEG"));
  const QString invalid = "Choose a valid PNG photo smaller than 5 MB.";
  // Width and height end at byte 24 of a PNG, so 23 bytes stop just short of a complete size.
  EXPECT_EQ(refusal(png.left(23)), invalid);
  EXPECT_EQ(refusal(wrongEighth), invalid);
  EXPECT_EQ(refusal(jpeg), invalid);
  EXPECT_EQ(refusal(QByteArray()), invalid);
  QByteArray huge = png;
  // The padding brings the file to exactly one byte over the limit.
  huge.append(QByteArray(FirebaseAvatarApi::kMaxPhotoBytes - png.size() + 1, '\0'));
  EXPECT_EQ(refusal(huge), invalid);
  // The signature and a header, but the pixels cut off.
  EXPECT_EQ(refusal(png.left(png.size() / 2)),
            "This PNG photo could not be opened. Choose another image.");
  EXPECT_EQ(refusal(testing::pngHeaderClaiming(0, 10)),
            "This PNG photo could not be opened. Choose another image.");
  // On the calling thread too.
  EXPECT_THROW(avatarThumbnailNow(png.left(23)), AvatarException);
  EXPECT_EQ(testing::pngSize(avatarThumbnailNow(png)), QSize(40, 40));
}

}  // namespace
}  // namespace quillmarsh
