// The idle dialer's match computation, which runs on every keystroke and every change of the
// window's state: one pass over 5,000 directory contacts and 1,000 history rows, the sort of the
// directory matches, four cloud contacts between. Aim: well under a 16 ms frame.

#include <benchmark/benchmark.h>

#include <QList>
#include <QString>

#include "features/softphone/presentation/dialer_model.h"

namespace quillmarsh {
namespace {

const QList<Contact>& directory() {
  static const QList<Contact> contacts = [] {
    const QStringList first = {"Ada", "Desk", "Lee", "Mia", "Ravi", "Jo", "Dana", "Help"};
    const QStringList last = {"Park", "Desk", "Santos", "Okonkwo", "Brandt", "Whitfield"};
    QList<Contact> out;
    for (int i = 0; i < 5000; ++i) {
      Contact contact;
      contact.id = QStringLiteral("u-%1").arg(i);
      contact.name = first[i % first.size()] + QLatin1Char(' ') + last[(i / 7) % last.size()] +
                     QLatin1Char(' ') + QString::number(i);
      contact.extension = QString::number(1000 + i);
      contact.initials = contactInitials(contact.name);
      contact.email = contact.name.toLower().replace(QLatin1Char(' '), QLatin1Char('.')) +
                      QStringLiteral("@example.com");
      contact.isHidden = i % 97 == 0;
      out.append(contact);
    }
    return out;
  }();
  return contacts;
}

const QList<RecentCall>& history() {
  static const QList<RecentCall> calls = [] {
    QList<RecentCall> out;
    for (int i = 0; i < 1000; ++i) {
      RecentCall call;
      call.id = QString::number(i);
      call.name = QStringLiteral("Caller %1").arg(i);
      call.number = QStringLiteral("+1555%1").arg(i, 7, 10, QLatin1Char('0'));
      call.context = i % 3 == 0 ? QStringLiteral("Front desk") : QStringLiteral("Mobile");
      call.time = QStringLiteral("9:05 AM");
      out.append(call);
    }
    return out;
  }();
  return calls;
}

QList<CloudContact> cloud() {
  QList<CloudContact> out;
  for (int i = 0; i < 4; ++i) {
    CloudContact contact;
    contact.id = QString::number(i);
    contact.displayName = QStringLiteral("Desk Partner %1").arg(i);
    contact.phones = {QStringLiteral("020 7946 000%1").arg(i),
                      QStringLiteral("+44207946000%1").arg(i)};
    out.append(contact);
  }
  return out;
}

void matches(benchmark::State& state, const char* query) {
  const QString text = QString::fromLatin1(query);
  const QList<CloudContact> found = cloud();
  std::size_t count = 0;
  for (auto _ : state) {
    const QList<DialerMatch> all = dialerMatches(text, directory(), found, history());
    count = std::size_t(all.size());
    benchmark::DoNotOptimize(all);
  }
  state.counters["matches"] = double(count);
}

// A name that many contacts hold, a number that many extensions contain, and one that matches
// nothing (the whole pass with no sort).
BENCHMARK_CAPTURE(matches, name_desk, "desk")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(matches, number_20, "20")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(matches, no_match, "zzqx")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmarsh
