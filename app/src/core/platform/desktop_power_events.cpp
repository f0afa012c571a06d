#include "core/platform/desktop_power_events.h"

namespace quillmarsh {

QString desktopPowerEventText(DesktopPowerEvent event) {
  return event == DesktopPowerEvent::willSleep ? QStringLiteral("DesktopPowerEvent.willSleep")
                                               : QStringLiteral("DesktopPowerEvent.didWake");
}

DesktopPowerEventSource::DesktopPowerEventSource(QObject* parent) : QObject(parent) {}

void DesktopPowerEventSource::dispose() { close(); }

void DesktopPowerEventSource::add(DesktopPowerEvent event) {
  if (!closed_) Q_EMIT events(event);
}

void DesktopPowerEventSource::close() {
  if (closed_) return;
  closed_ = true;
  Q_EMIT closed();
}

MethodChannelDesktopPowerEventSource::MethodChannelDesktopPowerEventSource(
    BinaryMessenger& messenger, QObject* parent)
    : DesktopPowerEventSource(parent), channel_(messenger, kChannelName) {}

MethodChannelDesktopPowerEventSource::~MethodChannelDesktopPowerEventSource() = default;

QCoro::Task<> MethodChannelDesktopPowerEventSource::initialize() {
  if (handlerInstalled_ || disposed_) co_return;
  handlerInstalled_ = true;
  channel_.setMethodCallHandler([this](const MethodCall& call, MethodResultSink result) {
    // Arguments are not read; other methods are ignored. The host expects no answer, but every
    // call is answered so that a caller that does wait is released.
    if (call.method == "willSleep") {
      add(DesktopPowerEvent::willSleep);
    } else if (call.method == "didWake") {
      add(DesktopPowerEvent::didWake);
    }
    // A listener may have disposed (even deleted) this source: touch nothing of it here.
    result.success();
  });
}

void MethodChannelDesktopPowerEventSource::dispose() {
  if (!handlerInstalled_) return;
  disposed_ = true;
  handlerInstalled_ = false;
  channel_.setMethodCallHandler({});
  close();
}

}  // namespace quillmarsh
