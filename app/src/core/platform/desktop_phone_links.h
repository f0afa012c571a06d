#pragma once
// The application's side of the channel "quillmarsh.desktop/phone_links": drains the host
// program's queue of phone links ("getPending"), hands every entry to the coordinator and
// acknowledges it ("acknowledge"). The host sends "available" each time it queues a link; a
// request that comes while a drain runs makes that drain take one more pass.
//
//   auto links = std::make_unique<DesktopPhoneLinks>(coordinator, messenger);
//   detach(links->initialize(), logFailure);   // installs the handler, drains what is queued
//
// A platform error of the host ends a drain and tells the user (through the coordinator) to open
// the link again; a host without the channel ends it silently.

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
#include "core/platform/external_dial_coordinator.h"
#include "quillmarsh/engine/method_channel.h"

namespace quillmarsh {

class DesktopPhoneLinks {
 public:
  static constexpr char kChannelName[] = "quillmarsh.desktop/phone_links";

  DesktopPhoneLinks(ExternalDialCoordinator& coordinator, BinaryMessenger& messenger);
  ~DesktopPhoneLinks();
  DesktopPhoneLinks(const DesktopPhoneLinks&) = delete;
  DesktopPhoneLinks& operator=(const DesktopPhoneLinks&) = delete;

  // Installs the handler of "available", then drains once.
  QCoro::Task<> initialize();
  bool draining() const { return draining_; }

 private:
  QCoro::Task<> drain();
  QCoro::Task<> drainPasses();

  ExternalDialCoordinator& coordinator_;
  MethodChannel channel_;
  bool draining_ = false;
  bool drainAgain_ = false;
  Lifetime lifetime_;
};

}  // namespace quillmarsh
