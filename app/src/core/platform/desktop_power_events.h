#pragma once
// The host program's suspend and resume notices as events for the session controller. The host
// sends "willSleep" on a suspend notice and "didWake" on a resume notice over the channel
// "quillmarsh.desktop/power_events", without arguments and without waiting for an answer.

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include "quillmarsh/engine/method_channel.h"

namespace quillmarsh {

enum class DesktopPowerEvent { willSleep, didWake };

// "DesktopPowerEvent.willSleep" or "DesktopPowerEvent.didWake".
QString desktopPowerEventText(DesktopPowerEvent event);

// A source of power events. Its broadcast stream is the signal `events`; listeners run inside
// the emission, before the notice is answered. Once closed the stream emits nothing more.
class DesktopPowerEventSource : public QObject {
  Q_OBJECT

 public:
  explicit DesktopPowerEventSource(QObject* parent = nullptr);

  // Releases the source and closes its stream. A second call does nothing.
  virtual void dispose();
  bool isClosed() const { return closed_; }

 Q_SIGNALS:
  void events(quillmarsh::DesktopPowerEvent event);
  // The stream closed; no event follows.
  void closed();

 protected:
  // Emits `event` unless the stream is closed.
  void add(DesktopPowerEvent event);
  void close();

 private:
  bool closed_ = false;
};

class MethodChannelDesktopPowerEventSource final : public DesktopPowerEventSource {
  Q_OBJECT

 public:
  static constexpr char kChannelName[] = "quillmarsh.desktop/power_events";

  explicit MethodChannelDesktopPowerEventSource(BinaryMessenger& messenger,
                                                QObject* parent = nullptr);
  ~MethodChannelDesktopPowerEventSource() override;

  // Installs the channel handler, once; a second call, or a call after dispose, does nothing.
  QCoro::Task<> initialize();
  // When the handler is installed: removes it and closes the stream. Otherwise nothing.
  void dispose() override;
  bool handlerInstalled() const { return handlerInstalled_; }

 private:
  MethodChannel channel_;
  bool handlerInstalled_ = false;
  bool disposed_ = false;
};

}  // namespace quillmarsh
