#pragma once
// SIGTERM, SIGINT and SIGHUP (the desktop session ending, `kill`, Ctrl+C in a terminal) end the
// program as "Quit Quillmarsh" does, through the event loop, so that the session and the database
// close before the process goes. The handler only writes one byte into a socket pair; the loop
// reads it and calls `quit`. A second signal while the first is being handled falls back to the
// default action (the process ends at once), so a program stuck in its shut-down can still be
// stopped.
//
//   TerminationSignals handlers([&application] { application.exit(0); });
//   if (!handlers.install()) ... // signals keep their default action

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace quillmarsh::host {

class TerminationSignals : public QObject {
  Q_OBJECT

 public:
  explicit TerminationSignals(std::function<void()> quit, QObject* parent = nullptr);
  ~TerminationSignals() override;

  // One instance at a time; false (and nothing changed) when the socket pair or a handler cannot
  // be set up.
  bool install();

 private:
  void readSignal();
  void restoreDefaults();

  std::function<void()> quit_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
  bool installed_ = false;
};

}  // namespace quillmarsh::host
