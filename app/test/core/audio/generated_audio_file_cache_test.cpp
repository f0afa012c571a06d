/*
 * Runs a cache that writes generated tones to files named by a hash of their content, and checks
 * when it writes, reuses, retries or refuses. The fixture supplies the temporary folder through a
 * coroutine that counts its calls, which stands for the number of write attempts. A completer can
 * hold that answer back, so a test can start several calls or change the disk while a write is
 * pending. Later tests prepare files, links or folders first and then compare what the cache
 * leaves on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/audio/generated_audio_file_cache.h"
#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/completer.h"
#include "audio_test_support.h"
#include "quillmarsh/testing/test_files.h"
#include "quillmarsh/testing/wait_for.h"

namespace quillmarsh {
namespace {

using quillmarsh::testing::readFile;
using quillmarsh::testing::writeText;
using ::testing::ElementsAre;

// Gives the 64 lowercase hex digits of the SHA-256 hash, computed apart from the cache so that the
// expected file name is checked independently.
QString keyOf(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class GeneratedAudioFileCacheTest : public ::testing::Test {
 protected:
  FakeClock clock;
  QTemporaryDir support;
  QTemporaryDir base;
  AppLog log{AppLogOptions{&clock, support.path()}};
  // Each write asks for the folder once. While `gate` is set, the answer waits for it.
  int folderRequests = 0;
  std::shared_ptr<Completer<QString>> gate;
  // The lambda reads `gate` at the time of the call, so a test can set or clear it after the cache
  // has been built.
  GeneratedAudioFileCache cache{{.temporaryFolder = [this] { return folder(); }, .log = &log}};

  QCoro::Task<QString> folder() {
    // Counted before any wait, so a request shows up even while its answer is held back.
    ++folderRequests;
    if (gate) {
      // The local copy keeps the completer alive while this coroutine is suspended, even if the
      // test resets `gate` meanwhile.
      const auto waiting = gate;
      co_return co_await waiting->future();
    }
    co_return base.path();
  }

  QString toneFolder() const { return base.filePath("quillmarsh-generated-audio"); }
  QString tonePath(const QByteArray& bytes) const {
    return toneFolder() + '/' + keyOf(bytes) + ".wav";
  }

  AudioFileSource source(const QByteArray& bytes) {
    return testing::waitFor(cache.wavSource(bytes));
  }

  int warnings() {
    int n = 0;
    for (const AppLogEntry& entry : log.entries()) {
      // Adds 1 for a matching entry and 0 otherwise. An entry without an operation compares
      // unequal to the name and is not counted.
      n += entry.level() == LogSeverity::warning &&
           entry.operation() == QStringLiteral("generated_audio_file_cache.wavSource");
    }
    return n;
  }
};

TEST_F(GeneratedAudioFileCacheTest, ATonesFileIsNamedByItsContentAndRememberedForTheRun) {
  const QByteArray tone = "RIFF tone one";
  const AudioFileSource first = source(tone);
  EXPECT_EQ(first.path, tonePath(tone));
  EXPECT_EQ(first.mimeType, QStringLiteral("audio/wav"));
  EXPECT_EQ(readFile(first.path), tone);
  // With the file gone, a cache that looked at the disk would write it again. The equal answer,
  // the missing file and the single folder request show that it answers from memory.
  QFile::remove(first.path);
  EXPECT_EQ(source(tone), first);  // remembered: not written again
  EXPECT_FALSE(QFileInfo::exists(first.path));
  EXPECT_EQ(folderRequests, 1);
  EXPECT_NE(source("RIFF tone two").path, first.path);
}

TEST_F(GeneratedAudioFileCacheTest, ConcurrentCallsShareOneWrite) {
  gate = std::make_shared<Completer<QString>>();
  const QByteArray tone = "RIFF ringtone";
  // A task runs up to its first suspension as soon as it is called, so both calls are under way
  // before anything is awaited. The second finds the first one's write pending and asks for no
  // folder of its own.
  QCoro::Task<AudioFileSource> one = cache.wavSource(tone);
  QCoro::Task<AudioFileSource> two = cache.wavSource(tone);
  EXPECT_EQ(folderRequests, 1);
  EXPECT_FALSE(one.isReady());
  EXPECT_FALSE(two.isReady());
  gate->complete(base.path());
  EXPECT_EQ(testing::waitFor(std::move(one)).path, tonePath(tone));
  EXPECT_EQ(testing::waitFor(std::move(two)).path, tonePath(tone));
  EXPECT_EQ(folderRequests, 1);
}

TEST_F(GeneratedAudioFileCacheTest, ASharedFailedWriteFailsBothLogsOnceAndIsTriedAgain) {
  gate = std::make_shared<Completer<QString>>();
  const QByteArray tone = "RIFF hang-up";
  QCoro::Task<AudioFileSource> one = cache.wavSource(tone);
  QCoro::Task<AudioFileSource> two = cache.wavSource(tone);
  // The tone folder's place is taken by a file: the write fails.
  writeText(toneFolder(), "in the way");
  // Both calls are still waiting for the folder when the obstacle is put in place, so the failure
  // happens inside the write they share.
  gate->complete(base.path());
  EXPECT_THROW(testing::waitFor(std::move(one)), AudioFileSystemError);
  EXPECT_THROW(testing::waitFor(std::move(two)), AudioFileSystemError);
  EXPECT_EQ(warnings(), 1);

  // Without the gate the folder is answered at once. The third call must start a new write,
  // raising the requests from 1 to 2, so a failure is not remembered the way a success is.
  gate.reset();
  QFile::remove(toneFolder());
  EXPECT_EQ(readFile(source(tone).path), tone);
  EXPECT_EQ(folderRequests, 2);
}

TEST_F(GeneratedAudioFileCacheTest, AFileOfAnEarlierRunIsReusedOnlyWhenItsContentMatches) {
  const QByteArray tone = "RIFF dtmf 1";
  QDir().mkpath(toneFolder());
  // Three days back, so a rewrite, which stamps the current time, cannot be mistaken for the old
  // file.
  const QDateTime longAgo = QDateTime::currentDateTimeUtc().addDays(-3);
  // What a new run finds for the file an earlier run left with `onDisk`: the content, and whether
  // the file was written again.
  const auto newRunWith = [&](const QByteArray& onDisk) {
    writeText(tonePath(tone), onDisk);
    {
      // The time is set after the content, because writing would renew it. The scope closes the
      // file before the cache looks at it.
      QFile file(tonePath(tone));
      EXPECT_TRUE(file.open(QIODevice::ReadWrite));
      EXPECT_TRUE(file.setFileTime(longAgo, QFileDevice::FileModificationTime));
    }
    // A new cache has no memory of earlier tones, so it has to judge the file on disk as a new run
    // would.
    GeneratedAudioFileCache fresh{{.temporaryFolder = [this] { return folder(); }, .log = &log}};
    const QString path = testing::waitFor(fresh.wavSource(tone)).path;
    const bool rewritten = QFileInfo(path).lastModified().toUTC() != longAgo;
    return std::pair(readFile(path), rewritten);
  };
  EXPECT_EQ(newRunWith(tone), std::pair(tone, false));
  // The tone has 11 bytes. "RIFF" has 4 and differs by length, while "RIFF dtmf 2" also has 11, so
  // comparing lengths would not be enough.
  EXPECT_EQ(newRunWith("RIFF"), std::pair(tone, true));         // another length
  EXPECT_EQ(newRunWith("RIFF dtmf 2"), std::pair(tone, true));  // the same length, another content
  EXPECT_EQ(warnings(), 0);
}

TEST_F(GeneratedAudioFileCacheTest, APlantedLinkIsReplacedNotFollowed) {
  const QByteArray tone = "RIFF ringback";
  QTemporaryDir elsewhere;
  // Differs from the tone in its last letter only, so it needs a rewrite. Writing through the link
  // would change this file, which the last check rules out.
  writeText(elsewhere.filePath("victim"), "RIFF ringbacx");  // the same length
  QDir().mkpath(toneFolder());
  ASSERT_TRUE(QFile::link(elsewhere.filePath("victim"), tonePath(tone)));
  const AudioFileSource made = source(tone);
  EXPECT_FALSE(QFileInfo(made.path).isSymLink());
  EXPECT_EQ(readFile(made.path), tone);
  EXPECT_EQ(readFile(elsewhere.filePath("victim")), "RIFF ringbacx");
}

TEST_F(GeneratedAudioFileCacheTest, ALinkedToneFolderIsRefused) {
  QTemporaryDir elsewhere;
  // Here the link stands for the folder itself. The call must fail before it writes, otherwise the
  // tone would appear in the other directory.
  ASSERT_TRUE(QFile::link(elsewhere.path(), toneFolder()));
  EXPECT_THROW(source("RIFF x"), AudioFileSystemError);
  EXPECT_THAT(QDir(elsewhere.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              ElementsAre());
  EXPECT_EQ(warnings(), 1);
}

}  // namespace
}  // namespace quillmarsh
