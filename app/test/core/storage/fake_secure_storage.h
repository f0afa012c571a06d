#pragma once
// A secure storage for tests: entries in memory, each operation completing a turn of the event
// loop later (so that concurrent callers really overlap), any operation failing on demand with a
// platform error.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>

#include "quillmarsh/core/completer.h"
#include "quillmarsh/secure_storage/secure_storage.h"

namespace quillmarsh::testing {

class FakeSecureStorage final : public SecureStorage {
 public:
  struct Failure {
    QString code;
    std::optional<QString> message;
  };
  // Asked before every operation ("read", "write", "remove") on `name`.
  std::function<std::optional<Failure>(const QString& operation, const QString& name)> failWhen;

  std::map<QString, QString> entries;
  // Every operation in order: "read <name>", "write <name>", "remove <name>".
  std::vector<QString> operations;

  QCoro::Task<std::optional<QString>> read(QString name) override {
    co_await step("read", name);
    const auto found = entries.find(name);
    if (found == entries.end()) co_return std::nullopt;
    QString value = found->second;  // co_return would move out of the map
    co_return value;
  }
  QCoro::Task<> write(QString name, QString value) override {
    co_await step("write", name);
    entries[name] = value;
  }
  QCoro::Task<> remove(QString name) override {
    co_await step("remove", name);
    entries.erase(name);
  }

  int count(const QString& operation) const {
    int n = 0;
    for (const auto& entry : operations) n += entry == operation ? 1 : 0;
    return n;
  }

 private:
  QCoro::Task<> step(const char* operation, const QString& name) {
    operations.push_back(QLatin1String(operation) + u' ' + name);
    auto turn = std::make_shared<Completer<>>();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [turn]() { turn->complete(); }, Qt::QueuedConnection);
    co_await turn->future();
    if (failWhen) {
      if (auto failure = failWhen(QLatin1String(operation), name)) {
        throw SecureStoragePlatformError(failure->code, failure->message);
      }
    }
  }
};

}  // namespace quillmarsh::testing
