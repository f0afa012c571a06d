/*
 * Creates temporary audio folders under a scratch directory and checks which survive clean-up,
 * disposal, loss of the owner and a failed write. The fixture hands one factory a fake clock, a
 * log and a coroutine that answers with the scratch path, and the tests block on its tasks and
 * then look at the real file system. Whether a leftover folder is in use depends on a file lease,
 * so one test starts this executable a second time to hold one from another process. Ages are set
 * through modification times measured against the fake clock, so folders have to be filled before
 * they are aged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>
#include <sys/time.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "audio_test_support.h"
#include "core/audio/ephemeral_audio_file.h"
#include "core/diagnostics/app_log.h"
#include "quillmarsh/testing/test_files.h"
#include "quillmarsh/testing/wait_for.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using quillmarsh::testing::readFile;
using quillmarsh::testing::realNow;
using quillmarsh::testing::writeText;
using ::testing::UnorderedElementsAre;

// The path is taken by value, so the coroutine frame owns its copy and does not depend on the
// caller's string.
QCoro::Task<QString> folderTask(QString path) {
  co_return path;
}

// Sets both the access and the modification time. The clock's count is taken as microseconds and
// split for timeval: 1,500,000 becomes 1 second and 500,000 microseconds. A failed ASSERT leaves
// this helper but not the calling test.
void setModified(const QString& path, WallTime at) {
  const auto micros = at.time_since_epoch().count();
  const timeval times[2] = {{micros / 1000000, micros % 1000000},
                            {micros / 1000000, micros % 1000000}};
  ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), times), 0);
}

// Hidden and System are included so that dot files and special entries such as broken links count
// too. A leftover of that kind would otherwise go unnoticed by the checks for an exact or empty
// listing.
QStringList namesIn(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                QDir::NoDotAndDotDot);
}

// The other instance of the program: this test executable started again, holding a lease.
class LeaseHolder {
 public:
  // Returns after the child has printed "locked", so the lease is already held when the test goes
  // on. Without that wait a clean-up could run before the child owns the lease and remove the
  // folder.
  explicit LeaseHolder(const QString& leasePath) {
    process_.start(QCoreApplication::applicationFilePath(), {"--hold-lease", leasePath});
    EXPECT_TRUE(process_.waitForReadyRead(10000));
    EXPECT_EQ(process_.readLine().trimmed(), "locked");
  }
  ~LeaseHolder() { release(); }
  void release() {
    // Makes a repeated call harmless: the destructor calls release() again after a test has done
    // so itself.
    if (process_.state() == QProcess::NotRunning) return;
    // Closing the pipe gives the child end-of-file on its standard input, which ends its read loop
    // and lets its lease go out of scope. Waiting for the exit makes sure the lease is free before
    // the next step.
    process_.closeWriteChannel();
    EXPECT_TRUE(process_.waitForFinished(10000));
  }

 private:
  QProcess process_;
};

class EphemeralAudioFileTest : public ::testing::Test {
 protected:
  // The fake clock starts at the real time because the file system stamps new folders with real
  // times, and both are compared when an age is worked out.
  FakeClock clock{realNow()};
  QTemporaryDir support;
  QTemporaryDir base;
  AppLog log{AppLogOptions{&clock, support.path()}};
  // Declared last because its initializer already uses the clock, the log and the base folder.
  EphemeralAudioFileFactory factory = makeFactory(base.path());

  EphemeralAudioFileFactory makeFactory(const QString& folder) {
    // The lambda copies the folder name, since the factory may call it long after the reference
    // parameter has ended.
    return EphemeralAudioFileFactory(
        {.temporaryFolder = [folder] { return folderTask(folder); }, .clock = &clock, .log = &log});
  }

  std::unique_ptr<EphemeralAudioFile> create(const QByteArray& bytes, std::optional<QString> type) {
    return testing::waitFor(factory.create(bytes, std::move(type)));
  }

  // A voicemail folder as an earlier run left it, optionally with its lease.
  QString leftOver(const QString& name, bool withLease) {
    // The lease file written here is held by nobody. Its presence alone does not protect a folder,
    // as the "free" folder in the clean-up test shows.
    const QString folder = base.filePath(name);
    EXPECT_TRUE(QDir().mkpath(folder + "/nested"));
    writeText(folder + "/audio.mp3", "old audio");
    writeText(folder + "/nested/part", "x");
    if (withLease) writeText(folder + "/.lease", "");
    return folder;
  }

  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const AppLogEntry& entry : log.entries()) {
      if (entry.level() == LogSeverity::warning) {
        // One string per warning, operation then source, for example "ephemeral_audio_file.create
        // audio". An entry without an operation begins with the space.
        out.push_back(entry.operation().value_or("").toStdString() + " " +
                      logSourceName(entry.source()).toStdString());
      }
    }
    return out;
  }
};

TEST_F(EphemeralAudioFileTest, CleanupRemovesOnlyWhatNobodyHolds) {
  const QString held = leftOver("quillmarsh-voicemail-held", true);
  const QString free = leftOver("quillmarsh-voicemail-free", true);
  const QString young = leftOver("quillmarsh-voicemail-young", false);
  const QString old = leftOver("quillmarsh-voicemail-old", false);
  // Without a lease file the age decides: 30 seconds is young enough to stay, 2 minutes is old
  // enough to go. The times are set after the folders are filled, because adding entries renews a
  // folder's modification time.
  setModified(young, clock.now() - 30s);
  setModified(old, clock.now() - 2min);
  writeText(base.filePath("quillmarsh-voicemail-file"), "a plain file");
  leftOver("other-folder", false);
  // A link with the prefix, to a folder elsewhere that looks stale: never followed.
  QTemporaryDir elsewhere;
  writeText(elsewhere.filePath("precious"), "keep me");
  ASSERT_TRUE(QFile::link(elsewhere.path(), base.filePath("quillmarsh-voicemail-link")));
  // The target is made an hour old after its file is written, so age alone would mark it for
  // removal. Its content can survive only if the link is not followed.
  setModified(elsewhere.path(), clock.now() - 1h);
  // The other process must hold its lease before the next line, because create() runs a clean-up
  // as well.
  LeaseHolder other(held + "/.lease");
  const auto live = create("RIFF....", std::nullopt);  // this process's own (its create cleans too)
  const QString liveName = QFileInfo(live->folder()).fileName();
  testing::waitFor(factory.cleanupStale());

  // Gone are "free", whose lease nobody holds, and "old", which has no lease and has aged. The
  // plain file, the link and the folder without the prefix stay.
  EXPECT_THAT(namesIn(base.path()),
              UnorderedElementsAre("quillmarsh-voicemail-held", "quillmarsh-voicemail-young",
                                   "quillmarsh-voicemail-file", "other-folder",
                                   "quillmarsh-voicemail-link", liveName));
  EXPECT_EQ(readFile(held + "/audio.mp3"), "old audio");
  EXPECT_EQ(readFile(elsewhere.filePath("precious")), "keep me");
  EXPECT_EQ(readFile(live->source().path), "RIFF....");

  other.release();  // the other instance ended: its folder goes with the next clean-up
  testing::waitFor(factory.cleanupStale());
  EXPECT_FALSE(QFileInfo::exists(held));
  EXPECT_TRUE(QFileInfo::exists(live->folder()));
}

TEST_F(EphemeralAudioFileTest, CleanupOfAMissingFolderDoesNothing) {
  // The clean-up must neither fail on a missing folder nor create it.
  EphemeralAudioFileFactory missing = makeFactory(base.filePath("not-there"));
  testing::waitFor(missing.cleanupStale());
  EXPECT_FALSE(QFileInfo::exists(base.filePath("not-there")));
}

TEST_F(EphemeralAudioFileTest, TheExtensionComesFromTheTypeOrTheFirstBytes) {
  struct Case {
    std::optional<QString> type;
    QByteArray bytes;
    QString fileName;
    std::optional<QString> sourceType;
  };
  // A recognised type decides first, after trimming, lower-casing and cutting the parameters;
  // otherwise the first bytes decide, and "audio.audio" is the fallback. An unrecognised
  // "audio/unknown" is still reported as the source type, while an empty or generic one is
  // dropped. FF E0 has its first eleven bits set and counts as mp3, FF DF does not. The M4A sample
  // passes its length of 12 because converting a literal stops at the first NUL byte.
  const Case cases[] = {
      {"AUDIO/MPEG; charset=utf-8", "xyz", "audio.mp3", "audio/mpeg"},
      {" audio/x-wav ", "", "audio.wav", "audio/x-wav"},
      {"audio/wave", "", "audio.wav", "audio/wave"},
      {"audio/mp4", "", "audio.m4a", "audio/mp4"},
      {"audio/x-m4a", "", "audio.m4a", "audio/x-m4a"},
      {"audio/aac", "", "audio.aac", "audio/aac"},
      {"audio/ogg", "", "audio.ogg", "audio/ogg"},
      {"audio/flac", "", "audio.flac", "audio/flac"},
      {"audio/webm", "", "audio.webm", "audio/webm"},
      {"audio/mp3", "OggS", "audio.mp3", "audio/mp3"},  // the type wins over the bytes
      {std::nullopt, "RIFF\x24\0\0\0WAVE", "audio.wav", std::nullopt},
      {"application/octet-stream", "OggS\0\2", "audio.ogg", std::nullopt},
      {"", "ID3\4", "audio.mp3", std::nullopt},
      {"; codecs=x", "\xFF\xFB", "audio.mp3", std::nullopt},
      {"audio/unknown", "\xFF\xE0", "audio.mp3", "audio/unknown"},
      {std::nullopt, "\xFF\xDF", "audio.audio", std::nullopt},
      {std::nullopt, "fLaC", "audio.flac", std::nullopt},
      {std::nullopt,
       QByteArray("\0\0\0\x20"
                  "ftypM4A ",
                  12),
       "audio.m4a", std::nullopt},
      {std::nullopt,
       "\0\0\0\x20"
       "fty",
       "audio.audio", std::nullopt},
      {std::nullopt, "\x1A\x45\xDF\xA3", "audio.webm", std::nullopt},
      {std::nullopt, "ID4", "audio.audio", std::nullopt},
      {std::nullopt, "RIF", "audio.audio", std::nullopt},
      {std::nullopt, "", "audio.audio", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto file = create(c.bytes, c.type);
    // The bytes are shown in hex, since several samples are not printable text.
    const std::string label =
        c.type.value_or("(none)").toStdString() + " / " + c.bytes.toHex().toStdString();
    EXPECT_EQ(QFileInfo(file->source().path).fileName(), c.fileName) << label;
    EXPECT_EQ(file->source().mimeType, c.sourceType) << label;
    EXPECT_EQ(readFile(file->source().path), c.bytes) << label;
    EXPECT_EQ(QFileInfo(file->folder()).path(), base.path());
    EXPECT_TRUE(QFileInfo(file->folder()).fileName().startsWith("quillmarsh-voicemail-"));
    EXPECT_TRUE(QFileInfo::exists(file->folder() + "/.lease"));
    testing::waitFor(file->dispose());
  }
}

TEST_F(EphemeralAudioFileTest, DisposeReleasesTheFolderOnce) {
  auto file = create("ID3 audio", "audio/mpeg");
  const QString folder = file->folder();
  // Asked of the class rather than of the factory object, so the answer covers the process.
  EXPECT_TRUE(EphemeralAudioFileFactory::isActive(folder));
  // Its lease is held: another holder cannot take it.
  EXPECT_THROW(FileLease::acquire(folder + "/.lease"), AudioFileSystemError);
  testing::waitFor(file->dispose());
  EXPECT_TRUE(file->disposed());
  EXPECT_FALSE(QFileInfo::exists(folder));
  EXPECT_FALSE(EphemeralAudioFileFactory::isActive(folder));
  // The folder is made again under the same name, so a second dispose that still deleted by path
  // would be caught.
  QDir().mkpath(folder);  // a second dispose does nothing, not even delete
  testing::waitFor(file->dispose());
  EXPECT_TRUE(QFileInfo::exists(folder));
}

TEST_F(EphemeralAudioFileTest, AFileThatIsNotDisposedIsReleasedWithItsOwner) {
  auto file = create("ID3 audio", "audio/mpeg");
  const QString folder = file->folder();
  // Nothing is awaited after the reset, so the destructor itself must have removed the folder and
  // ended its active state by the time it returns.
  file.reset();
  EXPECT_FALSE(QFileInfo::exists(folder));
  EXPECT_FALSE(EphemeralAudioFileFactory::isActive(folder));
}

TEST_F(EphemeralAudioFileTest, AFailedCreateLeavesNothingBehind) {
  // Files may hold at most 4 bytes: the lease is taken, but the audio cannot be written.
  // (Exhausting descriptors instead would also blind the sanitizers' own checks.)
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with an error that the code under test can report.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  // Only the soft limit is lowered, so it can be raised again afterwards without special rights.
  // The 9 bytes of "ID3 audio" exceed the 4 allowed, while an empty lease file fits.
  tight.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  bool failed = false;
  try {
    create("ID3 audio", "audio/mpeg");
  } catch (const AudioFileSystemError& error) {
    // The result is noted here and asserted after the limit and the signal handler are back in
    // place.
    failed = true;
    EXPECT_THAT(error.what(), ::testing::HasSubstr("audio.mp3"));
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);
  EXPECT_TRUE(failed);
  // The folder and its lease existed before the write failed, so an empty listing shows that they
  // were taken back.
  EXPECT_THAT(namesIn(base.path()), ::testing::IsEmpty());
  EXPECT_THAT(warnings(), ::testing::ElementsAre("ephemeral_audio_file.create audio"));
}

}  // namespace
}  // namespace quillmarsh
