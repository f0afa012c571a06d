#pragma once
// The bookkeeping a scripted double shares: every operation called on it in call order with its
// arguments as text, gates that hold an operation's next calls until the test releases them, and
// failures that make an operation throw once it is let through.
//
//   double.hold("reconnect");        // reconnect() now waits ...
//   EXPECT_EQ(double.count("reconnect"), 1);
//   double.release("reconnect");     // ... until here
//   double.failures["merge"] = "The bridge is gone";

#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include "quillmarsh/core/completer.h"

namespace quillmarsh::testing {

class ScriptedOperations {
 public:
  // One operation as it was called: its name and its arguments as text.
  struct Invocation {
    QString operation;
    QStringList arguments;
    bool operator==(const Invocation&) const = default;
  };

  // The operation's next calls wait until `release` (all of them, in call order).
  void hold(const QString& operation) { gates_.try_emplace(operation); }
  void release(const QString& operation) {
    const auto found = gates_.find(operation);
    if (found == gates_.end()) return;
    Completer<> gate = found->second;
    gates_.erase(found);
    gate.complete();
  }
  bool held(const QString& operation) const { return gates_.contains(operation); }

  int count(const QString& operation) const {
    int n = 0;
    for (const Invocation& call : invocations) n += call.operation == operation ? 1 : 0;
    return n;
  }
  std::vector<QString> operations() const {
    std::vector<QString> out;
    for (const Invocation& call : invocations) out.push_back(call.operation);
    return out;
  }
  std::optional<Invocation> last(const QString& operation) const {
    for (auto it = invocations.rbegin(); it != invocations.rend(); ++it) {
      if (it->operation == operation) return *it;
    }
    return std::nullopt;
  }

  // Every operation in call order.
  std::vector<Invocation> invocations;
  // Operations that fail with this text (a std::runtime_error after any hold).
  std::map<QString, QString> failures;

 protected:
  void record(const QString& operation, QStringList arguments = {}) {
    invocations.push_back({operation, std::move(arguments)});
  }
  // Waits while the operation is held, then fails when told to.
  QCoro::Task<> gate(QString operation) {
    if (const auto found = gates_.find(operation); found != gates_.end()) {
      Completer<> waiting = found->second;
      co_await waiting.future();
    }
    if (const auto failure = failures.find(operation); failure != failures.end()) {
      throw std::runtime_error(failure->second.toStdString());
    }
  }

 private:
  std::map<QString, Completer<>> gates_;
};

}  // namespace quillmarsh::testing
