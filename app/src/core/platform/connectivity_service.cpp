/*
 * Answers the connectivity check and feeds subscriptions from Qt's process-wide network
 * information object. Both paths find that object through networkInformation() and translate it
 * with kindsOf(), so a first answer and a later report describe the same situation alike.
 */
#include "core/platform/connectivity_service.h"

#include <stdexcept>

#include <QNetworkInformation>
#include <QObject>

namespace quillmarsh {

namespace {

QNetworkInformation* networkInformation() {
  // Null until a backend has been loaded; after that, later calls return here and load nothing.
  if (auto* info = QNetworkInformation::instance()) return info;
  if (QNetworkInformation::loadDefaultBackend()) return QNetworkInformation::instance();
  // Only reachability is demanded, so the backend found may not know the medium; kindsOf() then
  // gives other while connected.
  if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    return QNetworkInformation::instance();
  }
  return nullptr;
}

// Qt reports reachability and one transport medium; they become the connection kinds. An
// unknown reachability counts as some connection: a backend that cannot tell must not hold
// calls back.
ConnectivityService::Report kindsOf(const QNetworkInformation& info) {
  using Reachability = QNetworkInformation::Reachability;
  using Medium = QNetworkInformation::TransportMedium;
  // Tested before the medium, so that a medium still reported as WiFi cannot make a disconnected
  // machine look connected. Local or site reachability passes on and counts as a connection.
  if (info.reachability() == Reachability::Disconnected) return {ConnectivityKind::none};
  switch (info.transportMedium()) {
    case Medium::Ethernet:
      return {ConnectivityKind::ethernet};
    case Medium::WiFi:
      return {ConnectivityKind::wifi};
    case Medium::Cellular:
      return {ConnectivityKind::mobile};
    case Medium::Bluetooth:
      return {ConnectivityKind::bluetooth};
    case Medium::Unknown:
      break;
  }
  return {ConnectivityKind::other};
}

class QtConnectivitySubscription final : public ConnectivitySubscription {
 public:
  QtConnectivitySubscription(QNetworkInformation* info,
                             std::function<void(ConnectivityService::Report)> onReport) {
    // Without a backend the object stays inert, but the caller still gets a handle it can destroy
    // as usual.
    if (!info) return;
    // Both signals run this and reread both properties. A switch that alters reachability and
    // medium can therefore give two reports, possibly with equal kinds, so receivers must tolerate
    // repeats.
    auto report = [info, onReport = std::move(onReport)]() { onReport(kindsOf(*info)); };
    QObject::connect(info, &QNetworkInformation::reachabilityChanged, &context_, report);
    QObject::connect(info, &QNetworkInformation::transportMediumChanged, &context_, report);
  }

 private:
  QObject context_;  // the connections end with it
};

class QtConnectivityService final : public ConnectivityService {
 public:
  QCoro::Task<Report> checkConnectivity() override {
    QNetworkInformation* info = networkInformation();
    // Thrown inside a coroutine, so the error reaches the caller when it awaits the task.
    if (!info) throw std::runtime_error("No network information backend is available");
    co_return kindsOf(*info);
  }

  std::unique_ptr<ConnectivitySubscription> onConnectivityChanged(
      std::function<void(Report)> onReport,
      std::function<void(std::exception_ptr)> onError) override {
    QNetworkInformation* info = networkInformation();
    if (!info && onError) {
      // Runs before this method returns, so the handler must not rely on already holding the
      // subscription.
      onError(std::make_exception_ptr(
          std::runtime_error("No network information backend is available")));
    }
    return std::make_unique<QtConnectivitySubscription>(info, std::move(onReport));
  }
};

}  // namespace

std::unique_ptr<ConnectivityService> createPlatformConnectivityService() {
  return std::make_unique<QtConnectivityService>();
}

}  // namespace quillmarsh
