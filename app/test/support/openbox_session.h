#pragma once
// A real window manager for tests under Xvfb (label x11): Debian's openbox on the test's display,
// with its configuration and cache in a folder of its own, stopped when the session ends. Start
// it before the windows it should manage are shown.
//
//   OpenboxSession openbox;
//   ASSERT_TRUE(openbox.running());

#include <QProcess>
#include <QTemporaryDir>

namespace quillmarsh::testing {

class OpenboxSession {
 public:
  // Waits (at most 10 s) until openbox manages the screen.
  OpenboxSession();
  ~OpenboxSession();
  bool running() const { return running_; }

 private:
  QTemporaryDir folder_;
  QProcess process_;
  bool running_ = false;
};

}  // namespace quillmarsh::testing
