/*
 * Checks the rules that turn loosely shaped queue reports into a session and decide when a user
 * may act on it. Raw JSON has its status word normalised and its login time read, which is also
 * what the parsed sessions are expected to show; a parsed session is then merged with the one
 * before it, and the state holding it answers canAct(). The table tests print the row's input or
 * name on failure, so a new case is one more row. All instants are fixed and no clock is read.
 */
#include "features/queue/domain/queue_state.h"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

namespace quillmarsh {
namespace {

using namespace std::chrono;

// Calendar days are counted in UTC here, so the expected instants do not depend on the machine's
// time zone.
WallTime utc(int y, unsigned m, unsigned d, int h, int min, int s) {
  return WallTime(sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) + seconds(s));
}

// Passed wherever the code under test needs the present moment, so that age limits and elapsed
// times come out the same on every run.
const WallTime kNow = utc(2024, 1, 1, 12, 0, 0);

// Letter case, outer spaces and the kind of separator do not matter: the spaces and dash in "on  -
// call" count as one separator. Synonyms fold into one word, as busy does into away, while a word
// without a synonym keeps its tidied form, as wrap_up does. Null and blank text give unknown, but
// the number 7 gives the text 7.
TEST(QueueStateTest, NormalisesStatusWords) {
  const std::vector<std::pair<Json, QString>> cases = {
      {"  On-Call ", "on_a_call"},  {"Logged Out", "not_logged_in"},
      {"AVAILABLE", "ready"},       {Json(), "unknown"},
      {"   ", "unknown"},           {"Paused", "paused"},
      {"resume", "ready"},          {"busy", "away"},
      {"logout", "not_logged_in"},  {"offline", "not_logged_in"},
      {"on  -  call", "on_a_call"}, {"logged_out", "not_logged_in"},
      {"ready", "ready"},           {7, "7"},
      {"Wrap Up", "wrap_up"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalizeQueueStatus(input), expected) << input.dump();
  }
}

// The size of a number tells its unit: 1700000000 is read as seconds and 1700000000000 as
// milliseconds of the same instant. 63869220000 counts seconds from the year 0; less 62167219200
// it is 1702000800, which is 02:00 on 8 December 2023. 9e15 gives no time, since even as
// milliseconds it lies hundreds of thousands of years after kNow.
TEST(QueueStateTest, ReadsLoginTimesInEveryForm) {
  const WallTime november = utc(2023, 11, 14, 22, 13, 20);
  const std::vector<std::pair<Json, std::optional<WallTime>>> cases = {
      {1700000000, november},
      {1700000000000LL, november},
      {"1700000000", november},
      {" 1700000000 ", november},
      {1700000000.9, november + milliseconds(900)},
      {63869220000LL, utc(2023, 12, 8, 2, 0, 0)},
      {0, std::nullopt},
      {-5, std::nullopt},
      {"soon", std::nullopt},
      {Json(), std::nullopt},
      {true, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {9e15, std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(queueLoginTime(input, kNow), expected) << input.dump();
  }
}

// The limit itself is still accepted: 300 seconds ahead passes and 301 does not. A login two days
// old is kept as it is.
TEST(QueueStateTest, AcceptsLoginTimesUpToFiveMinutesAhead) {
  // Sends the instant as whole seconds since 1970, so kNow becomes 1704110400 and the last
  // accepted value is 1704110700.
  const auto at = [](WallTime time) {
    return Json(duration_cast<seconds>(time.time_since_epoch()).count());
  };
  EXPECT_EQ(queueLoginTime(at(kNow + seconds(299)), kNow), kNow + seconds(299));
  EXPECT_EQ(queueLoginTime(at(kNow + seconds(300)), kNow), kNow + seconds(300));
  EXPECT_EQ(queueLoginTime(at(kNow + seconds(301)), kNow), std::nullopt);
  EXPECT_EQ(queueLoginTime(at(kNow - hours(48)), kNow), kNow - hours(48));
}

// A bare string is taken as the status. A null field counts as absent, so the search moves on:
// from availability_state to state, from the login time in stats to the outer one, from reason to
// away_reason. A filled availability_state wins over state, even when state says logged out. A
// logged out session loses its login time and reason, and input that is neither text nor an object
// gives unknown.
TEST(QueueStateTest, ParsesSessions) {
  const WallTime november = utc(2023, 11, 14, 22, 13, 20);
  struct Case {
    Json input;
    QString status;
    std::optional<WallTime> loginTime;
    std::optional<QString> availability;
    std::optional<QString> reason;
  };
  const std::vector<Case> cases = {
      {"available", "ready", std::nullopt, "ready", std::nullopt},
      {{{"state", "logged_out"}, {"login_time", 1700000000}, {"reason", "lunch"}},
       "not_logged_in",
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {{{"availability_state", "busy"},
        {"stats", {{"login_time", 1700000000}}},
        {"away_reason", 7}},
       "away",
       november,
       "away",
       "7"},
      {{{"availability_state", "ready"}, {"state", "logged_out"}},
       "ready",
       std::nullopt,
       "ready",
       std::nullopt},
      {{{"availability_state", nullptr}, {"state", "away"}, {"login_time", "1700000000"}},
       "away",
       november,
       "away",
       std::nullopt},
      {{{"state", "on_call"},
        {"stats", {{"login_time", nullptr}}},
        {"login_time", 1700000000},
        {"reason", nullptr},
        {"away_reason", "break"}},
       "on_a_call",
       november,
       std::nullopt,
       "break"},
      {Json::array({1, 2}), "unknown", std::nullopt, std::nullopt, std::nullopt},
      {Json(), "unknown", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const QueueSessionState session = parseQueueSession(c.input, kNow);
    EXPECT_EQ(session.status, c.status) << c.input.dump();
    EXPECT_EQ(session.loginTime, c.loginTime) << c.input.dump();
    EXPECT_EQ(session.availability, c.availability) << c.input.dump();
    EXPECT_EQ(session.reason, c.reason) << c.input.dump();
  }
}

// A field left out means that the observation says nothing about it, which is what the merge has
// to tell apart from a new value. The braces fill by position, and availability and reason have
// the same type, so swapping them would still compile.
QueueSessionState session(QString status, std::optional<WallTime> login = std::nullopt,
                          std::optional<QString> availability = std::nullopt,
                          std::optional<QString> reason = std::nullopt) {
  return {std::move(status), login, std::move(availability), std::move(reason)};
}

// Silence in the next observation keeps the login time while the session goes on. The merge starts
// afresh when the caller says the session is new, when the previous one was inactive, or when a
// different login time arrives: `second` replaces `first` and takes the old availability and
// reason with it. Being on a call hides availability, so the earlier away and its reason are
// carried through the call.
TEST(QueueStateTest, MergesObservations) {
  const WallTime first = kNow - hours(1);
  const WallTime second = kNow - minutes(5);
  const QueueSessionState away = session("away", first, "away", "lunch");
  struct Case {
    const char* name;
    QueueSessionState previous;
    QueueSessionState next;
    bool newSession;
    QueueSessionState expected;
  };
  const std::vector<Case> cases = {
      {"ready keeps the login time", away, session("ready", std::nullopt, "ready"), false,
       session("ready", first, "ready")},
      {"a new session drops everything", away, session("paused"), true, session("paused")},
      {"on a call keeps away", away, session("on_a_call"), false,
       session("on_a_call", first, "away", "lunch")},
      {"ready after away drops the reason", away, session("ready", std::nullopt, "ready"), false,
       session("ready", first, "ready")},
      {"logged out keeps only its status", away, session("not_logged_in"), false,
       session("not_logged_in")},
      {"another login time restarts", away, session("on_a_call", second), false,
       session("on_a_call", second)},
      {"an inactive previous restarts", session("not_logged_in"),
       session("on_a_call", std::nullopt, std::nullopt, "x"), false,
       session("on_a_call", std::nullopt, std::nullopt, "x")},
      {"next availability wins", away, session("away", std::nullopt, "away", "meeting"), false,
       session("away", first, "away", "meeting")},
      {"on a call with nothing carried takes its own", session("paused", first),
       session("on_a_call", std::nullopt, "ready"), false, session("on_a_call", first, "ready")},
  };
  for (const auto& c : cases) {
    const QueueSessionState merged = mergeQueueSession(c.previous, c.next, c.newSession);
    EXPECT_EQ(merged.status, c.expected.status) << c.name;
    EXPECT_EQ(merged.loginTime, c.expected.loginTime) << c.name;
    EXPECT_EQ(merged.availability, c.expected.availability) << c.name;
    EXPECT_EQ(merged.reason, c.expected.reason) << c.name;
  }
}

// 3725 seconds are 1 hour, 2 minutes and 5 seconds. A login in the future shows zero, hours run
// past 24 without turning into days, and part of a second is dropped, so 59999 ms shows 59.
TEST(QueueStateTest, FormatsElapsedTime) {
  EXPECT_EQ(queueElapsed(kNow - seconds(3725), kNow), "01:02:05");
  EXPECT_EQ(queueElapsed(kNow + seconds(10), kNow), "00:00:00");
  EXPECT_EQ(queueElapsed(kNow - seconds(360000), kNow), "100:00:00");
  EXPECT_EQ(queueElapsed(kNow - milliseconds(59999), kNow), "00:00:59");
  EXPECT_EQ(queueElapsed(std::nullopt, kNow), "--:--:--");
}

TEST(QueueStateTest, CanActOnlyWhenEverythingHolds) {
  QueueState ready;
  ready = ready.copyWith({.isAgent = true,
                          .hydrated = true,
                          .stale = false,
                          .session = session("ready", kNow, "ready")});
  EXPECT_TRUE(ready.canAct());
  // Each row spoils one condition of a state that may act, so a failure names the condition that
  // is not being checked.
  const std::vector<std::pair<const char*, QueueState>> refused = {
      {"pending", ready.copyWith({.pending = QueueCommand::away})},
      {"stale", ready.copyWith({.stale = true})},
      {"not hydrated", ready.copyWith({.hydrated = false})},
      {"offline", ready.copyWith({.online = false})},
      {"not an agent", ready.copyWith({.isAgent = false})},
      {"agent unknown",
       [&] {
         QueueState state = ready;
         // Unknown is the empty optional, not false. It is emptied on a copy, which leaves `ready`
         // intact for the other rows.
         state.isAgent.reset();
         return state;
       }()},
      {"status unknown", ready.copyWith({.session = session("unknown")})},
  };
  for (const auto& [name, state] : refused) EXPECT_FALSE(state.canAct()) << name;
  // A fresh state starts stale and with an unknown status, so nothing can be done before the first
  // answers arrive.
  EXPECT_FALSE(QueueState().canAct());
}

TEST(QueueStateTest, CopyWithClearFlagsWin) {
  const QueueState state =
      QueueState().copyWith({.pending = QueueCommand::login, .error = QString("Failed")});
  EXPECT_EQ(state.pending, QueueCommand::login);
  // Gives a new value and its clear flag together: the flag wins, whichever value comes with it.
  const QueueState cleared = state.copyWith({.pending = QueueCommand::away,
                                             .error = QString("Other"),
                                             .clearError = true,
                                             .clearPending = true});
  EXPECT_FALSE(cleared.pending);
  EXPECT_FALSE(cleared.error);
  // Fields that neither copy named still have their starting values.
  EXPECT_EQ(cleared.connection, QueueConnection::connecting);
  EXPECT_TRUE(cleared.stale);
  EXPECT_EQ(cleared.session.status, "unknown");
}

}  // namespace
}  // namespace quillmarsh
