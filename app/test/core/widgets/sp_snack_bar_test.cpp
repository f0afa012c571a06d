// The snack bar host on a fake clock, and its view as a person reads it.
#include <gtest/gtest.h>

#include <chrono>

#include <QAccessible>
#include <QQuickItem>

#include "core/widgets/sp_snack_bar_host.h"
#include "qml_fixture.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/testing/notify_spies.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;

TEST(SpSnackBarHostTest, AMessageStaysForItsDurationAndANewerOneStartsItsOwn) {
  FakeClock clock;
  SpSnackBarHost host;
  host.setClock(clock);
  host.show(QStringLiteral("First"), 4000);
  clock.advance(3s);
  host.show(QStringLiteral("Second"), 4000, /*selectable=*/true);
  clock.advance(3s);
  // The first message's timer does not end the second.
  EXPECT_TRUE(host.showing());
  EXPECT_EQ(host.text(), "Second");
  EXPECT_TRUE(host.selectable());
  clock.advance(1s);
  EXPECT_FALSE(host.showing());
  // A duration of none is the default one.
  host.show(QStringLiteral("Third"), 0);
  clock.advance(3999ms);
  EXPECT_TRUE(host.showing());
  clock.advance(1ms);
  EXPECT_FALSE(host.showing());
}

// A newer message replaces the message only; the bar appears and goes once each.
TEST(SpSnackBarHostTest, EachChangeAnnouncesOnlyItsGroup) {
  FakeClock clock;
  SpSnackBarHost host;
  host.setClock(clock);
  testing::NotifySpies spies(&host);
  ASSERT_EQ(spies.all(), (QStringList{"messageChanged", "showingChanged"}));
  host.show(QStringLiteral("First"));
  EXPECT_EQ(spies.fired(), (QStringList{"messageChanged", "showingChanged"}));
  spies.clear();
  host.show(QStringLiteral("Second"));
  EXPECT_EQ(spies.fired(), QStringList{"messageChanged"});
  spies.clear();
  clock.advance(4s);
  EXPECT_EQ(spies.fired(), QStringList{"showingChanged"});
  spies.clear();
  host.dismiss();
  EXPECT_EQ(spies.fired(), QStringList{});
}

TEST(SpSnackBarHostTest, TheViewShowsTheTextAsPlainText) {
  testing::QmlFixture qml(R"(
    SpSnackBarHost { id: host; objectName: "host" }
    SpSnackBar { host: host })");
  ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
  auto* host = qobject_cast<SpSnackBarHost*>(qml.object(QStringLiteral("host")));
  ASSERT_NE(host, nullptr);
  QQuickItem* bar = qml.item(QStringLiteral("snackBar"));
  EXPECT_FALSE(bar->isVisible());
  host->show(QStringLiteral("<b>Not bold</b> <img src=x>"));
  EXPECT_TRUE(bar->isVisible());
  QQuickItem* text = qml.item(QStringLiteral("snackBarText"));
  EXPECT_EQ(text->property("text"), "<b>Not bold</b> <img src=x>");
  EXPECT_EQ(text->property("textFormat").toInt(), 0);  // TextEdit.PlainText
  EXPECT_FALSE(text->property("selectByMouse").toBool());
  EXPECT_EQ(qml.evaluate(bar, QStringLiteral("Accessible.role")).toInt(),
            int(QAccessible::AlertMessage));
  host->dismiss();
  EXPECT_FALSE(bar->isVisible());
}

}  // namespace
}  // namespace quillmarsh
