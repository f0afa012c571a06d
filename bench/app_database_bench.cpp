// The local database's heaviest write: replacing an account's 10,000 contacts in one transaction
// (read the marks, delete, insert in one batch, on a real SQLCipher file), alone and followed by
// the contacts live query's refresh (re-run on the worker, rows mapped to contacts on the loop)
// until the new list has reached its listener. The aim: under one second for the 10,000.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include "core/storage/app_database.h"
#include "quillmarsh/testing/await_task.h"

namespace quillmarsh {
namespace {

using testing::awaitTask;

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "bench_app_database";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

QList<Contact> contacts(int count, int round) {
  QList<Contact> list;
  list.reserve(count);
  for (int i = 0; i < count; ++i) {
    const QString id = QStringLiteral("user-%1").arg(i);
    list.append(Contact{.id = id,
                        .name = QStringLiteral("Person %1 %2").arg(i).arg(round),
                        .extension = QString::number(1000 + i),
                        .initials = QString(),
                        .email = id + QStringLiteral("@acme.example"),
                        .presence = Presence::unknown,
                        .isFavorite = i % 7 == 0,
                        .isHidden = false});
  }
  return list;
}

struct BenchDatabase {
  QTemporaryDir folder;
  std::unique_ptr<AppDatabase> db;
  BenchDatabase() {
    application();
    db = std::make_unique<AppDatabase>(awaitTask(
        openEncryptedDatabase(QStringLiteral("bench-key-0123456789abcdef0123456789abcdef0123"),
                              {.supportFolder = folder.path()})));
    awaitTask(db->replaceContacts("acct", contacts(10000, 0)));
  }
};

void BM_ReplaceTenThousandContacts(benchmark::State& state) {
  BenchDatabase bench;
  int round = 1;
  const auto lists = std::array{contacts(10000, 1), contacts(10000, 2)};
  for (auto _ : state) {
    awaitTask(bench.db->replaceContacts("acct", lists[std::size_t(round++ % 2)]));
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ReplaceTenThousandContacts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplaceTenThousandContactsAndRefreshTheLiveQuery(benchmark::State& state) {
  BenchDatabase bench;
  QString newestFirstName;
  auto subscription = bench.db->watchContacts("acct").listen([&](const QList<Contact>& list) {
    newestFirstName = list.isEmpty() ? QString() : list[0].name;
  });
  (void)QTest::qWaitFor([&] { return !newestFirstName.isEmpty(); }, 30000);
  int round = 1;
  const auto lists = std::array{contacts(10000, 1), contacts(10000, 2)};
  for (auto _ : state) {
    const std::size_t index = std::size_t(round++ % 2);
    const QString expected = QStringLiteral("Person 0 %1").arg(index + 1);
    awaitTask(bench.db->replaceContacts("acct", lists[index]));
    if (!QTest::qWaitFor([&] { return newestFirstName == expected; }, 30000)) {
      state.SkipWithError("the live query did not emit");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ReplaceTenThousandContactsAndRefreshTheLiveQuery)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillmarsh
