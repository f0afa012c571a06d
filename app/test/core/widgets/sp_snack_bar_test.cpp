// The snack bar host on a fake clock, and its view as a person reads it.
#include <gtest/gtest.h>

#include <chrono>

#include <QAccessible>
#include <QQuickItem>

#include "core/widgets/sp_snack_bar_host.h"
#include "qml_fixture.h"
#include "quillmarsh/core/clock.h"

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
