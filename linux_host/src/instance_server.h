#pragma once
// The running instance's side of the single instance: a local socket in the instance folder on
// which later starts hand over a phone link or ask for the window (instance_handover.h). Only
// processes of this user are heard (SO_PEERCRED); a request is read within 2 s and at most its
// own bytes, so a peer that stalls or floods costs nothing lasting.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <string>

class QLocalServer;
class QLocalSocket;

namespace quillmarsh::host {

class InstanceServer : public QObject {
  Q_OBJECT

 public:
  struct Handlers {
    // Offered a link that passed the checks (valid UTF-8, 1 to 2048 bytes); true when queued.
    std::function<bool(const std::string& link)> receiveLink;
    // Called after a link was queued, and for a request to come to the front.
    std::function<void()> show;
    // A later start was given a malformed link: the user is told here, where they look.
    std::function<void()> malformedLink;
  };

  static constexpr int kMaxConnections = 8;

  InstanceServer(Handlers handlers, QObject* parent = nullptr);
  ~InstanceServer() override;

  // Listens on `path`, replacing a socket file an earlier run left behind (the caller holds the
  // instance lock, so no other instance listens there). False when it cannot listen.
  bool listen(const QString& path);
  QString errorString() const;

 private:
  void accept();
  void read(QLocalSocket* socket);
  void answer(QLocalSocket* socket, bool accepted);

  Handlers handlers_;
  QLocalServer* server_;
  int connections_ = 0;
};

}  // namespace quillmarsh::host
