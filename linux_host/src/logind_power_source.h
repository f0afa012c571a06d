#pragma once
// The machine's sleep and wake-up as logind announces them (PrepareForSleep on the system bus),
// told to the application as "willSleep" and "didWake" on the power-events channel. A delay
// inhibitor is held while awake, so that logind waits for "willSleep" to be sent before the
// machine sleeps; it is released right after and taken again on waking.
//
// The system bus is DBUS_SYSTEM_BUS_ADDRESS when set, else the standard one; without a bus, or
// without logind on it, the program runs without power notices and says so in its log.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

#include <functional>
#include <string>

namespace quillmarsh::host {

inline constexpr char kLogindService[] = "org.freedesktop.login1";
inline constexpr char kLogindPath[] = "/org/freedesktop/login1";
inline constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";

class LogindPowerSource : public QObject {
  Q_OBJECT

 public:
  // `send` delivers "willSleep" or "didWake"; `log` takes one line for the program's log.
  LogindPowerSource(QDBusConnection bus, std::function<void(const std::string& method)> send,
                    std::function<void(const QString& line)> log, QObject* parent = nullptr);
  ~LogindPowerSource() override;

  // The system bus as the environment names it.
  static QDBusConnection systemBus();

  // Subscribes to PrepareForSleep and takes the delay inhibitor; false (logged) when the bus is
  // not connected or the subscription fails.
  bool start();
  bool holdsInhibitor() const { return inhibitor_.isValid(); }

 private Q_SLOTS:
  void prepareForSleep(bool sleeping);

 private:
  void takeInhibitor();

  QDBusConnection bus_;
  std::function<void(const std::string&)> send_;
  std::function<void(const QString&)> log_;
  QDBusUnixFileDescriptor inhibitor_;
};

}  // namespace quillmarsh::host
