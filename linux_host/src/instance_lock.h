#pragma once
// The program runs once per user: the holder of an exclusive flock on "instance.lock" in a folder
// of the user's own (mode 0700) under XDG_RUNTIME_DIR is the running instance. The lock goes with
// the process, however it ends, so a file left behind never blocks the next start.

#include <string>

namespace quillmarsh::host {

enum class InstanceLockState { Acquired, HeldElsewhere, Failed };

inline constexpr char kInstanceFolderName[] = "quillmarsh";
inline constexpr char kInstanceLockFileName[] = "instance.lock";
inline constexpr char kInstanceSocketFileName[] = "instance.socket";

class InstanceLock {
 public:
  // `runtimeFolder`: XDG_RUNTIME_DIR; empty means there is none.
  explicit InstanceLock(std::string runtimeFolder);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Creates the folder (0700) when it is missing and refuses one that is not a folder owned by
  // this user and closed to everyone else (it would let another user take or fake the lock);
  // then takes the lock without waiting.
  InstanceLockState acquire();
  void release();

  // The folder and the running instance's socket in it; empty before a successful check.
  const std::string& folder() const { return folder_; }
  std::string socketPath() const;
  // The running instance's socket under `runtimeFolder` when its folder passes the checks of
  // `acquire`, without creating anything or taking the lock; else empty.
  static std::string runningSocketPath(const std::string& runtimeFolder);

 private:
  std::string runtimeFolder_;
  std::string folder_;
  int descriptor_ = -1;
};

}  // namespace quillmarsh::host
