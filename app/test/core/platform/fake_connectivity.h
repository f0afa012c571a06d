#pragma once
// A connectivity service the test plays, for the network-change stream and its listeners.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/platform/connectivity_service.h"
#include "quillmarsh/core/completer.h"

namespace quillmarsh::testing {

using Kind = ConnectivityKind;
using Report = ConnectivityService::Report;

// The platform's connectivity as the test plays it: what the first check answers (at once, or
// when the test says), and change reports pushed to every live subscription.
struct FakeConnectivity {
  struct Subscription;

  std::optional<Report> immediateAnswer = Report{Kind::wifi};
  bool failCheck = false;
  bool failSubscription = false;
  int created = 0;
  std::vector<Completer<Report>> pendingChecks;
  std::vector<Subscription*> live;

  struct Subscription final : ConnectivitySubscription {
    Subscription(FakeConnectivity& world, std::function<void(Report)> onReport)
        : world(world), onReport(std::move(onReport)) {
      world.live.push_back(this);
    }
    ~Subscription() override { std::erase(world.live, this); }
    FakeConnectivity& world;
    std::function<void(Report)> onReport;
  };

  class Service final : public ConnectivityService {
   public:
    explicit Service(FakeConnectivity& world) : world_(world) {}
    QCoro::Task<Report> checkConnectivity() override {
      if (world_.failCheck) throw std::runtime_error("connectivity plug-in is missing");
      if (world_.immediateAnswer) {
        // A copy: QCoro's co_return moves from a non-const lvalue.
        Report answer = *world_.immediateAnswer;
        co_return answer;
      }
      world_.pendingChecks.emplace_back();
      auto answer = world_.pendingChecks.back();
      co_return co_await answer.future();
    }
    std::unique_ptr<ConnectivitySubscription> onConnectivityChanged(
        std::function<void(Report)> onReport,
        std::function<void(std::exception_ptr)> onError) override {
      if (world_.failSubscription)
        onError(std::make_exception_ptr(std::runtime_error("stream broke")));
      return std::make_unique<Subscription>(world_, std::move(onReport));
    }

   private:
    FakeConnectivity& world_;
  };

  ConnectivityServiceFactory factory() {
    return [this]() {
      ++created;
      return std::make_unique<Service>(*this);
    };
  }

  void report(const Report& kinds) {
    const auto subscriptions = live;
    for (auto* subscription : subscriptions) subscription->onReport(kinds);
  }
};

}  // namespace quillmarsh::testing
