/*
 * Tries InstanceLock on a temporary runtime folder: acquire() makes a private subfolder and takes
 * the lock in it, and release() lets the next holder in. A second lock that is refused still knows
 * the socket path, which is what a later start needs to hand over. The failing cases cover
 * unusable runtime paths and an instance folder that is open to others or is a symbolic link.
 */
#include "instance_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace quillmarsh::host {
namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  std::string runtime() const { return folder.path().toStdString(); }
  std::string instanceFolder() const { return runtime() + "/" + kInstanceFolderName; }

  QTemporaryDir folder;
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndTheFileLeftBehindBlocksNothing) {
  InstanceLock first(runtime());
  ASSERT_EQ(first.acquire(), InstanceLockState::Acquired);
  struct stat status {};
  ASSERT_EQ(::stat(instanceFolder().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(first.socketPath(), instanceFolder() + "/instance.socket");

  // Both locks live in one process, so the exclusion has to work between two objects and not only
  // between processes.
  InstanceLock second(runtime());
  EXPECT_EQ(second.acquire(), InstanceLockState::HeldElsewhere);
  EXPECT_EQ(second.socketPath(), first.socketPath());  // where to hand over

  first.release();
  EXPECT_TRUE(QFile::exists(QString::fromStdString(instanceFolder() + "/instance.lock")));
  // The lock file still exists at this point: holding the lock counts, not the presence of the
  // file.
  EXPECT_EQ(second.acquire(), InstanceLockState::Acquired);
}

TEST_F(InstanceLockTest, FailsWithoutARuntimeFolderOrWithAFolderOthersCanReach) {
  EXPECT_EQ(InstanceLock("").acquire(), InstanceLockState::Failed);
  EXPECT_EQ(InstanceLock("relative/folder").acquire(), InstanceLockState::Failed);
  EXPECT_EQ(InstanceLock(runtime() + "/missing/deeper").acquire(), InstanceLockState::Failed);

  ASSERT_EQ(::mkdir(instanceFolder().c_str(), 0755), 0);
  EXPECT_EQ(InstanceLock(runtime()).acquire(), InstanceLockState::Failed);
  ASSERT_EQ(::rmdir(instanceFolder().c_str()), 0);

  // A link planted in the folder's place is not followed.
  QTemporaryDir elsewhere;
  // The target gets the mode that acquire() accepts, so its permissions cannot be the reason for
  // the failure below.
  ASSERT_EQ(::chmod(elsewhere.path().toUtf8().constData(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.path().toUtf8().constData(), instanceFolder().c_str()), 0);
  EXPECT_EQ(InstanceLock(runtime()).acquire(), InstanceLockState::Failed);
}

}  // namespace
}  // namespace quillmarsh::host
