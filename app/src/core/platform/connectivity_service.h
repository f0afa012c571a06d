#pragma once
// The platform's network connectivity: the current connection kinds and a stream of changes.
// The network-change stream takes one handle per listener; tests give it their own service.

#include <exception>
#include <functional>
#include <memory>

#include <QList>

#include <QCoro/QCoroTask>

namespace quillmarsh {

enum class ConnectivityKind { bluetooth, wifi, ethernet, mobile, none, vpn, other };

// One subscription to change reports; destroying it ends the subscription.
class ConnectivitySubscription {
 public:
  virtual ~ConnectivitySubscription() = default;
};

class ConnectivityService {
 public:
  using Report = QList<ConnectivityKind>;

  virtual ~ConnectivityService() = default;

  // The current connection kinds; [none] when there is no connection. May fail.
  virtual QCoro::Task<Report> checkConnectivity() = 0;

  // Reports every change of the connection kinds to `onReport`, a failure of the subscription to
  // `onError`, until the returned subscription is destroyed.
  virtual std::unique_ptr<ConnectivitySubscription> onConnectivityChanged(
      std::function<void(Report)> onReport, std::function<void(std::exception_ptr)> onError) = 0;
};

using ConnectivityServiceFactory = std::function<std::unique_ptr<ConnectivityService>()>;

// The platform's connectivity through QNetworkInformation (its default backend, else any that
// reports reachability). Without a backend the check fails and the subscription reports an error.
std::unique_ptr<ConnectivityService> createPlatformConnectivityService();

}  // namespace quillmarsh
