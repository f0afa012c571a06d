/*
 * Checks the audio code's file rules against a real file system: private folders, writes and reads
 * that refuse links and pipes, and exclusive leases. Each test works in a temporary folder of its
 * own, plants an obstacle there and then looks at both the reported result and what is left on
 * disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/audio/audio_file_system.h"
#include "audio_test_support.h"
#include "quillmarsh/testing/test_files.h"

namespace quillmarsh {
namespace {

using quillmarsh::testing::readFile;
using quillmarsh::testing::writeText;

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type: 0100600 becomes 0600.
mode_t modeOf(const QString& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
  return info.st_mode & 07777;
}

class AudioFileSystemTest : public ::testing::Test {
 protected:
  QTemporaryDir root;
  QString in(const QString& name) const { return root.filePath(name); }
};

TEST_F(AudioFileSystemTest, APrivateFolderIsMadeForThisUserAlone) {
  ensurePrivateFolder(in("made"));
  EXPECT_EQ(modeOf(in("made")), 0700u);

  QDir().mkdir(in("wide"));
  ::chmod(QFile::encodeName(in("wide")).constData(), 0755);
  // A folder that already exists is accepted but tightened, here from 0755 to 0700.
  ensurePrivateFolder(in("wide"));
  EXPECT_EQ(modeOf(in("wide")), 0700u);
}

TEST_F(AudioFileSystemTest, ALinkOrAFileIsNoPrivateFolder) {
  QTemporaryDir elsewhere;
  // The link leads to a real folder, so a check that followed it would wrongly pass.
  ASSERT_TRUE(QFile::link(elsewhere.path(), in("planted")));
  EXPECT_THROW(ensurePrivateFolder(in("planted")), AudioFileSystemError);
  writeText(in("file"), "x");
  EXPECT_THROW(ensurePrivateFolder(in("file")), AudioFileSystemError);
}

TEST_F(AudioFileSystemTest, ThePrivateAudioFolderLivesInTheRuntimeFolder) {
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  // The variable is process-wide, so the override covers only the one call.
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root.path()));
  const QString folder = privateAudioFolder();
  qputenv("XDG_RUNTIME_DIR", saved);
  EXPECT_EQ(folder, in("quillmarsh-audio"));
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(AudioFileSystemTest, AWriteNeverFollowsALink) {
  QTemporaryDir elsewhere;
  const QString target = elsewhere.filePath("target");
  writeText(target, "theirs");
  ASSERT_TRUE(QFile::link(target, in("tone.wav")));

  EXPECT_THROW(writeFileNoFollow(in("tone.wav"), "ours", false), AudioFileSystemError);
  EXPECT_EQ(readFile(target), "theirs");
  // "theirs" is 6 bytes long, so the length would match and only the link can be the reason for
  // the refusal.
  EXPECT_FALSE(readFileNoFollow(in("tone.wav"), 6));

  // With true the link itself is replaced by a regular file, and its target keeps its text.
  writeFileNoFollow(in("tone.wav"), "ours", true);
  EXPECT_EQ(readFile(target), "theirs");
  EXPECT_FALSE(QFileInfo(in("tone.wav")).isSymLink());
  EXPECT_EQ(readFileNoFollow(in("tone.wav"), 4), QByteArray("ours"));
  EXPECT_EQ(modeOf(in("tone.wav")), 0600u);
  EXPECT_FALSE(readFileNoFollow(in("tone.wav"), 5));  // another length
}

TEST_F(AudioFileSystemTest, APlantedPipeFailsInsteadOfWaiting) {
  // Opening a pipe normally blocks until the other end is opened, so a plain open would hang the
  // test here.
  ASSERT_EQ(::mkfifo(QFile::encodeName(in("pipe")).constData(), 0600), 0);
  EXPECT_THROW(writeFileNoFollow(in("pipe"), "x", true), AudioFileSystemError);
  EXPECT_FALSE(readFileNoFollow(in("pipe"), 0));
}

TEST_F(AudioFileSystemTest, ALeaseIsExclusiveUntilClosed) {
  FileLease first = FileLease::acquire(in(".lease"));
  EXPECT_TRUE(first.held());
  // The second attempt throws at once, even within the same process, and does not wait for the
  // holder.
  EXPECT_THROW(FileLease::acquire(in(".lease")), AudioFileSystemError);
  first.close();
  EXPECT_FALSE(first.held());
  // Succeeds while the first object still exists: closing releases the lease, not only
  // destruction.
  FileLease second = FileLease::acquire(in(".lease"));
  EXPECT_TRUE(second.held());
}

}  // namespace
}  // namespace quillmarsh
