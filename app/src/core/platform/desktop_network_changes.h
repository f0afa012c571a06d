#pragma once
// Network availability for the voice connection supervisor and the queue session manager: true
// while the machine has some connection. Every call gives a new stream, and every listener of a
// stream gets its own handle on the connectivity service and its own first check, so the two
// streams the bootstrap takes are independent.
//
//   NetworkChangeStream stream = desktopNetworkChanges();
//   subscription_ = stream.listen([this](bool available) { networkChanged(available); });
//   ...
//   subscription_.reset();  // or subscription_->cancel()
//
// The first value (the answer to the first check) arrives from the event loop, never inside
// listen(). A value is emitted only when the set of connection kinds changes, so a move from one
// kind of connection to another gives true again. Failures are logged and never end the stream.

#include <functional>
#include <memory>

#include "core/platform/connectivity_service.h"

namespace quillmarsh {

class AppLog;

class NetworkChangeSubscription {
 public:
  virtual ~NetworkChangeSubscription() = default;
  // Stops the values; a late answer to the first check is dropped. Destroying does the same.
  virtual void cancel() = 0;
};

class NetworkChangeStream {
 public:
  // A null `log` stands for the application's log.
  NetworkChangeStream(ConnectivityServiceFactory factory, AppLog* log);

  std::unique_ptr<NetworkChangeSubscription> listen(std::function<void(bool available)> onAvailable) const;

 private:
  ConnectivityServiceFactory factory_;
  AppLog* log_;
};

// A new stream over `factory` (default: the platform's service), logging to `log` (default: the
// application's log).
NetworkChangeStream desktopNetworkChanges(ConnectivityServiceFactory factory = {},
                                          AppLog* log = nullptr);

}  // namespace quillmarsh
