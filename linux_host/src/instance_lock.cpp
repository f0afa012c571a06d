/*
 * Decides whether this process is the running instance by taking an flock in a folder it has
 * checked first. acquire records the folder before it tries the lock, so socketPath also works for
 * a process that finds the lock held elsewhere and must reach the holder.
 */
#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quillmarsh::host {
namespace {

bool OwnPrivateFolder(const std::string& path) {
  struct stat status {};
  // lstat, not stat: a symbolic link planted in the folder's place is refused, not followed.
  if (::lstat(path.c_str(), &status) != 0) return false;
  // No permission bit for group or others may be set: 0700 passes, 0750 leaves 050 and is refused.
  return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

bool PrivateFolder(const std::string& path) {
  // A folder that already exists is no error here, but it must pass the same check as a new one.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return OwnPrivateFolder(path);
}

}  // namespace

InstanceLock::InstanceLock(std::string runtimeFolder) : runtimeFolder_(std::move(runtimeFolder)) {}

InstanceLock::~InstanceLock() {
  release();
}

InstanceLockState InstanceLock::acquire() {
  // An flock belongs to the opened file, so a lock still held from an earlier call would make the
  // new attempt below fail against ourselves.
  release();
  folder_.clear();
  if (runtimeFolder_.empty() || runtimeFolder_.front() != '/') return InstanceLockState::Failed;
  const std::string folder = runtimeFolder_ + "/" + kInstanceFolderName;
  if (!PrivateFolder(folder)) return InstanceLockState::Failed;
  folder_ = folder;
  const std::string file = folder + "/" + kInstanceLockFileName;
  // O_CLOEXEC keeps a program started from here from inheriting the descriptor, which would hold
  // the lock after this process ends.
  const int descriptor =
      ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (descriptor < 0) return InstanceLockState::Failed;
  int result;
  do {
    result = ::flock(descriptor, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Saved because close may overwrite errno.
    const int error = errno;
    ::close(descriptor);
    return error == EWOULDBLOCK ? InstanceLockState::HeldElsewhere : InstanceLockState::Failed;
  }
  descriptor_ = descriptor;
  return InstanceLockState::Acquired;
}

void InstanceLock::release() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

std::string InstanceLock::runningSocketPath(const std::string& runtimeFolder) {
  if (runtimeFolder.empty() || runtimeFolder.front() != '/') return {};
  const std::string folder = runtimeFolder + "/" + kInstanceFolderName;
  if (!OwnPrivateFolder(folder)) return {};
  return folder + "/" + kInstanceSocketFileName;
}

std::string InstanceLock::socketPath() const {
  return folder_.empty() ? std::string() : folder_ + "/" + kInstanceSocketFileName;
}

}  // namespace quillmarsh::host
