// Qt's application states as the lifecycle states, and the change notices of the source.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "core/platform/app_lifecycle_source.h"
#include "quillmarsh/testing/notify_spies.h"

namespace quillmarsh {
namespace {

TEST(AppLifecycleSourceTest, QtsStatesAreTheLifecycleStates) {
  const struct {
    Qt::ApplicationState qt;
    AppLifecycleState state;
    const char* name;
  } cases[] = {
      {Qt::ApplicationActive, AppLifecycleState::resumed, "resumed"},
      {Qt::ApplicationInactive, AppLifecycleState::inactive, "inactive"},
      {Qt::ApplicationHidden, AppLifecycleState::hidden, "hidden"},
      {Qt::ApplicationSuspended, AppLifecycleState::paused, "paused"},
  };
  // Each row checks two steps, Qt state to lifecycle state and lifecycle state to text, so Qt's
  // suspended must come out as `paused` and then as "paused".
  for (const auto& c : cases) {
    EXPECT_EQ(lifecycleStateFor(c.qt), c.state) << c.name;
    EXPECT_EQ(lifecycleStateName(c.state), c.name);
  }
}

TEST(AppLifecycleSourceTest, StartsFromTheApplicationsStateAndNotifiesEachChangeOnce) {
  AppLifecycleSource source;
  // The starting state depends on where the test runs, so it is compared with Qt's own report and
  // not with a fixed value.
  EXPECT_EQ(source.state(), lifecycleStateFor(QGuiApplication::applicationState()));
  // Brings the source to a known state before the counter is connected, so a notice from this step
  // is not counted.
  source.apply(Qt::ApplicationActive);
  int changes = 0;
  QObject::connect(&source, &AppLifecycleSource::changed, [&] { ++changes; });
  source.apply(Qt::ApplicationActive);
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(source.foreground());
  source.apply(Qt::ApplicationHidden);
  source.apply(Qt::ApplicationHidden);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(source.state(), AppLifecycleState::hidden);
  EXPECT_FALSE(source.foreground());
  // Hidden to paused stays in the background and still counts, since `changed` follows the state
  // and not `foreground`: 1 becomes 2 here, then 3 on the return to active.
  source.apply(Qt::ApplicationSuspended);
  source.apply(Qt::ApplicationActive);
  EXPECT_EQ(changes, 3);
  EXPECT_TRUE(source.foreground());
}

// QML reads only `foreground`: a change between two states in the background leaves it alone.
TEST(AppLifecycleSourceTest, ForegroundIsAnnouncedOnlyWhenItFlips) {
  AppLifecycleSource source;
  source.apply(Qt::ApplicationActive);
  testing::NotifySpies spies(&source);
  const struct {
    Qt::ApplicationState next;
    bool announced;
  } steps[] = {{Qt::ApplicationInactive, true},
               {Qt::ApplicationHidden, false},
               {Qt::ApplicationSuspended, false},
               {Qt::ApplicationActive, true}};
  for (const auto& step : steps) {
    // Counts start afresh while the source keeps its state, so the order of the rows matters:
    // inactive already ends the foreground, and only active brings it back.
    spies.clear();
    source.apply(step.next);
    EXPECT_EQ(spies.count("foregroundChanged"), step.announced ? 1 : 0) << int(step.next);
  }
}

}  // namespace
}  // namespace quillmarsh
